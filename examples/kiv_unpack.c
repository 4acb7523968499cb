/* kiv_unpack: lists a .kvz archive, or extracts its files into a directory.
 *
 *   kiv_unpack ARCHIVE          lists the members: size, method, name
 *   kiv_unpack ARCHIVE DIR      extracts files and directories into DIR (which must exist)
 *
 * Build: cc kiv_unpack.c $(pkg-config --cflags --libs kiv) -o kiv_unpack
 * A sketch of the library's use: names that would leave DIR are skipped, links are not made. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <kiv.h>

/* Whether a stored name stays inside the directory it is extracted to. */
static int safe_name(const char *name) {
    const char *p = name;
    if (name[0] == '/' || name[0] == '\0') return 0;
    while (*p) {
        const char *end = strchr(p, '/');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') return 0;
        if (!end) break;
        p = end + 1;
    }
    return 1;
}

/* Makes the directories of path below dir (path is DIR/name, changed in place and restored). */
static void make_parents(char *path, size_t from) {
    for (char *p = path + from; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        mkdir(path, 0755);
        *p = '/';
    }
}

static int extract(kiv_reader *r, const kiv_entry *e, const char *dir) {
    char path[4096];
    if (snprintf(path, sizeof path, "%s/%s", dir, e->name) >= (int)sizeof path) return -1;
    make_parents(path, strlen(dir) + 1);
    if (e->kind == KIV_DIRECTORY) return mkdir(path, 0755) == 0 || errno == EEXIST ? 0 : -1;
    FILE *out = fopen(path, "wb");
    if (!out) return -1;
    char buf[65536];
    long long n;
    while ((n = kiv_reader_read(r, buf, sizeof buf)) > 0) fwrite(buf, 1, (size_t)n, out);
    if (fclose(out) != 0 || n < 0) {
        remove(path); /* a damaged member leaves no file behind */
        return -1;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s ARCHIVE [DIR]\n", argv[0]);
        return 2;
    }
    kiv_reader *r = kiv_reader_open(argv[1]);
    if (!r) {
        fprintf(stderr, "kiv_unpack: %s\n", kiv_last_error());
        return 1;
    }
    int failed = 0;
    const kiv_entry *e;
    while ((e = kiv_reader_next(r)) != NULL) {
        if (argc == 2) {
            printf("%10llu %s %s%s%s\n", (unsigned long long)e->original, e->method, e->name,
                   e->target ? " -> " : "", e->target ? e->target : "");
        } else if (e->kind == KIV_SYMLINK || !safe_name(e->name)) {
            fprintf(stderr, "kiv_unpack: skipped %s\n", e->name);
        } else if (extract(r, e, argv[2]) != 0) {
            fprintf(stderr, "kiv_unpack: %s: %s\n", e->name, kiv_reader_status(r) ? kiv_last_error() : strerror(errno));
            failed = 1;
        }
    }
    if (kiv_reader_status(r) != KIV_OK) {
        if (!failed) fprintf(stderr, "kiv_unpack: %s\n", kiv_last_error());
        failed = 1;
    }
    kiv_reader_close(r);
    return failed;
}
