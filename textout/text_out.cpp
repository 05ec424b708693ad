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

#if !defined(_WIN32)
namespace {

// Each control byte of `text` as '?', the rest as it is.
void WriteMasked(std::FILE *out, const char *text) {
    for (const char *p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        std::putc(CdfIsControl(c) ? kCdfMaskByte : c, out);
    }
}

} // namespace
#endif

TextOut Bind(std::FILE *stream) { return TextOut{stream, IsTerminal(stream)}; }

bool IsTerminal(std::FILE *stream) {
#if defined(_WIN32)
    return IsConsole(stream);
#else
    return isatty(fileno(stream)) != 0;
#endif
}

void WriteName(const TextOut &out, const char *name) {
#if defined(_WIN32)
    if (out.terminal && WriteStoredNameToConsole(out.stream, name)) {
        return;
    }
    std::fputs(name, out.stream);
#else
    WritePath(out, name);
#endif
}

void WritePath(const TextOut &out, const char *path) {
#if defined(_WIN32)
    if (out.terminal && WriteTextToConsole(out.stream, path)) {
        return;
    }
    std::fputs(path, out.stream);
#else
    if (out.terminal) {
        WriteMasked(out.stream, path);
    } else {
        std::fputs(path, out.stream);
    }
#endif
}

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
