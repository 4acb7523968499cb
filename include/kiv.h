/* kiv.h: reading and writing .kvz archives from C and C++.
 *
 * The library is the command line's own core: the same header reader, decoders, encoders and
 * bounds, so an archive it writes is byte for byte the one `kiv a` writes with the same options
 * (members in the order added; `kiv a` sorts its names).  A header of unknown shape after the
 * first, where the command line warns and stops, is an error here.
 *
 * Errors are values.  Nothing here prints, exits, installs signal handlers or changes
 * process-wide state.  A call that fails returns its error code (or NULL, or -1) and leaves the
 * message that the command line would have printed, without "Kiv: ", in kiv_last_error() of
 * the calling thread.  Readers and writers are independent objects: several may be used at
 * once, each by one thread at a time.
 */
#ifndef KIV_H
#define KIV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with its other symbols hidden. */
#if defined(__GNUC__) && !defined(KIV_EXPORT)
#define KIV_EXPORT __attribute__((visibility("default")))
#elif !defined(KIV_EXPORT)
#define KIV_EXPORT
#endif

/* What kiv_entry.kind says a member is. */
enum { KIV_FILE = 0, KIV_DIRECTORY = 1, KIV_SYMLINK = 2 };

/* Error codes; 0 is success. */
enum {
    KIV_OK = 0,
    KIV_ERR_IO = 1,        /* a file could not be opened, read, written or put in place */
    KIV_ERR_FORMAT = 2,    /* not an archive, or a damaged header */
    KIV_ERR_DATA = 3,      /* a member's data is damaged (a CRC mismatch included) */
    KIV_ERR_TRUNCATED = 4, /* the archive ends inside a member */
    KIV_ERR_METHOD = 5,    /* a method that cannot be decoded */
    KIV_ERR_NAME = 6,      /* a name the header cannot hold, an unsafe one, or one added already */
    KIV_ERR_ARGUMENT = 7,  /* a NULL argument, a bad option, a call out of order */
    KIV_ERR_MEMORY = 8     /* not enough memory */
};

/* One member as its header describes it.  The strings live until the next call on the reader. */
typedef struct kiv_entry {
    const char *name;   /* as stored, "/" between components */
    const char *target; /* a link's target, or NULL */
    uint64_t original;  /* size of the member's bytes */
    uint64_t packed;    /* size of its data in the archive */
    char method[6];     /* the method tag, such as "-kv6-", NUL-terminated */
    unsigned crc;       /* CRC-16 of the member's bytes */
    int64_t mtime;      /* seconds since 1970-01-01 UTC */
    int has_mode;       /* whether the header carries mode (else mode is a default) */
    unsigned mode;      /* file type and permission bits, as st_mode */
    int has_ids;        /* whether the header carries uid and gid (else both are 0) */
    unsigned uid, gid;
    int level;          /* header level, 0 to 2 */
    int os;             /* the OS id byte, such as 'U' */
    int kind;           /* KIV_FILE, KIV_DIRECTORY or KIV_SYMLINK */
} kiv_entry;

typedef struct kiv_reader kiv_reader;
typedef struct kiv_writer kiv_writer;

/* --- Reading ------------------------------------------------------------------------------ */

/* Opens the archive file at path (a self-extracting one by its name, as the command line does).
 * NULL on failure. */
KIV_EXPORT kiv_reader *kiv_reader_open(const char *path);
/* Reads an archive from memory; the bytes must stay unchanged until kiv_reader_close. */
KIV_EXPORT kiv_reader *kiv_reader_open_memory(const void *data, size_t size);
/* The next member, or NULL at the archive's end or on an error (kiv_reader_status tells). */
KIV_EXPORT const kiv_entry *kiv_reader_next(kiv_reader *reader);
/* Copies up to n more of the current member's bytes into buf and returns their number: 0 at
 * the member's end, once its CRC has been checked; -1 on an error, a CRC mismatch included.
 * A member of up to a megabyte is decoded whole at the first read; a larger one is decoded
 * on a thread of the reader's own while it is read, a megabyte ahead at most. */
KIV_EXPORT long long kiv_reader_read(kiv_reader *reader, void *buf, size_t n);
/* 0, or the error code of the reader's last call. */
KIV_EXPORT int kiv_reader_status(const kiv_reader *reader);
/* Frees the reader; returns its status.  NULL is allowed. */
KIV_EXPORT int kiv_reader_close(kiv_reader *reader);

/* --- Writing ------------------------------------------------------------------------------ */

typedef struct kiv_write_options {
    int method;    /* 6 (the default), 5, 1 or 0 (stored) */
    int level;     /* header level 0, 1 (the default) or 2 */
    int unix_form; /* 0: the generic form (base names in capitals); 1: the UNIX form (option U) */
    int threads;   /* threads that a large file is split among, as `kiv a` splits it
                      (0 or 1: the calling thread alone); the bytes are the same */
} kiv_write_options;

/* The options of `kiv a`: method 6, level 1, the generic form. */
KIV_EXPORT void kiv_write_options_init(kiv_write_options *opt);
/* Starts a new archive that kiv_writer_close puts at path (replacing what is there, whose
 * permission bits it keeps); until then it is written under a temporary name beside it.
 * opt NULL: the options of `kiv a`.  NULL on failure. */
KIV_EXPORT kiv_writer *kiv_writer_open(const char *path, const kiv_write_options *opt);
/* Adds the file at path.  name NULL: stored as `kiv a` (or `kiv aU` in the UNIX form) stores
 * path; otherwise name is stored as a path given to the command line would be.  In the UNIX
 * form a directory or a symbolic link is a member of its own; a directory's files are not
 * added with it.  0 or an error code; a member that failed leaves nothing in the archive. */
KIV_EXPORT int kiv_writer_add_file(kiv_writer *writer, const char *path, const char *name);
/* Adds size bytes as a file named name with modification time mtime (seconds since 1970 UTC);
 * in the UNIX form with mode 0644 and the process's user and group ids. */
KIV_EXPORT int kiv_writer_add_memory(kiv_writer *writer, const char *name, const void *data, size_t size, int64_t mtime);
/* Finishes the archive, syncs it and renames it into place; frees the writer.  0 on success;
 * on failure nothing is left of it and what stood at path stays. */
KIV_EXPORT int kiv_writer_close(kiv_writer *writer);
/* Removes everything the writer made and frees it.  NULL is allowed. */
KIV_EXPORT void kiv_writer_abort(kiv_writer *writer);

/* --- Both --------------------------------------------------------------------------------- */

/* The calling thread's message of its last failed call ("" before any). */
KIV_EXPORT const char *kiv_last_error(void);
/* The library's version, such as "0.1.0". */
KIV_EXPORT const char *kiv_version(void);

#ifdef __cplusplus
}
#endif

#endif /* KIV_H */
