/* Writes an archive of the files named with the installed library, then reads it back and
 * checks each member's bytes against the file: a program outside the source tree. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kiv.h>

static char *slurp(const char *path, size_t *size) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    char *data = NULL;
    size_t n = 0, cap = 0, got;
    char buf[4096];
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) {
        /* Growing to twice the need keeps reallocations rare: a first full read of 4096 bytes
           gives cap 8192, which also holds the second, and a third raises it to 24576. */
        if (n + got > cap) data = realloc(data, cap = 2 * (n + got));
        memcpy(data + n, buf, got);
        n += got;
    }
    fclose(f);
    *size = n;
    /* An empty file never enters the loop and leaves data null; the one-byte block keeps NULL for
       a file that did not open. */
    return data ? data : malloc(1);
}

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    kiv_writer *w = kiv_writer_open(argv[1], NULL);
    if (!w) {
        fprintf(stderr, "open: %s\n", kiv_last_error());
        return 1;
    }
    for (int i = 2; i < argc; ++i)
        if (kiv_writer_add_file(w, argv[i], NULL) != KIV_OK) {
            fprintf(stderr, "add: %s\n", kiv_last_error());
            kiv_writer_abort(w);
            return 1;
        }
    if (kiv_writer_close(w) != KIV_OK) {
        fprintf(stderr, "close: %s\n", kiv_last_error());
        return 1;
    }
    kiv_reader *r = kiv_reader_open(argv[1]);
    const kiv_entry *e;
    /* Members must come back in the order they were added, since i pairs each one with its file in
       argv. */
    int i = 2;
    while ((e = kiv_reader_next(r)) != NULL) {
        size_t size;
        char *want = slurp(argv[i++], &size);
        char *got = malloc(size + 1);
        /* Asking for one byte more than the file holds makes a member that is too long show up in
           n. */
        long long n = kiv_reader_read(r, got, size + 1);
        if (!want || n != (long long)size || memcmp(got, want, size) != 0 || kiv_reader_read(r, got, 1) != 0) {
            fprintf(stderr, "read back: %s differs\n", e->name);
            return 1;
        }
        free(want);
        free(got);
    }
    /* With fewer members than files, i stops below argc. */
    if (kiv_reader_close(r) != KIV_OK || i != argc) return 1;
    printf("kiv %s: %d members\n", kiv_version(), argc - 2);
    return 0;
}
