// The -o options of cdf mount, policed: only what is safe for a read-only
// mount of an archive is passed on to the session.
#include "mount/mount_options.h"

#include <unistd.h>

#include <fstream>
#include <string_view>

#include "cli/common.h"

namespace cdfcli::mount {
namespace {

// The -o options a read-only mount of an archive accepts. ro and
// default_permissions are always in effect; allow_other lets other users
// in, who then get what the archive's own mode bits give them; the rest
// only restrict. Everything else (rw, suid, dev, allow_root, fsname,
// subtype, libfuse's tuning options, ...) is refused: the mount's own
// settings are not for the command line.
constexpr const char *kAcceptedOptions[] = {
    "ro", "allow_other", "default_permissions", "noatime", "nodev", "noexec",
    "nosuid",
};
constexpr std::string_view kMaxRead = "max_read=";
constexpr unsigned long kMaxReadLimit = 1UL << 30;

enum class OptionRefusal {
    kNone,
    kNotAccepted,        // not in the list above
    kBadMaxRead,         // max_read= without a number of bytes in range
    kAllowOtherNotAllowed, // allow_other for a user fuse.conf does not let
};

const char *RefusalMessage(OptionRefusal refusal) {
    switch (refusal) {
    case OptionRefusal::kNone:
        return "";
    case OptionRefusal::kNotAccepted:
        return "not accepted; a read-only mount takes ro, allow_other, "
               "default_permissions, max_read=BYTES, noatime, nodev, noexec "
               "and nosuid";
    case OptionRefusal::kBadMaxRead:
        return "max_read takes a number of bytes from 1 to 1073741824";
    case OptionRefusal::kAllowOtherNotAllowed:
        return "only root may let other users in, or a user where "
               "/etc/fuse.conf holds user_allow_other";
    }
    return "";
}

// Other users may reach a FUSE folder only with allow_other, which a user
// other than root may ask for only where /etc/fuse.conf allows it.
bool MayAllowOthers() {
    if (geteuid() == 0) {
        return true;
    }
    std::ifstream conf("/etc/fuse.conf");
    std::string line;
    while (std::getline(conf, line)) {
        std::size_t start = line.find_first_not_of(" \t");
        if (start != std::string::npos &&
            line.compare(start, 16, "user_allow_other") == 0) {
            return true;
        }
    }
    return false;
}

// Checks one option; sets `max_read` from max_read=BYTES.
OptionRefusal CheckOption(const std::string &option, unsigned &max_read) {
    for (const char *accepted : kAcceptedOptions) {
        if (option == accepted) {
            return option == "allow_other" && !MayAllowOthers()
                       ? OptionRefusal::kAllowOtherNotAllowed
                       : OptionRefusal::kNone;
        }
    }
    if (option.compare(0, kMaxRead.size(), kMaxRead) != 0) {
        return OptionRefusal::kNotAccepted;
    }
    std::string digits = option.substr(kMaxRead.size());
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return OptionRefusal::kBadMaxRead;
    }
    unsigned long bytes = std::stoul(digits);
    if (bytes == 0 || bytes > kMaxReadLimit) {
        return OptionRefusal::kBadMaxRead;
    }
    max_read = static_cast<unsigned>(bytes);
    return OptionRefusal::kNone;
}

// A value for a -o option, with the option parser's separators escaped.
std::string OptionValue(const std::string &text) {
    std::string value;
    for (char c : text) {
        if (c == ',' || c == '\\') {
            value += '\\';
        }
        value += c;
    }
    return value;
}

} // namespace

int AddUserOptions(const std::vector<std::string> &arguments,
                   std::string &mount_options, unsigned &max_read) {
    for (const std::string &argument : arguments) {
        std::size_t start = 0;
        for (;;) {
            std::size_t comma = argument.find(',', start);
            std::string option = argument.substr(
                start, comma == std::string::npos ? std::string::npos
                                                  : comma - start);
            OptionRefusal refusal = CheckOption(option, max_read);
            if (refusal != OptionRefusal::kNone) {
                Complain("-o " + option, RefusalMessage(refusal));
                return kStatusUsage;
            }
            mount_options += "," + option;
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
    }
    return kStatusOk;
}

// Only the user who mounts may enter the folder unless -o allow_other asks
// for more (then the archive's mode bits decide).
std::string SessionOptions(const std::string &fsname,
                           const std::string &user_options) {
    return "ro,default_permissions,subtype=cdf,fsname=" + OptionValue(fsname) +
           user_options;
}

} // namespace cdfcli::mount
