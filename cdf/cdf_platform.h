// What cdf needs of the operating system beyond the reader's own streams
// and the library's safe files (archive/safe_files.h): the process's start,
// the input files of create and add (a folder's files, their identity,
// reading them by position), the new archive that create and the change commands write
// beside its name and then put under it, and names typed or found on disk
// as stored names. One source per platform implements it
// (cdf_platform_posix.cpp, cdf_platform_windows.cpp); the commands hold no
// system calls of their own.
#ifndef CDF_CDF_PLATFORM_H
#define CDF_CDF_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cdf_archive.h"
#ifndef _WIN32
#include "safe_files.h"
#endif

namespace cdf_platform {

// Sets up the standard streams and signals before a command runs: closed
// standard descriptors are reopened, a closed pipe or a file size limit
// surfaces as a failed write rather than a signal, and on Windows the
// standard streams carry bytes untranslated.
void PrepareProcess();

// Which file a file is: two paths or descriptors of the same file have the
// same identity.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    bool operator==(const FileId &) const = default;
};

enum class FileKind { kRegular, kDirectory, kOther };

// What the system says of a file. `error` is the errno of a failure, and
// then nothing else is known.
struct FileFacts {
    int error = 0;
    FileKind kind = FileKind::kOther;
    std::uint64_t size = 0;
    FileId id;
    std::uint32_t mode = 0;  // POSIX: st_mode; Windows: the file's attributes
    std::uint32_t owner = 0; // POSIX only: st_uid and st_gid
    std::uint32_t group = 0;
};

// The folder that input paths start from: the working directory, or a -C
// folder.
struct Folder {
#ifdef _WIN32
    std::string prefix; // "" or the folder's path with a separator at its end
#else
    int fd = -100; // AT_FDCWD
#endif
};

// Opens `path` as a folder for input paths; false with errno set.
bool OpenFolder(const std::string &path, Folder &folder);
void CloseFolder(Folder &folder);

// What stands at `path` (relative to `folder`), following links.
FileFacts FactsAt(const Folder &folder, const std::string &path);

// The names directly inside the folder `path` (relative to `folder`), "."
// and ".." left out, in no order; false with the errno in `error`.
bool ListFolder(const Folder &folder, const std::string &path,
                std::vector<std::string> &names, int &error);

// The last part of `path`, after its last separator ("" after a trailing
// one).
std::string BaseName(const std::string &path);

// The path of `name` inside the folder `path`, as messages show it.
std::string PathInFolder(const std::string &path, const std::string &name);

// Opens the file `path` (relative to `folder`) for reading: a descriptor,
// or -1 with errno set.
int OpenInput(const Folder &folder, const std::string &path);
FileFacts FactsOf(int fd);
void CloseFile(int fd);

// Reads up to `n` bytes of `fd` at `offset`, or at its position where
// `offset` is null, resuming after interruptions: the count read, 0 at the
// end, -1 with errno set on a failure.
long long ReadFrom(int fd, void *data, std::size_t n, const std::uint64_t *offset);

// Writes all `n` bytes to `fd`; false with errno set when a write fails.
bool WriteAll(int fd, const void *data, std::size_t n);

// Copies up to `size` bytes of `in` (from `*at`, advanced, or from its
// position) to `out` in the kernel, sharing blocks where the file system
// can, and lowers `size` by what it copied; what is left (all of it where
// the system cannot) goes through the caller's buffer. With `write_behind`
// the copied pages are sent to the disk as they are copied, so that a sync
// at the end has little left to wait for. False with errno set on a
// failure.
bool CopyInKernel(int in, std::uint64_t *at, int out, std::uint64_t &size,
                  bool write_behind);

// Reads the next path of a -T list, ended by `separator` or the list's end;
// false at the end (or on a read error: ferror then tells).
bool ReadListLine(std::FILE *in, char separator, std::string &line);

// The file that replacing `path` replaces: through a symbolic link its
// target, so that the link stays and points at the new archive.
std::string ReplacedFile(const std::string &path);

// The stored name of the file name `name` as the file system gives it;
// false when no stored name stands for it (on Windows, a character that
// Windows-1252 lacks).
bool StoredNameOfFile(const std::string &name, std::string &stored);

// The stored name that a name typed on the command line stands for (on
// Windows, text of the ANSI code page read back into Windows-1252 bytes).
std::string StoredNameOfTyped(const std::string &typed);

// A new archive being written beside the file it is to become.
struct NewFile {
    int fd = -1;
#ifdef _WIN32
    std::wstring temp;       // its hidden name
    unsigned attributes = 0; // those it takes with its name
#else
    bool unnamed = false;    // an unnamed file (O_TMPFILE), else `temp`
    cdf_platform_io::HiddenTemporary temp;
    std::string folder, name; // where it goes
#endif
};

// Makes `file` empty and open for writing beside `target`: with
// `may_be_unnamed` an unnamed file where the file system has them (nothing
// is left if the run is killed), else a hidden file. False with errno set
// (ENAMETOOLONG: the path is too long).
bool CreateBeside(const std::string &target, bool may_be_unnamed, NewFile &file);

// Gives the new file the permission bits of the file `old` that it
// replaces (on Windows its attributes); false with errno set when they
// cannot be given where the file system has them.
bool KeepModeOf(NewFile &file, const FileFacts &old);

// As KeepModeOf, after giving the new file the old one's owner and group
// where this process may set them (root may; others may keep a group they
// belong to).
bool KeepOwnerAndModeOf(NewFile &file, const FileFacts &old);

// Whether the file `old` at `path` may be replaced by a new file: not
// when it is read-only (no write permission for anyone, or on Windows the
// read-only attribute), nor on POSIX systems when this user may not write
// it. Extraction keeps such files too, and Windows itself refuses them.
bool MayReplace(const std::string &path, const FileFacts &old);

// The lock that a change of an archive holds from before it reads the
// archive until its successor has taken the archive's name, so that a
// second change waits for the first and then changes its result. Readers
// take no lock: the name always holds one whole archive.
struct ChangeLock {
#ifdef _WIN32
    void *handle = nullptr; // the open lock file beside the archive
#else
    int fd = -1; // a descriptor of the archive that holds its flock
#endif
};

enum class LockOutcome {
    kHeld,        // and the name `target` stands for the locked file
    kBusy,        // another change holds it (only when not waiting)
    kUnsupported, // the file system keeps no locks
    kFailed,      // errno tells
};

// Takes the lock of the archive `target` (a regular file that exists),
// waiting for a change under way to end when `wait`. Once held, the file
// under the name is the one locked: an archive replaced while this waited
// is locked anew. A kill releases the lock.
LockOutcome LockArchive(const std::string &target, bool wait, ChangeLock &lock);

// Releases the lock (after the archive's successor has taken its name, or
// when nothing is changed).
void UnlockArchive(ChangeLock &lock);

// Whether a file that is open can be replaced by name: the archive being
// changed is then closed only once its successor has its name.
#ifdef _WIN32
inline constexpr bool kOpenFilesCanBeReplaced = false;
#else
inline constexpr bool kOpenFilesCanBeReplaced = true;
#endif


// Sends the new file's bytes to the disk; false with errno set.
bool SyncNewFile(NewFile &file);

// Puts the complete new file under `target`, replacing what stands there
// with `replace`, else only while the name is free (errno EEXIST when it is
// not). The file is closed and, on failure (false, errno set), removed;
// nothing else is touched.
bool NameNewFile(NewFile &file, const std::string &target, bool replace);

// Closes and removes a new file that is not to be used.
void AbandonNewFile(NewFile &file);

// Makes `path` the working directory; false with errno set. On Windows by
// the wide call, which takes paths longer than MAX_PATH.
bool ChangeDirectory(const std::string &path);

// Standard input as an archive's stream, for `cdf list -` and `cdf extract
// -`: a stream of its own file when that is a regular file, read from its
// start; else (a pipe, a terminal, a device) its bytes to the end, copied
// into an unnamed temporary file (removed when it is closed, or when the
// process ends however it ends) that the stream then reads, with
// `spooled` set. Null with errno set when it cannot be done.
std::FILE *StandardInputAsArchive(bool &spooled);

// The standard output's descriptor.
inline constexpr int kStandardOutput = 1;

} // namespace cdf_platform

#endif
