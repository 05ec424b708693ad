/*
 * Writes messages to standard error as "cdf: subject: what", opens and measures archives, and
 * turns entry names into text or hex digits. A name is bytes up to a NUL: valid UTF-8 passes
 * through unchanged, anything else is read as Windows-1252 and encoded anew. Opening an archive
 * and flushing the output clear errno first, so that a failure that sets none is not told with an
 * older reason.
 */
#include "common.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "terminal.h"

namespace cdfcli {

namespace {

// Windows-1252 bytes 0x80-0x9F as code points. The five bytes that the code
// page leaves undefined stand for the C1 control of the same number.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Writes at most three bytes, so `c` must lie below 0x10000, as the table's values and single
// bytes do. 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const unsigned char *s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        std::size_t extra;
        char32_t min;
        char32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, cp = c & 0x07u;
        } else {
            return false;
        }
        // n - i counts the lead byte too, so a sequence cut off by the end is refused before the
        // loop reads past it.
        if (n - i <= extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                return false;
            }
            cp = cp << 6 | (s[i + k] & 0x3Fu);
        }
        // `min` catches overlong forms: C0 80 decodes to 0, below 0x80. Lead bytes F5 to F7 pass
        // the mask above and are refused here by their value.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

void WriteError(const std::string &subject) {
    std::fputs("cdf: ", stderr);
    std::fputs(subject.c_str(), stderr);
    std::fputs(": ", stderr);
}

} // namespace

void Complain(const std::string &subject, const std::string &what) {
    WriteError(subject);
    std::fputs(what.c_str(), stderr);
    std::fputc('\n', stderr);
}

void ComplainAboutName(const std::string &subject, const char *name,
                       const std::string &what) {
    WriteError(subject);
    PrintName(stderr, name, IsTerminal(stderr));
    std::fputs(": ", stderr);
    std::fputs(what.c_str(), stderr);
    std::fputc('\n', stderr);
}

std::FILE *OpenArchiveOrComplain(const std::string &path) {
    errno = 0;
    std::FILE *archive = OpenArchive(path.c_str());
    if (archive == nullptr) {
        // Kept at once, as stat may change errno.
        int error = errno;
        struct stat info;
        if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            Complain(path, "cannot open: is a directory");
        } else if (error != 0) {
            Complain(path, std::string("cannot open: ") + std::strerror(error));
        } else {
            Complain(path, "cannot open");
        }
    }
    return archive;
}

std::string NameAsText(const char *name) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(name);
    std::size_t n = std::strlen(name);
    if (IsValidUtf8(bytes, n)) {
        return std::string(name, n);
    }
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = bytes[i];
        // Outside 0x80-0x9F a Windows-1252 byte equals its code point: a lone E9 becomes C3 A9,
        // while 80 goes through the table to U+20AC.
        AppendUtf8(text, c >= 0x80 && c <= 0x9F ? kHighControls[c - 0x80] : c);
    }
    return text;
}

void AppendNameAsHex(std::string &out, const char *name) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char hex[2 * kCdfNameSize];
    std::size_t n = 0;
    // Digits go in pairs and the buffer's size is even, so a pair always fits; a name longer than
    // kCdfNameSize bytes is cut there.
    for (const char *p = name; *p != '\0' && n < sizeof hex; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        hex[n++] = kDigits[c >> 4];
        hex[n++] = kDigits[c & 0xF];
    }
    out.append(hex, n);
}

std::string NameAsHex(const char *name) {
    std::string hex;
    AppendNameAsHex(hex, name);
    return hex;
}

bool ArchiveLength(std::FILE *archive, std::uint64_t &length) {
    struct stat info;
    // A pipe or device has no length to rely on; `length` is then left as it was.
    if (fstat(fileno(archive), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    length = static_cast<std::uint64_t>(info.st_size);
    return true;
}

bool FlushStandardOutput() {
    errno = 0;
    // ferror also catches a write that failed earlier, when the flush itself may succeed and leave
    // errno 0.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) {
        return true;
    }
    // A reader that went away gets no message, but the caller still learns of the failure.
    if (errno != EPIPE) {
        Complain("standard output",
                 errno != 0 ? std::strerror(errno) : "write error");
    }
    return false;
}

} // namespace cdfcli
