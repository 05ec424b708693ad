// The files of a new archive and of its inputs, on the system's own terms:
// which file a file is and what it is (FileFacts), reading the inputs by
// position, the new archive written beside its name and then put under it
// in one rename, and the lock that a change of an archive holds. The
// library's writer and change (new_archive.h, archive_change.h) are made
// of these, and so are the programs' other file operations. One source per
// platform implements it (new_files_posix.cpp, new_files_windows.cpp).
#ifndef CDF_NEW_FILES_H
#define CDF_NEW_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>

#ifndef _WIN32
#include "safe_files.h"
#endif

namespace cdf_files {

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
// at the end has little left to wait for; a long copy sends them from a
// thread of its own, which there also drops the pages copied of a
// `replaced_source` (the archive that the new one replaces, whose pages are
// freed when it goes). False with errno set on a failure, and
// `output_failed` when sending the copied pages to the disk failed.
bool CopyInKernel(int in, std::uint64_t *at, int out, std::uint64_t &size,
                  bool write_behind, bool replaced_source, bool &output_failed);

// The file that replacing `path` replaces: through a symbolic link its
// target, so that the link stays and points at the new archive.
std::string ReplacedFile(const std::string &path);

// Whether nothing stands at `path` (relative to the working directory),
// looked at without opening it: Windows replaces no file that anyone has
// open, so a look by a change that is yet to wait for the lock must not
// hold one open while another change replaces it.
bool NameIsFree(const std::string &path);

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

#ifdef _WIN32
// Narrow text of the ANSI code page (UTF-8 under the programs' manifest) to
// UTF-16 and back, for the wide calls of the system.
std::wstring Wide(const std::string &text);
std::string Narrow(const wchar_t *wide);

// The C library's errno for a system error code (GetLastError's): the one
// table of the library and the programs.
int ErrnoOf(unsigned long error);
#endif

} // namespace cdf_files

#endif
