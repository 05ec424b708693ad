#include "text_out.h"

#include "cdf_format.h"

#if defined(_WIN32)
#include <io.h>

#include "windows_console.h"
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace textout {

namespace {

// Writes a stored name or text as typed to `out`, masked on a terminal.
void Write(const TextOut &out, const char *text, [[maybe_unused]] bool stored_name) {
    if (out.terminal) {
#if defined(_WIN32)
        if (stored_name ? WriteStoredNameToConsole(out.stream, text)
                        : WriteTextToConsole(out.stream, text)) {
            return;
        }
#else
        for (const char *p = text; *p != '\0'; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            std::putc(CdfIsControl(c) ? kCdfMaskByte : c, out.stream);
        }
        return;
#endif
    }
    std::fputs(text, out.stream);
}

} // namespace

TextOut Bind(std::FILE *stream) { return TextOut{stream, IsTerminal(stream)}; }

bool IsTerminal(std::FILE *stream) {
#if defined(_WIN32)
    return IsConsole(stream);
#else
    return isatty(fileno(stream)) != 0;
#endif
}

void WriteName(const TextOut &out, const char *name) { Write(out, name, true); }

void WritePath(const TextOut &out, const char *path) { Write(out, path, false); }

std::string Shown(const TextOut &out, const std::string &text) {
    std::string shown(text);
    if (out.terminal) {
        for (char &c : shown) {
            if (CdfIsControl(static_cast<unsigned char>(c))) {
                c = kCdfMaskByte;
            }
        }
    }
    return shown;
}

void ReopenClosedStandardStreams() {
#if !defined(_WIN32)
    // In order, so that open() hands out exactly the descriptor that is
    // missing: every lower one is open by then.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int opened = open("/dev/null", O_RDONLY);
            if (opened >= 0 && opened != fd) {
                close(opened);
            }
        }
    }
#endif
}

} // namespace textout
