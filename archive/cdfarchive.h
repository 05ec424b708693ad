/*
 * cdfarchive.h: the C interface of libcdfarchive, which reads, extracts,
 * makes and changes CDF archives.
 *
 * A CDF archive is one file: 8 bytes that are never read, a directory of
 * 34-byte records (a 13-byte name field, the 32-bit little-endian offset and
 * size of the entry's data, 13 more bytes), and the entries' data anywhere
 * behind it. No count is stored; the directory ends before the first record
 * that is not wholly in the file, whose name does not begin with an ASCII
 * letter or digit, that starts at or past the smallest data offset of the
 * records before it, or that would end past the 32-bit position limit.
 *
 * This header is C99 and C++; every name it defines begins with cdf_ or
 * CDF_. The library never prints, never changes the working directory,
 * never installs anything process-wide that outlives a call (but see
 * "Signals" below), and never writes to an archive or to a user's file in
 * place: a file it makes or replaces takes its name in one rename, once it
 * holds its whole content.
 *
 * Results. Every call that can fail returns a cdf_status_t: CDF_OK, or the
 * code of what failed. cdf_strerror() gives each code's text. Where the
 * system gave the reason (the codes marked "errno" below), errno holds it
 * when the call returns; after any other failure errno is 0. After CDF_OK,
 * errno may hold anything.
 *
 * Ownership. An object made by a cdf_..._open or cdf_..._new call belongs to
 * the caller, who ends it with the matching close or free call (each takes
 * NULL and does nothing). Memory handed to the library (cdf_archive_open_memory,
 * cdf_writer_add_memory) is borrowed: it stays the caller's and must stay
 * valid and unchanged for as long as the call says. Strings handed in are
 * read during the call only, unless the call says otherwise.
 *
 * Threads. A cdf_archive may be used by any number of threads at once for
 * every call that takes it as const (reading, lookups, extraction, copies):
 * these read by position and share no state. A cdf_writer or cdf_change is
 * used by one thread at a time. Callbacks run on the calling thread, before
 * the call returns.
 *
 * Signals. While a file made by the library has a hidden temporary name
 * (".NAME.cdf-" and 16 hexadecimal digits, beside the name it is to take),
 * SIGINT, SIGTERM and SIGHUP remove it before they end the process, where
 * the program has not set an action of its own for them; the actions are
 * put back when no such name is left. Where the file system allows, a new
 * file has no name at all until it is complete, and nothing can be left.
 *
 * Names. An entry's name is the bytes of its name field before the first
 * zero byte: at most 13 bytes, usually 12 or fewer. Names are compared
 * ignoring ASCII case only (a-z equal A-Z; every other byte as it is). As
 * text, a name is its bytes when they are valid UTF-8, and otherwise each
 * byte read as Windows-1252 (the five bytes that the code page leaves
 * undefined as the C1 controls of the same number).
 *
 * Paths are the system's bytes on POSIX systems and UTF-8 on Windows.
 *
 * Builds. A build without output files (CMake option CDF_FILE_OUTPUT off,
 * the default for a browser's build) reads archives, copies entries to
 * callbacks and writes archives into callbacks alone: the calls that would
 * make a file answer CDF_ERR_UNSUPPORTED. On Windows, extraction goes into
 * the working directory only (a folder answers CDF_ERR_UNSUPPORTED), and
 * cdf_writer_write answers CDF_ERR_UNSUPPORTED.
 */
#ifndef CDFARCHIVE_H
#define CDFARCHIVE_H

#include <stddef.h>
#include <stdint.h>

/* ---- Version ------------------------------------------------------------ */

#define CDF_VERSION_MAJOR 1
#define CDF_VERSION_MINOR 0
#define CDF_VERSION_PATCH 0
#define CDF_VERSION_STRING "1.0.0"
/* MAJOR * 10000 + MINOR * 100 + PATCH: 10000 for 1.0.0. */
#define CDF_VERSION_NUMBER \
    (CDF_VERSION_MAJOR * 10000 + CDF_VERSION_MINOR * 100 + CDF_VERSION_PATCH)

/* What the calls of this header are declared with: exported from the shared
 * library (libcdfarchive.so.1), nothing else is. (On Windows the library is
 * static only.) */
#if defined(__GNUC__) && !defined(_WIN32)
#define CDF_API __attribute__((visibility("default")))
#else
#define CDF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the library that is linked: CDF_VERSION_STRING as it was
 * when the library was built. A static string. */
CDF_API const char *cdf_version(void);

/* CDF_VERSION_NUMBER as it was when the library was built. */
CDF_API int cdf_version_number(void);

/* ---- Results ------------------------------------------------------------ */

/* What became of a call. The numbers are fixed: a code keeps its number in
 * every later version, and new codes get new numbers. */
typedef enum cdf_status_t {
    CDF_OK = 0,

    /* The call itself. */
    CDF_ERR_ARGUMENT = 1,     /* a null pointer, an unknown flag, or an entry
                                 of another archive */
    CDF_ERR_NO_MEMORY = 2,    /* memory ran out */
    CDF_ERR_UNSUPPORTED = 3,  /* this build or platform cannot do it (a
                                 browser build writes no files) */
    CDF_ERR_CANCELLED = 4,    /* a callback asked to stop; what the call was
                                 making is gone, nothing else changed */

    /* Opening and reading an archive. */
    CDF_ERR_OPEN = 10,         /* the archive could not be opened (errno) */
    CDF_ERR_NOT_A_FILE = 11,   /* a folder, FIFO, socket or terminal, not a
                                  file that can be read by position (errno
                                  EISDIR for a folder, else ESPIPE) */
    CDF_ERR_READ = 12,         /* reading the archive failed (errno) */
    CDF_ERR_INDEX = 13,        /* the index is not below the entry count */
    CDF_ERR_NOT_FOUND = 14,    /* no entry has the name */
    CDF_ERR_RANGE = 15,        /* the bytes asked for begin past the end of
                                  the entry */
    CDF_ERR_DATA_OUTSIDE = 16, /* the entry's data does not lie wholly in
                                  the archive */
    CDF_ERR_SHRUNK = 17,       /* the archive is shorter than when it was
                                  opened: a record or data once in it is no
                                  longer there */

    /* Names: why one may not become a file, or may not be stored. */
    CDF_ERR_NAME_EMPTY = 20,      /* the name is empty */
    CDF_ERR_NAME_FULL_STOPS = 21, /* the name is made of full stops alone */
    CDF_ERR_NAME_SLASH = 22,      /* the name holds a slash */
    CDF_ERR_NAME_BACKSLASH = 23,  /* the name holds a backslash */
    CDF_ERR_NAME_COLON = 24,      /* the name holds a colon */
    CDF_ERR_NAME_RESERVED = 25,   /* Windows keeps the name for itself: a
                                     device name, or a trailing full stop or
                                     space */
    CDF_ERR_NAME_TOO_LONG = 26,   /* the name is longer than 12 bytes */
    CDF_ERR_NAME_START = 27,      /* the name does not begin with an ASCII
                                     letter or digit */
    CDF_ERR_NAME_EQUAL = 28,      /* the name equals another entry's,
                                     ignoring case */

    /* Extraction: why a file was not made or replaced. */
    CDF_ERR_IS_ARCHIVE = 30,   /* the name stands for the archive's own file */
    CDF_ERR_NOT_REGULAR = 31,  /* something other than a regular file has the
                                  name (a link, folder or device); it was
                                  not opened */
    CDF_ERR_NOT_WRITABLE = 32, /* the file under the name may not be written
                                  by this user */
    CDF_ERR_EXISTS = 33,       /* a file has the name, and it was to be kept */
    CDF_ERR_CREATE = 34,       /* the file system refused to make the file,
                                  or to give it its name (errno) */
    CDF_ERR_WRITE = 35,        /* writing the file failed (errno; 0 where
                                  the archive ended inside the data) */
    CDF_ERR_MAY_BE_ARCHIVE = 36, /* a file under another spelling of the
                                    archive's name, in its folder, where the
                                    file system cannot tell whether it is
                                    the archive (FAT or exFAT on FUSE) */

    /* Making an archive: the sources of its entries. */
    CDF_ERR_INPUT_IS_FOLDER = 40,   /* the source is a folder */
    CDF_ERR_INPUT_NOT_REGULAR = 41, /* the source is no regular file */
    CDF_ERR_INPUT_TOO_LARGE = 42,   /* the source is larger than an entry can
                                       be (4 GiB - 1 bytes) */
    CDF_ERR_INPUT_READ = 43,        /* a source could not be opened or read
                                       (errno) */
    CDF_ERR_INPUT_CHANGED = 44,     /* a source is not the file it was when
                                       added, or changed size while read */
    CDF_ERR_INPUT_IS_ARCHIVE = 45,  /* the source is the archive being
                                       changed */
    CDF_ERR_TOO_LARGE = 46,         /* the archive would not fit 32-bit
                                       positions (4 GiB - 1 bytes at most) */

    /* Writing an archive, and changing one. */
    CDF_ERR_ENTRY_EXISTS = 50,      /* the archive holds an entry of the
                                       name, and it was not to be replaced */
    CDF_ERR_NOT_SOUND = 51,         /* the archive's data lies past its end,
                                       overlaps its directory or other data,
                                       or two of its names are equal
                                       ignoring case: a change would copy
                                       the wrong bytes or find the wrong
                                       entry */
    CDF_ERR_READ_ONLY = 52,         /* the archive is read-only */
    CDF_ERR_NOT_AN_ARCHIVE = 53,    /* the file holds no entries and is not
                                       empty: not an archive to change */
    CDF_ERR_LOCKED = 54,            /* another program is changing the
                                       archive */
    CDF_ERR_ARCHIVE_CHANGED = 55,   /* the archive changed while it was
                                       read */
    CDF_ERR_SYNC = 56,              /* the new archive could not be sent to
                                       the disk (errno) */
    CDF_ERR_REPLACE = 57,           /* the new archive could not take the
                                       archive's name (errno); the old one
                                       is untouched */
    CDF_ERR_PATH_TOO_LONG = 58,     /* a path is too long for the system */
    CDF_ERR_OVERLAP = 59,           /* (a problem of cdf_change_open) an
                                       entry's data overlaps the directory
                                       or another entry's data */
    CDF_ERR_NO_LOCKS = 60,          /* the archive's file system keeps no
                                       locks, so a change at the same time
                                       could be lost */
    CDF_ERR_LOCK = 61,              /* the archive could not be locked
                                       (errno) */

    /* No code: makes the type as wide as an int in C and C++ alike, so that
     * a code of a later version fits it. */
    CDF_STATUS_MAX_ = 0x7FFFFFFF
} cdf_status_t;

/* The text of `status`: one line, no full stop at its end, in English
 * ("the entry's data does not lie wholly in the archive"); "unknown error"
 * for a number that is no code. A static string, never NULL. */
CDF_API const char *cdf_strerror(cdf_status_t status);

/* The name of `status` as this header spells it ("CDF_ERR_DATA_OUTSIDE"),
 * for bindings that name their errors after it; NULL for a number that is
 * no code. A static string. */
CDF_API const char *cdf_status_name(cdf_status_t status);

/* ---- Names -------------------------------------------------------------- */

/* Bytes in a record's name field, and room for a name as text: 13
 * characters of up to 3 UTF-8 bytes each, and a zero byte. */
#define CDF_NAME_FIELD_SIZE 13
#define CDF_NAME_TEXT_SIZE 40

/* Puts `name` (a zero-terminated name, of which at most the first 13 bytes
 * count) as UTF-8 text into `text`, zero-terminated, by the one rule above.
 * Returns the length of the text. */
CDF_API size_t cdf_name_to_text(const char *name, char text[CDF_NAME_TEXT_SIZE]);

/* Nonzero when the zero-terminated names `a` and `b` are equal ignoring
 * ASCII case, as lookups compare them. */
CDF_API int cdf_names_equal(const char *a, const char *b);

/* CDF_OK when `name` may be the name of an extracted file: not empty, not
 * made of full stops alone, free of '/', '\' and ':', and on Windows no
 * device name and no trailing full stop or space. Otherwise the
 * CDF_ERR_NAME_ code that says why. */
CDF_API cdf_status_t cdf_name_check_file(const char *name);

/* CDF_OK when `name` may be stored as the name of a new entry: at most 12
 * bytes, beginning with an ASCII letter or digit, and a name that
 * cdf_name_check_file takes. Otherwise the CDF_ERR_NAME_ code that says
 * why. */
CDF_API cdf_status_t cdf_name_check_new(const char *name);

/* ---- Reading an archive ------------------------------------------------- */

/* An open archive: its file (or memory), its length and its entry count,
 * found by the directory scan when it was opened. */
typedef struct cdf_archive cdf_archive;

/* One entry of an open archive, as its record holds it. A plain struct the
 * caller owns; its layout is fixed for this major version. */
typedef struct cdf_entry_t {
    uint32_t index;     /* its record's index in the directory */
    uint32_t offset;    /* where its data begins in the archive */
    uint32_t size;      /* how many bytes its data has */
    uint32_t name_size; /* bytes of `name`, 0 to 13 */
    /* CDF_OK when the entry may be extracted, as far as the archive tells:
     * otherwise CDF_ERR_DATA_OUTSIDE or the CDF_ERR_NAME_ code of its name.
     * (What stands under the name in a folder is only known there.) */
    cdf_status_t refusal;
    /* The name field's bytes before its first zero byte, then a zero byte. */
    char name[CDF_NAME_FIELD_SIZE + 1];
    /* The name as UTF-8 text, zero-terminated. */
    char text[CDF_NAME_TEXT_SIZE];
    /* The record's last 13 bytes, which nothing interprets. */
    unsigned char tail[13];
} cdf_entry_t;

/* Opens the archive at `path` for reading and scans its directory. On
 * CDF_OK `*archive` is the new archive; on a failure it is NULL.
 * Errors: CDF_ERR_ARGUMENT, CDF_ERR_OPEN, CDF_ERR_NOT_A_FILE, CDF_ERR_READ
 * (the scan could not read the directory: not taken as its end),
 * CDF_ERR_NO_MEMORY. A file that holds no entries opens, with a count of 0.
 * Block devices are archives too. */
CDF_API cdf_status_t cdf_archive_open(const char *path, cdf_archive **archive);

/* cdf_archive_open for an open file descriptor (on Windows, of the C
 * library), which must allow reading by position. The archive takes a
 * duplicate of its own: the caller keeps `fd` and may close it at once.
 * Reads never move `fd`'s file position. Errors as cdf_archive_open. */
CDF_API cdf_status_t cdf_archive_open_fd(int fd, cdf_archive **archive);

#if defined(_WIN32)
/* cdf_archive_open for an open file handle (a HANDLE), which the archive
 * duplicates: the caller keeps `handle`. Errors as cdf_archive_open. */
CDF_API cdf_status_t cdf_archive_open_handle(void *handle, cdf_archive **archive);
#endif

/* cdf_archive_open for the `size` bytes at `data`: an archive in memory,
 * which is borrowed, and must stay valid and unchanged until the archive is
 * closed. Extracting from it into a folder works as from a file.
 * Errors: CDF_ERR_ARGUMENT, CDF_ERR_NO_MEMORY. */
CDF_API cdf_status_t cdf_archive_open_memory(const void *data, size_t size,
                                             cdf_archive **archive);

/* Closes the archive and frees it. NULL does nothing. */
CDF_API void cdf_archive_close(cdf_archive *archive);

/* The number of entries that the scan found when the archive was opened. */
CDF_API uint32_t cdf_archive_count(const cdf_archive *archive);

/* The archive's length in bytes when it was opened (a block device's as the
 * system tells it). */
CDF_API uint64_t cdf_archive_size(const cdf_archive *archive);

/* Fills `entry` from record `index`, read afresh from the archive.
 * Errors: CDF_ERR_ARGUMENT, CDF_ERR_INDEX, CDF_ERR_READ, CDF_ERR_SHRUNK. */
CDF_API cdf_status_t cdf_archive_entry(const cdf_archive *archive, uint32_t index,
                                       cdf_entry_t *entry);

/* Fills `entries[0..*filled)` from the records `first`, `first` + 1, ...:
 * `count` of them, or fewer where the directory ends sooner (`*filled` says
 * how many; 0 when `first` is not below the entry count). The records are
 * read in large blocks: the fast way to list a large archive.
 * Errors: CDF_ERR_ARGUMENT, CDF_ERR_READ, CDF_ERR_SHRUNK (`*filled` then
 * says how many entries were filled before). */
CDF_API cdf_status_t cdf_archive_entries(const cdf_archive *archive, uint32_t first,
                                         uint32_t count, cdf_entry_t *entries,
                                         uint32_t *filled);

/* Finds the first entry, in directory order, whose name equals `name`
 * ignoring ASCII case, reading the directory afresh, and fills `entry`
 * with it. A later entry of an equal name is never found by name.
 * Errors: CDF_ERR_ARGUMENT, CDF_ERR_NOT_FOUND (also for a name longer than
 * 13 bytes), CDF_ERR_READ, CDF_ERR_SHRUNK. */
CDF_API cdf_status_t cdf_archive_find(const cdf_archive *archive, const char *name,
                                      cdf_entry_t *entry);

/* Reads up to `size` bytes of the data of `entry` (filled from this archive
 * by cdf_archive_entry, _entries or _find), from byte `from` of the entry
 * on, into `buffer`; `*got` is how many: `size`, or fewer where the entry
 * ends sooner (0 when `from` is its size). No file is made and nothing
 * moves a file position.
 * Errors: CDF_ERR_ARGUMENT, CDF_ERR_RANGE (`from` past the entry's size),
 * CDF_ERR_DATA_OUTSIDE (the bytes asked for are not all in the archive),
 * CDF_ERR_READ. `*got` is 0 after a failure. */
CDF_API cdf_status_t cdf_archive_read(const cdf_archive *archive, const cdf_entry_t *entry,
                                      uint64_t from, void *buffer, size_t size,
                                      size_t *got);

/* Takes `size` bytes of an archive's data (or of an archive being written)
 * at `data`, in order. Returns 0 to go on, anything else to stop the call
 * (which then returns CDF_ERR_CANCELLED). `data` is valid during the call
 * only. */
typedef int (*cdf_output_fn_t)(void *context, const void *data, size_t size);

/* Hands all the data of `entry` to `output`, in order, in pieces of at most
 * 1 MiB, then returns. Data that does not lie wholly in the archive is
 * refused before `output` is called.
 * Errors: CDF_ERR_ARGUMENT, CDF_ERR_DATA_OUTSIDE, CDF_ERR_READ,
 * CDF_ERR_SHRUNK (the archive ended inside the data after some was handed
 * on), CDF_ERR_CANCELLED. */
CDF_API cdf_status_t cdf_archive_copy(const cdf_archive *archive, const cdf_entry_t *entry,
                                      cdf_output_fn_t output, void *context);

/* ---- Extracting an entry into a folder ---------------------------------- */

/* Told, while a file is filled, how many of its `total` bytes it holds so
 * far (after each round of the copy: 1 MiB or less). Returns 0 to go on,
 * anything else to stop the call (which then returns CDF_ERR_CANCELLED,
 * with nothing made). */
typedef int (*cdf_progress_fn_t)(void *context, uint64_t done, uint64_t total);

/* Flags of the extraction calls. */
#define CDF_EXTRACT_KEEP_EXISTING 0x1u /* refuse a name that a file has
                                          (CDF_ERR_EXISTS) instead of
                                          replacing that file */

/* Copies the data of `entry` into a file of the folder `folder` named
 * exactly as the entry is; NULL or "" is the working directory (read when
 * the call runs, never changed). The name takes the new file only once it
 * holds the whole entry, in one step: until then it holds what it held
 * before, and on any failure it keeps that, with nothing left behind by the
 * call. A replaced file keeps its permission bits. `progress` (or NULL) is
 * told the bytes copied.
 * Refused before anything is made: names that are not plain file names
 * (the CDF_ERR_NAME_ codes), data not wholly in the archive
 * (CDF_ERR_DATA_OUTSIDE), the archive's own file under this or another name
 * (CDF_ERR_IS_ARCHIVE; on FAT and exFAT, whose names may meet in one file,
 * CDF_ERR_MAY_BE_ARCHIVE), anything but a regular file under the name, which is never opened
 * (CDF_ERR_NOT_REGULAR), a file this user may not write
 * (CDF_ERR_NOT_WRITABLE), and with CDF_EXTRACT_KEEP_EXISTING any file under
 * the name (CDF_ERR_EXISTS).
 * Other errors: CDF_ERR_ARGUMENT, CDF_ERR_CREATE, CDF_ERR_WRITE,
 * CDF_ERR_READ, CDF_ERR_CANCELLED, CDF_ERR_PATH_TOO_LONG, and
 * CDF_ERR_UNSUPPORTED in a build without files (a browser's).
 * Safe to call from many threads at once, into one folder or many. */
CDF_API cdf_status_t cdf_archive_extract(const cdf_archive *archive, const cdf_entry_t *entry,
                                         const char *folder, unsigned flags,
                                         cdf_progress_fn_t progress, void *context);

#if !defined(_WIN32)
/* cdf_archive_extract into the folder open as the directory descriptor
 * `folder_fd` (AT_FDCWD: the working directory), which the call neither
 * closes nor moves. Errors as cdf_archive_extract. */
CDF_API cdf_status_t cdf_archive_extract_at(const cdf_archive *archive,
                                            const cdf_entry_t *entry, int folder_fd,
                                            unsigned flags, cdf_progress_fn_t progress,
                                            void *context);
#endif

/* Process-wide, for programs that end when their extraction ends (varno,
 * cdf): with `on` nonzero, a file that replaces another is made under a
 * hidden name in a small folder of the calling thread's own inside the
 * target folder (".cdf-" and 16 hexadecimal digits, made at its first
 * replacement there and removed when the thread ends, the process ends or
 * a stop signal ends it), which makes many replacements in a large folder
 * faster. Off by default, so that a program that lives on after extracting
 * leaves no folder of the library's in a user's folder; turning it off
 * removes the calling thread's folder. Does nothing on Windows. */
CDF_API void cdf_use_private_folders(int on);

/* ---- Making a new archive ------------------------------------------------ */

/* A new archive being put together: a list of entries, each a stored name
 * and where its bytes come from. Nothing is read or written until one of
 * the cdf_writer_write calls; every refusal comes before that, from the
 * call that adds an entry. The archive it writes: 8 zero bytes, one record
 * per entry in the order added, then the entries' data back to back in the
 * same order, so that the scan reads back exactly these entries. */
typedef struct cdf_writer cdf_writer;

/* A new, empty list. Errors: CDF_ERR_ARGUMENT, CDF_ERR_NO_MEMORY. */
CDF_API cdf_status_t cdf_writer_new(cdf_writer **writer);

/* Frees the list. NULL does nothing. */
CDF_API void cdf_writer_free(cdf_writer *writer);

/* The refusals of every cdf_writer_add call, before anything is added: a
 * name that cdf_name_check_new refuses (the CDF_ERR_NAME_ codes), a name
 * equal to one added before ignoring case (CDF_ERR_NAME_EQUAL), an archive
 * that would pass the 32-bit limit (CDF_ERR_TOO_LARGE); and
 * CDF_ERR_ARGUMENT, CDF_ERR_NO_MEMORY. A refused entry is not added, and
 * the list stays as it was. */

/* Adds the file at `path` (relative to the working directory) as the entry
 * `name`. The file is looked at now, and read only when the archive is
 * written: then it must still be the same file, of the same size.
 * Errors besides those above: CDF_ERR_INPUT_READ (it cannot be looked at),
 * CDF_ERR_INPUT_IS_FOLDER, CDF_ERR_INPUT_NOT_REGULAR,
 * CDF_ERR_INPUT_TOO_LARGE. */
CDF_API cdf_status_t cdf_writer_add_path(cdf_writer *writer, const char *name,
                                         const char *path);

#if !defined(_WIN32)
/* cdf_writer_add_path with `path` relative to the folder open as the
 * directory descriptor `folder_fd` (AT_FDCWD: the working directory), which
 * must stay open until the archive is written. */
CDF_API cdf_status_t cdf_writer_add_path_at(cdf_writer *writer, const char *name,
                                            int folder_fd, const char *path);
#endif

/* Adds the regular file open as `fd` as the entry `name`: its bytes from
 * position 0 to its size now, read by position when the archive is written.
 * The caller keeps `fd`, open, until then. Errors as cdf_writer_add_path. */
CDF_API cdf_status_t cdf_writer_add_fd(cdf_writer *writer, const char *name, int fd);

/* Adds the `size` bytes at `data` as the entry `name`. They are borrowed:
 * valid and unchanged until the writer is freed. */
CDF_API cdf_status_t cdf_writer_add_memory(cdf_writer *writer, const char *name,
                                           const void *data, size_t size);

/* Adds the data of `entry` of the open `archive` as the entry `name` (NULL:
 * the entry's own name). The archive stays open until the archive is
 * written. Errors besides those above: CDF_ERR_DATA_OUTSIDE. */
CDF_API cdf_status_t cdf_writer_add_entry(cdf_writer *writer, const char *name,
                                          const cdf_archive *archive,
                                          const cdf_entry_t *entry);

/* The number of entries added, and the length of the archive they make. */
CDF_API uint32_t cdf_writer_count(const cdf_writer *writer);
CDF_API uint64_t cdf_writer_size(const cdf_writer *writer);

/* Has `progress` (or NULL) told the bytes written while the archive is
 * written, of the archive's size. */
CDF_API void cdf_writer_set_progress(cdf_writer *writer, cdf_progress_fn_t progress,
                                     void *context);

/* Flags of cdf_writer_write. */
#define CDF_WRITE_REPLACE 0x1u /* replace a regular file at the path,
                                  keeping its permission bits; without
                                  it, a file there is refused */

/* Writes the archive as a new file beside `path` and gives it the name
 * `path` once it is whole and sent to the disk, in one rename. Until then
 * the name holds what it held before, and after a failure nothing made by
 * the call is left. The list stays and may be written again.
 * Errors: CDF_ERR_ARGUMENT, CDF_ERR_EXISTS (a file is there and
 * CDF_WRITE_REPLACE is not given), CDF_ERR_NOT_REGULAR (what is there is
 * no regular file: a symbolic link is refused, not followed),
 * CDF_ERR_CREATE, CDF_ERR_WRITE, CDF_ERR_SYNC, CDF_ERR_REPLACE,
 * CDF_ERR_PATH_TOO_LONG, CDF_ERR_INPUT_READ, CDF_ERR_INPUT_CHANGED,
 * CDF_ERR_DATA_OUTSIDE, CDF_ERR_READ, CDF_ERR_CANCELLED,
 * CDF_ERR_UNSUPPORTED (a build without files, and Windows). */
CDF_API cdf_status_t cdf_writer_write(cdf_writer *writer, const char *path, unsigned flags);

/* Hands the archive's bytes to `output`, in order: for an archive in
 * memory, or any stream. What `output` took before a failure is no
 * archive. Errors: CDF_ERR_ARGUMENT, CDF_ERR_INPUT_READ,
 * CDF_ERR_INPUT_CHANGED, CDF_ERR_DATA_OUTSIDE, CDF_ERR_READ,
 * CDF_ERR_CANCELLED. */
CDF_API cdf_status_t cdf_writer_write_to(cdf_writer *writer, cdf_output_fn_t output,
                                         void *context);

/* After a cdf_writer_write or cdf_writer_write_to call that failed because
 * of one entry's source (CDF_ERR_INPUT_READ, CDF_ERR_INPUT_CHANGED,
 * CDF_ERR_DATA_OUTSIDE, CDF_ERR_READ of another archive), the index of
 * that entry in the order added; UINT32_MAX after any other outcome. */
CDF_API uint32_t cdf_writer_failed_entry(const cdf_writer *writer);

/* ---- Changing an archive ------------------------------------------------- */

/* (On Windows, and in a build without files, every cdf_change call but
 * cdf_change_close answers CDF_ERR_UNSUPPORTED in this version.)
 *
 * A change of an existing archive: entries added, replaced, removed and
 * renamed, then written as a new archive beside the old one that takes its
 * name in one rename. The archive is never changed in place: until the
 * rename its name holds the old archive, whatever fails. Every refusal
 * comes from the call that asks for the change, before anything is
 * written. The entries keep their order; added ones come behind. */
typedef struct cdf_change cdf_change;

/* Told each problem that makes an archive unsound for a change, in the
 * order `cdf check` lists them (data past the end, overlaps, equal names):
 * `problem` is CDF_ERR_DATA_OUTSIDE (entry `index`),
 * CDF_ERR_OVERLAP (entry `index` and entry `other`, or the directory when
 * `other` is UINT32_MAX) or CDF_ERR_NAME_EQUAL (entry `index` and the
 * earlier entry `other`). */
typedef void (*cdf_problem_fn_t)(void *context, cdf_status_t problem, uint32_t index,
                                 uint32_t other);

/* Flags of cdf_change_open. */
#define CDF_CHANGE_OPEN_NO_WAIT 0x1u /* while another change holds the
                                        archive's lock, fail at once
                                        (CDF_ERR_LOCKED) instead of waiting
                                        for it to end */
#define CDF_CHANGE_OPEN_FORCE 0x2u   /* change a read-only archive too */
#define CDF_CHANGE_OPEN_NO_LOCK 0x4u /* take no lock: for a file system that
                                        keeps none, where a change at the
                                        same time may then be lost */

/* Opens the archive at `path` to change it (through a symbolic link, the
 * file it points at, and the link stays), and takes its lock for the life
 * of the change, as `flags` (0 or the CDF_CHANGE_OPEN flags) say.
 * `problems` (or NULL) is told why an unsound archive is refused. On
 * CDF_OK `*change` is the new change; on a failure it is NULL. A change
 * under way elsewhere (in this process too) is waited for: the lock is then
 * taken on what the name holds once it ends, the archive that change made.
 * A missing archive is CDF_ERR_OPEN with errno ENOENT: a new one is made
 * with cdf_writer_write.
 * Errors: CDF_ERR_ARGUMENT, CDF_ERR_OPEN, CDF_ERR_NOT_A_FILE,
 * CDF_ERR_NOT_REGULAR, CDF_ERR_READ_ONLY, CDF_ERR_NOT_AN_ARCHIVE,
 * CDF_ERR_NOT_SOUND, CDF_ERR_READ, CDF_ERR_ARCHIVE_CHANGED, CDF_ERR_LOCKED
 * (with CDF_CHANGE_OPEN_NO_WAIT), CDF_ERR_NO_LOCKS (the file system keeps
 * no locks), CDF_ERR_LOCK (errno), CDF_ERR_NO_MEMORY, CDF_ERR_UNSUPPORTED
 * (a build without files, and Windows). */
CDF_API cdf_status_t cdf_change_open(const char *path, unsigned flags,
                                     cdf_problem_fn_t problems, void *context,
                                     cdf_change **change);

/* Ends the change: what was asked and not committed is dropped, the archive
 * is untouched, its lock let go. NULL does nothing. */
CDF_API void cdf_change_close(cdf_change *change);

/* The archive as it was opened: its entries, before the change. */
CDF_API const cdf_archive *cdf_change_archive(const cdf_change *change);

/* Flags of the cdf_change_add calls. */
#define CDF_CHANGE_REPLACE 0x1u /* a source of the name of an entry (ignoring
                                   case) takes that entry's place, which
                                   keeps its stored name; without it the
                                   source is refused (CDF_ERR_ENTRY_EXISTS) */

/* Adds the file at `path`, the open regular file `fd`, or the `size` bytes
 * at `data` (borrowed until the change is closed) as the entry `name`, as
 * the cdf_writer_add calls do, behind the archive's entries; with
 * CDF_CHANGE_REPLACE in the place of an entry of that name.
 * Errors: those of the cdf_writer_add calls, CDF_ERR_ENTRY_EXISTS,
 * CDF_ERR_INPUT_IS_ARCHIVE (the file is the archive itself). */
CDF_API cdf_status_t cdf_change_add_path(cdf_change *change, const char *name,
                                         const char *path, unsigned flags);
CDF_API cdf_status_t cdf_change_add_fd(cdf_change *change, const char *name, int fd,
                                       unsigned flags);
CDF_API cdf_status_t cdf_change_add_memory(cdf_change *change, const char *name,
                                           const void *data, size_t size, unsigned flags);

/* Removes the entry `name` (ignoring case).
 * Errors: CDF_ERR_ARGUMENT, CDF_ERR_NOT_FOUND. */
CDF_API cdf_status_t cdf_change_remove(cdf_change *change, const char *name);

/* Renames the entry `from` (ignoring case) to `to`.
 * Errors: CDF_ERR_ARGUMENT, CDF_ERR_NOT_FOUND, the CDF_ERR_NAME_ codes of
 * cdf_name_check_new, CDF_ERR_NAME_EQUAL (another entry has the name). */
CDF_API cdf_status_t cdf_change_rename(cdf_change *change, const char *from, const char *to);

/* Has `progress` (or NULL) told the bytes written while the new archive is
 * written. */
CDF_API void cdf_change_set_progress(cdf_change *change, cdf_progress_fn_t progress,
                                     void *context);

/* Writes the new archive beside the old one, gives it the old one's
 * permission bits (and owner and group where this process may set them),
 * sends it to the disk and puts it under the archive's name in one rename.
 * The change may be closed, not committed again, afterwards.
 * Errors: CDF_ERR_ARGUMENT (committed already), CDF_ERR_CREATE,
 * CDF_ERR_WRITE, CDF_ERR_SYNC, CDF_ERR_REPLACE, CDF_ERR_PATH_TOO_LONG,
 * CDF_ERR_INPUT_READ, CDF_ERR_INPUT_CHANGED, CDF_ERR_READ,
 * CDF_ERR_ARCHIVE_CHANGED, CDF_ERR_CANCELLED; the old archive is then
 * untouched and nothing made by the call is left. */
CDF_API cdf_status_t cdf_change_commit(cdf_change *change);

/* After a cdf_change_commit that failed because of the source of an added
 * entry (CDF_ERR_INPUT_READ, CDF_ERR_INPUT_CHANGED), that entry's stored
 * name; NULL after any other outcome. Valid until the change is closed. */
CDF_API const char *cdf_change_failed_name(const cdf_change *change);

#ifdef __cplusplus
}
#endif

#endif
