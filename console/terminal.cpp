#include "terminal.h"

#include "cdf_format.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

bool IsTerminal(std::FILE *stream) {
#if defined(_WIN32)
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

void PrintName(std::FILE *out, const char *name, bool terminal) {
    if (!terminal) {
        std::fputs(name, out);
        return;
    }
    for (const char *p = name; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        std::putc(CdfIsControl(c) ? kCdfMaskByte : c, out);
    }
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
