// What cdf needs of the operating system beyond the reader's own streams
// and the library's files (archive/new_files.h: inputs, new archives,
// locks): the process's start, the folders of create and add, -T lists,
// standard input as an archive, and names typed or found on disk as stored
// names. One source per platform implements it
// (system_posix.cpp, system_windows.cpp); the commands hold no
// system calls of their own.
#ifndef CDF_SYSTEM_SYSTEM_H
#define CDF_SYSTEM_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cdf_archive.h"
#include "new_files.h"

namespace cdf_system {

// The files of new archives and their inputs are the library's: the
// commands name them as their own.
using namespace cdf_files;

// Sets up the standard streams and signals before a command runs: closed
// standard descriptors are reopened, a closed pipe or a file size limit
// surfaces as a failed write rather than a signal, and on Windows the
// standard streams carry bytes untranslated.
void PrepareProcess();

// The names directly inside the folder `path` (relative to `folder`), "."
// and ".." left out, in no order; false with the errno in `error`.
bool ListFolder(const Folder &folder, const std::string &path,
                std::vector<std::string> &names, int &error);

// The last part of `path`, after its last separator ("" after a trailing
// one).
std::string BaseName(const std::string &path);

// The path of `name` inside the folder `path`, as messages show it.
std::string PathInFolder(const std::string &path, const std::string &name);

// Reads the next path of a -T list, ended by `separator` or the list's end;
// false at the end (or on a read error: ferror then tells).
bool ReadListLine(std::FILE *in, char separator, std::string &line);

// The stored name of the file name `name` as the file system gives it;
// false when no stored name stands for it (on Windows, a character that
// Windows-1252 lacks).
bool StoredNameOfFile(const std::string &name, std::string &stored);

// The stored name that a name typed on the command line stands for (on
// Windows, text of the ANSI code page read back into Windows-1252 bytes).
std::string StoredNameOfTyped(const std::string &typed);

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

} // namespace cdf_system

#endif
