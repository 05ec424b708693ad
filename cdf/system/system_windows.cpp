// cdf's system calls on Windows (system/system.h). Paths are narrow text of
// the ANSI code page, UTF-8 under the programs' manifest, and go to the
// wide functions by way of UTF-16 (new_files.h's Wide and Narrow).
#include "system/system.h"

#include <windows.h>

#include <cerrno>
#include <fcntl.h>
#include <io.h>

#include "windows_names.h"

namespace cdf_system {

namespace {

bool EndsWithSeparatorText(const std::string &path) {
    return !path.empty() && (path.back() == '\\' || path.back() == '/' || path.back() == ':');
}

} // namespace

void PrepareProcess() {
    // Archives and entries' bytes go through standard output unchanged, and
    // text ends its lines with LF as on every other system: the same bytes
    // for scripts and JSON readers wherever the program runs.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
    // The progress line ends with the erase-to-end escape, which a console
    // carries out only when asked to.
    HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(errors, &mode) != 0) {
        SetConsoleMode(errors, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

bool ChangeDirectory(const std::string &path) {
    std::wstring wide = Wide(path);
    if (wide.empty() && !path.empty()) {
        errno = ENOENT;
        return false;
    }
    if (SetCurrentDirectoryW(wide.c_str()) == 0) {
        errno = ErrnoOf(GetLastError());
        return false;
    }
    return true;
}

std::FILE *StandardInputAsArchive(bool &spooled) {
    spooled = false;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    int fd = -1;
    if (in != INVALID_HANDLE_VALUE && in != nullptr && GetFileType(in) == FILE_TYPE_DISK) {
        fd = _dup(0);
    } else {
        // A file of the temporary folder that Windows removes when its
        // last handle is closed, the process's end included.
        wchar_t folder[MAX_PATH + 1];
        wchar_t name[MAX_PATH + 1];
        if (GetTempPathW(MAX_PATH + 1, folder) == 0 ||
            GetTempFileNameW(folder, L"cdf", 0, name) == 0) {
            errno = ErrnoOf(GetLastError());
            return nullptr;
        }
        HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE,
                                  nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                  nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            errno = ErrnoOf(GetLastError());
            DeleteFileW(name);
            return nullptr;
        }
        fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
        if (fd < 0) {
            CloseHandle(file);
            return nullptr;
        }
        static char buffer[1 << 16];
        for (;;) {
            long long got = ReadFrom(0, buffer, sizeof buffer, nullptr);
            if (got < 0 || (got > 0 && !WriteAll(fd, buffer, static_cast<std::size_t>(got)))) {
                int error = errno;
                _close(fd);
                errno = error;
                return nullptr;
            }
            if (got == 0) {
                break;
            }
        }
        spooled = true;
    }
    if (fd < 0) {
        return nullptr;
    }
    std::FILE *stream = _fdopen(fd, "rb");
    if (stream == nullptr) {
        int error = errno;
        _close(fd);
        errno = error;
        return nullptr;
    }
    std::setvbuf(stream, nullptr, _IOFBF, 64 * 1024);
    return stream;
}

bool ListFolder(const Folder &folder, const std::string &path,
                std::vector<std::string> &names, int &error) {
    std::string pattern = folder.prefix + path;
    if (!EndsWithSeparatorText(pattern)) {
        pattern += '\\';
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(Wide(pattern + "*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        error = ErrnoOf(GetLastError());
        return false;
    }
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.push_back(Narrow(found.cFileName));
        }
    } while (FindNextFileW(search, &found) != 0);
    DWORD last = GetLastError();
    FindClose(search);
    error = last == ERROR_NO_MORE_FILES ? 0 : ErrnoOf(last);
    return error == 0;
}

std::string BaseName(const std::string &path) {
    std::size_t slash = path.find_last_of("\\/:");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string PathInFolder(const std::string &path, const std::string &name) {
    return (EndsWithSeparatorText(path) ? path : path + "\\") + name;
}

bool ReadListLine(std::FILE *in, char separator, std::string &line) {
    line.clear();
    int c = std::getc(in);
    if (c == EOF) {
        return false;
    }
    for (; c != EOF && c != static_cast<unsigned char>(separator); c = std::getc(in)) {
        line += static_cast<char>(c);
    }
    // Lists made on Windows end their lines with CR LF.
    if (separator == '\n' && !line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

bool StoredNameOfFile(const std::string &name, std::string &stored) {
    std::string text = name;
    TextToStoredName(text.data());
    text.resize(std::char_traits<char>::length(text.c_str()));
    // Text left as it was, with bytes above 0x7F, is a name that
    // Windows-1252 cannot spell.
    if (text == name) {
        for (char c : name) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                return false;
            }
        }
    }
    stored = text;
    return true;
}

std::string StoredNameOfTyped(const std::string &typed) {
    std::string text = typed;
    TextToStoredName(text.data());
    text.resize(std::char_traits<char>::length(text.c_str()));
    return text;
}

} // namespace cdf_system
