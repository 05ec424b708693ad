// What the sources of the safe-file machinery on POSIX systems take from
// each other, beside what safe_files.h offers the rest of the library: the
// guard that the stop signals keep over hidden names, the folder entered,
// and the thread's private folder.
#ifndef CDF_SAFE_FILES_INTERNAL_H
#define CDF_SAFE_FILES_INTERNAL_H

#include <sys/stat.h>

#include "safe_files.h"

namespace cdf_platform_io::safe_files {

// ---- stop_signals_posix.cpp

// One more hidden item of ours (a file, a private folder, the stop notice)
// that the stop signals are to remove, or to wait for, before they end the
// process: the first guard takes over each stop signal that would otherwise
// simply end the process; a program that handles or ignores a signal keeps
// its own way. DropGuard ends one; the last puts the actions back.
void AddGuard();
void DropGuard();

// AddGuard for the hidden file `path`, which the stop signals then remove,
// and DropGuard for it, once it is renamed or removed. Called with the stop
// signals held back.
void GuardHiddenFile(const char *path);
void DropHiddenFileGuard(const char *path);

// ---- leftovers_posix.cpp

// EnterFolder, which also gives the folder's identity; false, and nothing
// entered, when `folder` is no folder.
bool EnterFolderAt(const char *folder, struct stat &info);

// ---- private_folders_posix.cpp

// Removes every private folder, which is empty whenever the stop signals
// are not held back. Safe in a signal handler.
void RemovePrivateFolders();

// The folder for the hidden name of a replacement in `folder`, as a path
// into `path` (kTemporaryPathSize): this thread's private folder there,
// else `folder` itself. Enters `folder`. True when it is the private
// folder.
bool ReplacementFolder(const char *folder, char *path);

// ---- temporaries_posix.cpp

// "FOLDER/NAME", or NAME alone for the working directory, into `path`
// (kTemporaryPathSize); false when it does not fit.
bool JoinPath(const char *folder, const char *name, char *path);

// Makes `temp` as a hidden name beside NAME in `folder`, guarded, without
// entering the folder.
bool OpenHiddenTemporary(const char *folder, const char *name, HiddenTemporary &temp);

} // namespace cdf_platform_io::safe_files

#endif
