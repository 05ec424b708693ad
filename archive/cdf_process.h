// What a program sets for its whole process in the library's safe files
// (safe_files.h, the library's own header of them), and which signals stop
// a program: all that the programs themselves take of it. POSIX systems
// only; on Windows the header declares nothing.
#ifndef CDF_PROCESS_H
#define CDF_PROCESS_H

#ifndef _WIN32

#include <csignal>

namespace cdf_platform_io {

// The signals that end a process by default and that a user or a session
// sends to stop a program (Ctrl+C, kill, a hang-up). The library holds them
// back while it makes or names a hidden file, and in between they remove
// its hidden files before they end the process; a program that stops its
// work on them asks for these.
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Lets replacements go through a private folder of each thread (see
// CreateReplacementTemporary), for programs that end when their
// extraction ends: varno and cdf. Off by default, so that a program that
// lives on after extracting (varnow) leaves no folder of ours in the
// user's folder while it runs; turning it off removes the calling
// thread's folder.
void UsePrivateFolders(bool on);

// Text that a stop signal writes to standard error before it ends the
// process, or null for none (cdf's progress line erases itself so). While
// one is set, each stop signal that would end the process as it stands is
// taken over by the handler that removes this process's hidden files, as
// while such a file is made. `text` must stay valid while it is set.
void SetStopNotice(const char *text);

// Whether `handler` is the one that the stop signals have from here: such a
// signal still ends the process, after its clean-up, as by default.
bool IsStopHandler(void (*handler)(int));

} // namespace cdf_platform_io

#endif

#endif
