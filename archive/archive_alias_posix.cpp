// Whether a file found under an entry's name may be the open archive itself
// where inode numbers cannot tell.
//
// FAT and exFAT through FUSE (exfat-fuse, fusefat) fold the case of names,
// and their inode numbers belong to the name that was looked up: "a.cdf"
// and "A.CDF" are one file with two inode numbers, so comparing device and
// inode with the open archive does not find it. Rather than trust a file
// system's folding rules or its numbers, a regular file on the archive's
// device, in the archive's folder, whose name may stand for the archive's
// name on such a file system, is taken for the archive. Names may stand
// for each other when they are equal
//   - once trailing full stops and spaces are dropped (Windows and the
//     kernel's FAT drop them),
//   - ignoring case by Unicode's simple mappings to upper and lower case,
//     ASCII included (exFAT's up-case table is such a mapping),
//   - or when one is a short name NAME~N.EXT that FAT can make for the
//     other (the form Linux and Windows give a long name; Windows' hashed
//     short names are not recognised).
// This refuses a few files that are not the archive, only ever in its own
// folder: where its folder cannot be told apart from the working directory
// on a FUSE file system (the folder's inode number is as unreliable as a
// file's), any folder of that file system counts as its own.
#include "platform_io.h"

#include <cstring>
#include <limits.h>
#include <locale.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <wctype.h>

namespace cdf_platform_io {

namespace {

constexpr long kFuseMagic = 0x65735546;
constexpr std::size_t kMaxPoints = NAME_MAX + 1;

// The open archive's file name and folder, found once for each archive.
struct ArchivePlace {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
    char name[NAME_MAX + 1] = {};
    char folder[PATH_MAX + 1] = {};
};

ArchivePlace g_place;
std::mutex g_place_mutex;

// Unicode's case mappings from the C.UTF-8 locale, which glibc always has;
// null where it is missing, and then only ASCII is folded.
locale_t UnicodeLocale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

bool SamePoint(wint_t a, wint_t b) {
    if (a == b) {
        return true;
    }
    locale_t locale = UnicodeLocale();
    if (locale == locale_t{}) {
        auto upper = [](wint_t c) { return c >= 'a' && c <= 'z' ? c - 0x20 : c; };
        return upper(a) == upper(b);
    }
    return towupper_l(a, locale) == towupper_l(b, locale) ||
           towlower_l(a, locale) == towlower_l(b, locale);
}

// The code points of the first `n` bytes of `s` as UTF-8; a byte that does
// not begin a valid sequence stands for itself. Returns how many.
std::size_t Decode(const unsigned char *s, std::size_t n, wint_t *points) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n && count < kMaxPoints;) {
        unsigned char c = s[i];
        std::size_t extra = c >= 0xC2 && c <= 0xDF   ? 1
                            : c >= 0xE0 && c <= 0xEF ? 2
                            : c >= 0xF0 && c <= 0xF4 ? 3
                                                     : 0;
        bool valid = extra > 0 && i + extra < n;
        wint_t point = c & (0x7Fu >> (extra + 1));
        for (std::size_t k = 1; valid && k <= extra; ++k) {
            valid = (s[i + k] & 0xC0) == 0x80;
            point = point << 6 | (s[i + k] & 0x3Fu);
        }
        if (valid) {
            points[count++] = point;
            i += extra + 1;
        } else {
            points[count++] = c;
            ++i;
        }
    }
    return count;
}

// Length of `name` without its trailing full stops and spaces, unless
// nothing would be left.
std::size_t TrimmedLength(const char *name) {
    std::size_t n = std::strlen(name);
    while (n > 1 && (name[n - 1] == '.' || name[n - 1] == ' ')) {
        --n;
    }
    return n;
}

bool EqualIgnoringCase(const char *a, const char *b) {
    wint_t x[kMaxPoints];
    wint_t y[kMaxPoints];
    std::size_t nx = Decode(reinterpret_cast<const unsigned char *>(a), TrimmedLength(a), x);
    std::size_t ny = Decode(reinterpret_cast<const unsigned char *>(b), TrimmedLength(b), y);
    if (nx != ny) {
        return false;
    }
    for (std::size_t i = 0; i < nx; ++i) {
        if (!SamePoint(x[i], y[i])) {
            return false;
        }
    }
    return true;
}

char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
}

// Whether a character of a long name may become `short_char` in a short
// name: itself in upper case, or '_' for one that short names do not allow.
bool MayBecome(char long_char, char short_char) {
    unsigned char c = static_cast<unsigned char>(long_char);
    return UpperAscii(long_char) == UpperAscii(short_char) ||
           (short_char == '_' && (c >= 0x80 || std::strchr("+,;=[] ", long_char)));
}

// Whether `alias` is a short name NAME~N.EXT that FAT may give `name`: NAME
// is the start of the long name's stem (full stops and spaces left out),
// EXT the start of its extension.
bool IsShortNameOf(const char *alias, const char *name) {
    const char *tilde = std::strchr(alias, '~');
    const char *dot = std::strchr(alias, '.');
    std::size_t stem = dot != nullptr ? static_cast<std::size_t>(dot - alias) : std::strlen(alias);
    if (tilde == nullptr || tilde == alias || stem > 8 || (dot != nullptr && dot < tilde) ||
        (dot != nullptr && (std::strlen(dot + 1) == 0 || std::strlen(dot + 1) > 3 ||
                            std::strchr(dot + 1, '.') != nullptr))) {
        return false;
    }
    for (const char *d = tilde + 1; d < alias + stem; ++d) {
        if (*d < '0' || *d > '9') {
            return false;
        }
    }
    if (tilde + 1 == alias + stem) {
        return false; // no number
    }
    const char *last_dot = std::strrchr(name, '.');
    if (last_dot == name) {
        last_dot = nullptr; // a leading full stop begins no extension
    }
    const char *long_end = last_dot != nullptr ? last_dot : name + std::strlen(name);
    const char *at = name;
    for (const char *a = alias; a < tilde; ++a) {
        while (at < long_end && (*at == '.' || *at == ' ')) {
            ++at;
        }
        if (at == long_end || !MayBecome(*at, *a)) {
            return false;
        }
        ++at;
    }
    const char *alias_ext = dot != nullptr ? dot + 1 : "";
    const char *long_ext = last_dot != nullptr ? last_dot + 1 : "";
    std::size_t n = std::strlen(alias_ext);
    if (n == 0) {
        return long_ext[0] == '\0';
    }
    if (std::strlen(long_ext) < n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!MayBecome(long_ext[i], alias_ext[i])) {
            return false;
        }
    }
    return std::strlen(long_ext) == n || n == 3;
}

// Fills `place` for the archive `fd` (identity `archive`) from the path
// that the kernel keeps for it; unknown without /proc.
void FindPlace(int fd, const struct stat &archive, ArchivePlace &place) {
    place = ArchivePlace{};
    place.device = archive.st_dev;
    place.inode = archive.st_ino;
    char link[32];
    char path[PATH_MAX + 1];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, PATH_MAX);
    if (length <= 0 || path[0] != '/') {
        return;
    }
    path[length] = '\0';
    static const char kDeleted[] = " (deleted)";
    std::size_t n = static_cast<std::size_t>(length);
    if (n > sizeof kDeleted && std::strcmp(path + n - (sizeof kDeleted - 1), kDeleted) == 0) {
        path[n - (sizeof kDeleted - 1)] = '\0';
    }
    char *slash = std::strrchr(path, '/');
    std::snprintf(place.name, sizeof place.name, "%s", slash + 1);
    *slash = '\0';
    std::snprintf(place.folder, sizeof place.folder, "%s", slash == path ? "/" : path);
    place.known = true;
}

// Whether `folder` may be the folder `here` ("" for the working
// directory): the same folder by its identity, or any folder where `here`
// is on FUSE, whose numbers cannot tell.
bool MayBeSameFolder(const char *folder, const char *here) {
    const char *path = here[0] != '\0' ? here : ".";
    struct stat there;
    struct stat info;
    if (stat(folder, &there) == 0 && stat(path, &info) == 0 &&
        there.st_dev == info.st_dev && there.st_ino == info.st_ino) {
        return true;
    }
    struct statfs system;
    return statfs(path, &system) == 0 && system.f_type == kFuseMagic;
}

} // namespace

bool NamesMayBeOneFile(const char *a, const char *b) {
    return EqualIgnoringCase(a, b) || IsShortNameOf(a, b) || IsShortNameOf(b, a);
}

bool MayBeTheArchive(std::FILE *archive, const struct stat &archive_info,
                     const char *folder, const char *name, const struct stat &existing) {
    if (existing.st_dev != archive_info.st_dev) {
        return false;
    }
    ArchivePlace place;
    {
        // Threads that extract at once share the one place found.
        std::lock_guard<std::mutex> lock(g_place_mutex);
        if (g_place.device != archive_info.st_dev || g_place.inode != archive_info.st_ino) {
            FindPlace(fileno(archive), archive_info, g_place);
        }
        place = g_place;
    }
    return place.known && NamesMayBeOneFile(name, place.name) &&
           MayBeSameFolder(place.folder, folder);
}

} // namespace cdf_platform_io
