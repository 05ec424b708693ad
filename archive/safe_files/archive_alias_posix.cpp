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
// This refuses a few files that are not the archive, only ever on FUSE
// (elsewhere a file's number tells) and in its own folder. A folder's inode
// number there is as unreliable as a file's, so the folders are compared by
// their paths inside the file system, which the kernel keeps as they were
// entered: each part equal by the same rules. Where a path cannot be had,
// any folder of that file system counts as the archive's own.
#include "safe_files.h"

#include <cstdio>
#include <cstring>
#include <limits.h>
#include <string>
#include <locale.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <wctype.h>

#include "cdf_format.h"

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
        auto upper = [](wint_t c) {
            return c < 0x80 ? wint_t{CdfFoldByte(static_cast<unsigned char>(c))} : c;
        };
        return upper(a) == upper(b);
    }
    return towupper_l(a, locale) == towupper_l(b, locale) ||
           towlower_l(a, locale) == towlower_l(b, locale);
}

// The code points of the first `n` bytes of `s` as UTF-8, read loosely, as
// exfat-fuse reads names (CdfUtf8Reading::kLoose: overlong forms stand for
// their character); a byte that begins no sequence stands for itself. A
// surrogate pair written as two sequences is the one character that the
// file system's UTF-16 makes of it. Returns how many.
std::size_t Decode(const unsigned char *s, std::size_t n, wint_t *points) {
    std::size_t count = 0;
    for (std::size_t i = 0, length = 0; i < n && count < kMaxPoints; i += length) {
        auto point =
            static_cast<wint_t>(CdfDecodeUtf8(s + i, n - i, length, CdfUtf8Reading::kLoose));
        wint_t high = count > 0 ? points[count - 1] : 0;
        if (point >= 0xDC00 && point <= 0xDFFF && high >= 0xD800 && high <= 0xDBFF) {
            points[count - 1] = 0x10000 + ((high - 0xD800) << 10) + (point - 0xDC00);
        } else {
            points[count++] = point;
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

// Whether a character of a long name may become `short_char` in a short
// name: itself in upper case, or '_' for one that short names do not allow.
bool MayBecome(char long_char, char short_char) {
    unsigned char c = static_cast<unsigned char>(long_char);
    return CdfFoldByte(c) == CdfFoldByte(static_cast<unsigned char>(short_char)) ||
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

// A mount table field with its octal escapes ("\040" for a space) undone.
std::string Unescaped(const char *field) {
    std::string out;
    for (const char *c = field; *c != '\0'; ++c) {
        if (c[0] == '\\' && c[1] >= '0' && c[1] <= '3' && c[2] >= '0' && c[2] <= '7' &&
            c[3] >= '0' && c[3] <= '7') {
            out += static_cast<char>((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
            c += 3;
        } else {
            out += *c;
        }
    }
    return out;
}

// Whether `prefix` is `path` or a folder above it.
bool IsPathPrefix(const std::string &prefix, const std::string &path) {
    return prefix == "/" || path == prefix ||
           (path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/');
}

// The path of the folder `path` (absolute, as the kernel gives it) inside
// the file system `device`: below the mount's root, so that two mounts of
// one file system give one path. False when the mount table cannot tell.
bool PathInFileSystem(const std::string &path, dev_t device, std::string &inside) {
    std::FILE *table = std::fopen("/proc/self/mountinfo", "re");
    if (table == nullptr) {
        return false;
    }
    char line[4 * PATH_MAX];
    std::size_t best = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, table) != nullptr) {
        unsigned major = 0, minor = 0;
        char root[PATH_MAX + 1], point[PATH_MAX + 1];
        if (std::sscanf(line, "%*s %*s %u:%u %4096s %4096s", &major, &minor, root, point) != 4 ||
            makedev(major, minor) != device) {
            continue;
        }
        std::string mount_point = Unescaped(point);
        if (IsPathPrefix(mount_point, path) && (!found || mount_point.size() > best)) {
            std::string rest = mount_point == "/" ? path : path.substr(mount_point.size());
            std::string base = Unescaped(root);
            inside = base == "/" ? (rest.empty() ? "/" : rest) : base + rest;
            best = mount_point.size();
            found = true;
        }
    }
    std::fclose(table);
    return found;
}

// Whether two paths inside one file system may name one folder there: part
// by part, names that may stand for each other.
bool PathsMayMeet(const std::string &a, const std::string &b) {
    std::size_t i = 0, j = 0;
    for (;;) {
        while (i < a.size() && a[i] == '/') {
            ++i;
        }
        while (j < b.size() && b[j] == '/') {
            ++j;
        }
        if (i == a.size() || j == b.size()) {
            return i == a.size() && j == b.size();
        }
        std::size_t ei = a.find('/', i), ej = b.find('/', j);
        ei = ei == std::string::npos ? a.size() : ei;
        ej = ej == std::string::npos ? b.size() : ej;
        if (!NamesMayBeOneFile(a.substr(i, ei - i).c_str(), b.substr(j, ej - j).c_str())) {
            return false;
        }
        i = ei;
        j = ej;
    }
}

// Whether the archive's `folder`, on the FUSE file system `device`, may be
// the folder `here` ("" for the working directory).
bool MayBeSameFolder(const char *folder, const char *here, dev_t device) {
    const char *path = here[0] != '\0' ? here : ".";
    struct stat there;
    struct stat info;
    if (stat(folder, &there) == 0 && stat(path, &info) == 0 &&
        there.st_dev == info.st_dev && there.st_ino == info.st_ino) {
        return true;
    }
    // The folder's absolute path, as the kernel gives it (a folder given
    // by descriptor, /proc/self/fd/N, resolves to the folder itself).
    char absolute[PATH_MAX + 1];
    std::string archive_inside, here_inside;
    if (realpath(path, absolute) == nullptr ||
        !PathInFileSystem(folder, device, archive_inside) ||
        !PathInFileSystem(absolute, device, here_inside)) {
        return true;
    }
    return PathsMayMeet(archive_inside, here_inside);
}

} // namespace

bool NamesMayBeOneFile(const char *a, const char *b) {
    return EqualIgnoringCase(a, b) || IsShortNameOf(a, b) || IsShortNameOf(b, a);
}

bool MayBeTheArchive(std::FILE *archive, const struct stat &archive_info, int &on_fuse,
                     const char *folder, const char *name, const struct stat &existing) {
    if (existing.st_dev != archive_info.st_dev) {
        return false;
    }
    // The file under the name is on the archive's device, and so on its
    // file system, which is asked once.
    if (on_fuse < 0) {
        struct statfs system;
        on_fuse = fstatfs(fileno(archive), &system) == 0 && system.f_type == kFuseMagic ? 1 : 0;
    }
    if (on_fuse == 0) {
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
           MayBeSameFolder(place.folder, folder, archive_info.st_dev);
}

} // namespace cdf_platform_io
