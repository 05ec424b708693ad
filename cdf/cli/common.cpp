/*
 * Opens archives for the commands, words refusals and failures as messages, and flushes standard
 * output. Any path but "-" goes through OpenArchiveOrComplain, which hands its status and errno to
 * ComplainAboutOpen. System errors travel in errno, so the code clears or reads it close to the
 * call that sets it.
 */
#include "cli/common.h"

#include <cerrno>
#include <cstring>

#include "cdf_format.h"
#include "system/system.h"
#include "text_out.h"

namespace cdfcli {

bool ComplainAboutOpen(const std::string &path, cdf_status_t status, int error) {
    switch (status) {
    case CDF_ERR_NOT_REGULAR:
        Complain(path, "cannot open: not a regular file");
        return true;
    case CDF_ERR_NOT_A_FILE:
        Complain(path, "cannot open: is a directory");
        return true;
    case CDF_ERR_OPEN:
        Complain(path, error != 0 ? SystemReason("cannot open", error)
                                  : std::string("cannot open"));
        return true;
    default:
        return false;
    }
}

std::FILE *OpenArchiveOrComplain(const std::string &path) {
    std::FILE *archive = nullptr;
    cdf_status_t status = OpenArchiveFile(path.c_str(), archive);
    // errno is read before another call can change it. A status outside ComplainAboutOpen's cases,
    // success included, prints nothing.
    ComplainAboutOpen(path, status, errno);
    return archive;
}

std::FILE *OpenArchiveOrStandardInput(std::string &path) {
    if (path != "-") {
        return OpenArchiveOrComplain(path);
    }
    path = "standard input";
    if (textout::IsTerminal(stdin)) {
        Complain(path, "is a terminal; an archive is not read from it");
        return nullptr;
    }
    bool spooled = false;
    // Cleared so that a failure that sets no errno is reported as EIO and not with the number of
    // an older failure.
    errno = 0;
    std::FILE *archive = cdf_system::StandardInputAsArchive(spooled);
    if (archive == nullptr) {
        Complain(path, SystemReason("cannot read it into a temporary file",
                                    errno != 0 ? errno : EIO));
    }
    return archive;
}

const char *NameRefusal(const std::string &name) {
    switch (CdfNewNameProblemOf(name.c_str())) {
    case CdfNewNameProblem::kNone:
        return nullptr;
    case CdfNewNameProblem::kEmpty:
        return "has no file name to store";
    case CdfNewNameProblem::kTooLong:
        return "name is longer than 12 bytes";
    case CdfNewNameProblem::kStart:
        return "name does not begin with an ASCII letter or digit";
    case CdfNewNameProblem::kNotPlain:
        break;
    }
    return "name would not be extracted (it is not a plain file name)";
}

char *PutNameAsHex(char *out, const char *name) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (const char *p = name; *p != '\0' && p < name + kCdfNameSize; ++p) {
        // Where char is signed, bytes from 0x80 up are negative and would index before kDigits.
        // The byte 0xE9 gives "e9".
        auto c = static_cast<unsigned char>(*p);
        *out++ = kDigits[c >> 4];
        *out++ = kDigits[c & 0xF];
    }
    return out;
}

void AppendNameAsHex(std::string &out, const char *name) {
    // Two digits for each of 13 bytes, without a closing zero, so the append goes by length.
    char hex[2 * kCdfNameSize];
    out.append(hex, static_cast<std::size_t>(PutNameAsHex(hex, name) - hex));
}

std::string SystemReason(const char *what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

bool FlushStandardOutput() {
    // A write that failed earlier, when the buffer filled, left its reason
    // in errno; the flush then has nothing to add.
    if (!std::ferror(stdout)) {
        errno = 0;
    }
    // The stream's error flag outlasts an earlier failed write, even when this flush finds nothing
    // left to write and succeeds, so both are tested.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) {
        return true;
    }
    if (errno != EPIPE) {
        Complain("standard output",
                 errno != 0 ? std::strerror(errno) : "write error");
    }
    return false;
}

} // namespace cdfcli
