// The safe-file machinery of libcdfarchive, which the reader's extraction
// (platform_io_posix.cpp, platform_io_windows.cpp), the writer and cdf's new
// archives share: new files that take their name only when complete. Its
// sources lie in safe_files/, one for each concern:
//   - the one form of hidden names and their maker (hidden_names.cpp, on
//     every platform): HiddenTemporaryName, PrivateFolderName and the tests
//     of the form that the clean-up goes by;
//   - new files, on POSIX systems (temporaries_posix.cpp): writing and modes
//     (WriteAll, KeepPermissions), files under hidden names
//     (CreateHiddenTemporary, NameHiddenTemporary, ReleaseHiddenTemporary,
//     RenameNoReplace) and unnamed files (CreateUnnamedFile, LinkUnnamed,
//     ReplaceWithUnnamed);
//   - the clean-up of what killed runs left, and the folder's lock that
//     tells when it is safe (leftovers_posix.cpp): EnterFolder;
//   - private folders (private_folders_posix.cpp): CreateReplacementTemporary,
//     UsePrivateFolders, LeavePrivateFolder;
//   - stop signals (stop_signals_posix.cpp): BlockStopSignals,
//     RestoreSignals, the guard of a hidden name, which SIGINT, SIGTERM and
//     SIGHUP remove, and the notice they write (SetStopNotice,
//     IsStopHandler);
//   - whether a name stands for the archive here (archive_alias_posix.cpp):
//     NamesMayBeOneFile, MayBeTheArchive.
// What a program sets for its process, and the list of stop signals, are
// in cdf_process.h, the one part of it that the programs include.
#ifndef CDF_SAFE_FILES_H
#define CDF_SAFE_FILES_H

#include <cstddef>
#include <cstdio>

#include "cdf_process.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#endif

namespace cdf_platform_io {

// ---- The one form of hidden names (hidden_names.cpp) ---------------------

// Writes the hidden name of a new file that is to take the name `name` into
// `out`, which has room for `size` characters, its terminating zero
// included: "." NAME ".cdf-" and 16 lower-case hexadecimal digits, others
// for each call and each `attempt` (the tries to make one file). False when
// it does not fit.
bool HiddenTemporaryName(const char *name, unsigned attempt, char *out, std::size_t size);
#ifdef _WIN32
bool HiddenTemporaryName(const wchar_t *name, unsigned attempt, wchar_t *out,
                         std::size_t size);
#endif

// Writes a new name for a private folder into `out` as HiddenTemporaryName
// does: ".cdf-" and 16 lower-case hexadecimal digits.
bool PrivateFolderName(unsigned attempt, char *out, std::size_t size);

// Room for a name of PrivateFolderName, its terminating zero included.
inline constexpr std::size_t kPrivateFolderNameSize = 5 + 16 + 1;

// Whether `name` has exactly the form that HiddenTemporaryName gives, or
// PrivateFolderName: what the clean-up of killed runs' leftovers may take.
bool IsHiddenTemporaryName(const char *name);
bool IsPrivateFolderName(const char *name);

#ifndef _WIN32

// ---- New files that take their name only when complete (temporaries_posix.cpp)

// Writes all `n` bytes to `fd`, resuming after interruptions; false when a
// write fails or writes nothing.
bool WriteAll(int fd, const void *data, std::size_t n);

// Gives the new file `fd` the permission bits `permissions` of the file it
// is to replace. A file system that has no modes to change (FAT through
// FUSE answers ENOSYS) or refuses to change them keeps its own: true then.
bool KeepPermissions(int fd, mode_t permissions);

// Room for the path of a hidden temporary file, its folder included.
inline constexpr std::size_t kTemporaryPathSize = 4096 + 64;

// A new file under a hidden name of its own beside another file: while it
// exists, SIGINT, SIGTERM and SIGHUP remove it before they end the process
// (where the program has not set its own action for them). These signals
// are held back from before the file is made until its removal is
// registered, so no moment is left in which they could strand it. One such
// file at a time per process.
struct HiddenTemporary {
    int fd = -1;
    char path[kTemporaryPathSize] = {};
    // A replacement on tmpfs: renamed over its target (MoveOver).
    bool rename_over = false;
};

// Makes `temp`, empty and open for writing, as "FOLDER/" and the hidden
// name of NAME (HiddenTemporaryName; "" for `folder`: the working
// directory). False, with errno set, when it cannot be made.
bool CreateHiddenTemporary(const char *folder, const char *name,
                           HiddenTemporary &temp);

// Ends the guard of `temp`, once it was renamed or is to be removed; with
// `remove` the file is removed first. Does not close the descriptor.
void ReleaseHiddenTemporary(HiddenTemporary &temp, bool remove);

// Renames `temp` to `target`: over what stands there with `replace`, else
// only while the name is free (RenameNoReplace). Ends the guard either way,
// removing the temporary file when it fails; false with errno set then
// (EEXIST: the name was taken).
bool NameHiddenTemporary(HiddenTemporary &temp, const char *target, bool replace);

// Renames `from` to `to` only if `to` does not exist: in one step where the
// file system can (renameat2's RENAME_NOREPLACE, else a hard link). FAT and
// exFAT through FUSE can do neither; there the name is looked at first and
// then taken, which is not safe from another program that makes the name in
// between. False with errno EEXIST when the name exists.
bool RenameNoReplace(const char *from, const char *to);

// A new unnamed file (O_TMPFILE) in `folder`, open for writing, that
// vanishes unless named; -1 where the file system has none, or where it
// could not be named (no /proc).
int CreateUnnamedFile(const char *folder);

// Whether an unnamed file of this process can be given a name.
bool CanNameUnnamed(int fd);

// Gives the unnamed file `fd` the name `target`, which must be free (errno
// EEXIST otherwise).
bool LinkUnnamed(int fd, const char *target);

// Gives the unnamed file `fd` the name NAME in `folder` over the file that
// stands there, in one step from a hidden name that lives only for a few
// calls, with the stop signals held back. With `from_private_folder` (one
// of many replacements, as in extraction) the hidden name lies in the
// thread's private folder where CreateReplacementTemporary would use one;
// a single replacement (an archive) makes it beside NAME.
bool ReplaceWithUnnamed(int fd, const char *folder, const char *name,
                        bool from_private_folder);

// A new file in `folder` for this process's own use (standard input kept
// to be read back, say), open for reading and writing, that no name leads
// to: unnamed where the file system has such files, else made under the
// hidden name of `name` and removed at once, with the stop signals held
// back in between, so that only SIGKILL at that moment could leave it (for
// the clean-up of the next run in that folder). -1 with errno set.
int CreateScratchFile(const char *folder, const char *name);

// ---- What killed runs left (leftovers_posix.cpp) --------------------------

// Called before a hidden name is made in `folder` ("" for the working
// directory; CreateHiddenTemporary, ReplaceWithUnnamed and the first
// CreateUnnamedFile call it): takes the folder's shared lock, which this
// process then holds until it enters another folder or ends, and first,
// where no other run holds it, removes the hidden temporary files that a
// killed run left there.
void EnterFolder(const char *folder);

// ---- Private folders (private_folders_posix.cpp) --------------------------

// Makes `temp` for a file that is to replace the file NAME in `folder`:
// under a hidden name in a small folder of the calling thread's own inside
// `folder` (named by PrivateFolderName, made at its first replacement there
// and removed when the thread ends, the process ends or a stop signal ends
// it) where the file system can swap names from there, else as
// CreateHiddenTemporary does. Renamed over the file with
// NameHiddenTemporary.
bool CreateReplacementTemporary(const char *folder, const char *name,
                                HiddenTemporary &temp);

// Whether UsePrivateFolders (cdf_process.h) is on.
bool PrivateFoldersInUse();

// Removes the calling thread's private folder now; its next replacement
// makes one anew.
void LeavePrivateFolder();

// ---- Stop signals (stop_signals_posix.cpp) --------------------------------
// (kStopSignals, SetStopNotice and IsStopHandler: cdf_process.h.)

// Holds the stop signals (SIGINT, SIGTERM and SIGHUP) back until
// RestoreSignals. Calls may nest on a thread: only the outermost pair
// changes the signal mask.
void BlockStopSignals(sigset_t &saved);
void RestoreSignals(const sigset_t &saved);

// ---- The archive under another name (archive_alias_posix.cpp) -------------

// Whether the file names `a` and `b` may name one file on FAT or exFAT:
// equal without trailing full stops and spaces, ignoring case by Unicode's
// simple mappings, or one a short name NAME~N.EXT of the other.
bool NamesMayBeOneFile(const char *a, const char *b);

// Whether `existing`, a regular file found under `name` in `folder` ("" for
// the working directory), may be the open archive (`archive_info` its
// fstat) on a file system whose inode numbers do not tell: on the archive's
// device, which is a FUSE file system, in its folder, under a name that may
// stand for the archive's (NamesMayBeOneFile). `on_fuse` keeps what was
// found of the archive's file system (-1 until it is asked).
bool MayBeTheArchive(std::FILE *archive, const struct stat &archive_info, int &on_fuse,
                     const char *folder, const char *name, const struct stat &existing);

#endif // _WIN32

} // namespace cdf_platform_io

#endif
