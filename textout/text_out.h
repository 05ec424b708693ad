// Names and paths written by the console programs (varno and cdf), bound
// once to a stream: on a terminal a hostile name cannot drive it; into a
// pipe or a file every byte goes as it is.
#ifndef CDF_TEXTOUT_TEXT_OUT_H
#define CDF_TEXTOUT_TEXT_OUT_H

#include <cstdio>
#include <string>

namespace textout {

// A stream and whether it is a terminal (on Windows, a console), found once
// when it is bound.
struct TextOut {
    std::FILE *stream = nullptr;
    bool terminal = false;
};

// Binds `stream`.
TextOut Bind(std::FILE *stream);

// True when `stream` is a terminal (on Windows, a console).
bool IsTerminal(std::FILE *stream);

// Writes an entry's stored name. On a terminal every control byte
// (CdfIsControl) shows as '?', so a name cannot clear the screen, set the
// title or move the cursor. On a Windows console the name shows as its
// Windows-1252 reading, each control character as '?'.
void WriteName(const TextOut &out, const char *name);

// Writes a path or other text as it was typed, masked on a terminal as a
// name is. On a Windows console the text is read in the ANSI code page.
void WritePath(const TextOut &out, const char *path);

// `text` as WritePath would write it on `out`, for a message that is put
// together before it is written.
std::string Shown(const TextOut &out, const std::string &text);

// Opens descriptors 0, 1 and 2 on the null device where the process started
// with them closed, so that no file opened later takes their place and
// receives text meant for standard output. They are opened for reading only:
// writing to a standard stream that was closed still fails.
void ReopenClosedStandardStreams();

} // namespace textout

#endif
