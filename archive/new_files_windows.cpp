// The library's files on Windows (new_files.h). Paths are narrow text of
// the ANSI code page, UTF-8 under the programs' manifest, and go to the
// wide functions by way of UTF-16; descriptors are the C library's, over
// the system's handles.
//
// A new archive is written into a hidden file beside its name and takes the
// name in one MoveFileExW once it is complete and on disk: with
// MOVEFILE_REPLACE_EXISTING to replace an archive, without it for a new
// name, which then fails rather than replace a file made meanwhile. So the
// name holds the old file or the whole new one, whatever fails.
#include "new_files.h"

#include <windows.h>

#include <cerrno>
#include <fcntl.h>
#include <io.h>

#include "safe_files.h"

namespace cdf_files {

std::wstring Wide(const std::string &text) {
    int count = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (count <= 0) {
        return std::wstring();
    }
    std::wstring wide(static_cast<std::size_t>(count), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), count);
    wide.pop_back();
    return wide;
}

std::string Narrow(const wchar_t *wide) {
    int count = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (count <= 0) {
        return std::string();
    }
    std::string text(static_cast<std::size_t>(count), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide, -1, text.data(), count, nullptr, nullptr);
    text.pop_back();
    return text;
}

// The C library's reading of a system error.
int ErrnoOf(unsigned long error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    default:
        return EIO;
    }
}

namespace {

// Attributes that a replaced archive hands on to its successor.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

FileFacts FactsOfHandle(HANDLE handle) {
    FileFacts facts;
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == INVALID_HANDLE_VALUE || GetFileInformationByHandle(handle, &info) == 0) {
        facts.error = ErrnoOf(GetLastError());
        return facts;
    }
    bool disk = GetFileType(handle) == FILE_TYPE_DISK;
    facts.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::kDirectory
                 : disk && (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0
                     ? FileKind::kRegular
                     : FileKind::kOther;
    facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    facts.id = FileId{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
                          info.nFileIndexLow};
    facts.mode = info.dwFileAttributes;
    return facts;
}

// Opens `path` for its facts alone (a folder too), sharing it with anyone.
HANDLE OpenForFacts(const std::wstring &path) {
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::wstring FolderOf(const std::string &target) {
    std::size_t slash = target.find_last_of("\\/:");
    return slash == std::string::npos ? std::wstring() : Wide(target.substr(0, slash + 1));
}

std::wstring FileNameOf(const std::string &target) {
    std::size_t slash = target.find_last_of("\\/:");
    return Wide(slash == std::string::npos ? target : target.substr(slash + 1));
}

bool EndsWithSeparatorText(const std::string &path) {
    return !path.empty() && (path.back() == '\\' || path.back() == '/' || path.back() == ':');
}

} // namespace

bool OpenFolder(const std::string &path, Folder &folder) {
    DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        errno = ErrnoOf(GetLastError());
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        errno = ENOTDIR;
        return false;
    }
    folder.prefix = path;
    if (!EndsWithSeparatorText(folder.prefix)) {
        folder.prefix += '\\';
    }
    return true;
}

void CloseFolder(Folder &folder) { folder.prefix.clear(); }

FileFacts FactsAt(const Folder &folder, const std::string &path) {
    HANDLE file = OpenForFacts(Wide(folder.prefix + path));
    FileFacts facts = FactsOfHandle(file);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    return facts;
}

int OpenInput(const Folder &folder, const std::string &path) {
    HANDLE file = CreateFileW(Wide(folder.prefix + path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        errno = ErrnoOf(GetLastError());
        return -1;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        errno = EMFILE;
    }
    return fd;
}

FileFacts FactsOf(int fd) { return FactsOfHandle(HandleOf(fd)); }

void CloseFile(int fd) { _close(fd); }

// Reads through the handle, at a position of its own where one is given.
// A positioned read of a handle opened for synchronous use still moves the
// file's position, which the C library's stream over the same descriptor
// (the archive's) trusts: it is put back.
long long ReadFrom(int fd, void *data, std::size_t n, const std::uint64_t *offset) {
    HANDLE handle = HandleOf(fd);
    DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    DWORD got = 0;
    OVERLAPPED at = {};
    LARGE_INTEGER kept = {};
    if (offset != nullptr) {
        at.Offset = static_cast<DWORD>(*offset);
        at.OffsetHigh = static_cast<DWORD>(*offset >> 32);
        LARGE_INTEGER none = {};
        SetFilePointerEx(handle, none, &kept, FILE_CURRENT);
    }
    BOOL read = ReadFile(handle, data, want, &got, offset != nullptr ? &at : nullptr);
    DWORD error = read != 0 ? 0 : GetLastError();
    if (offset != nullptr) {
        SetFilePointerEx(handle, kept, nullptr, FILE_BEGIN);
    }
    if (read == 0) {
        if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) {
            return 0;
        }
        errno = ErrnoOf(error);
        return -1;
    }
    return got;
}

bool WriteAll(int fd, const void *data, std::size_t n) {
    const char *bytes = static_cast<const char *>(data);
    HANDLE handle = HandleOf(fd);
    while (n > 0) {
        DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
        DWORD written = 0;
        if (WriteFile(handle, bytes, chunk, &written, nullptr) == 0) {
            DWORD error = GetLastError();
            // A pipe whose reader went away (Wine: not connected, once the
            // reader has read from it).
            errno = error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE ||
                            error == ERROR_PIPE_NOT_CONNECTED
                        ? EPIPE
                        : ErrnoOf(error);
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        bytes += written;
        n -= written;
    }
    return true;
}

// Windows has no copy between two files that a program can drive in parts:
// everything goes through the caller's buffer.
bool CopyInKernel(int, std::uint64_t *, int, std::uint64_t &, bool, bool, bool &output_failed) {
    output_failed = false;
    return true;
}

std::string ReplacedFile(const std::string &path) { return path; }

bool NameIsFree(const std::string &path) {
    if (GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool CreateBeside(const std::string &target, bool, NewFile &file) {
    std::wstring folder = FolderOf(target);
    std::wstring name = FileNameOf(target);
    // The hidden name of NAME: a full stop, the name, ".cdf-", 16 digits.
    std::wstring hidden(1 + name.size() + 5 + 16 + 1, L'\0');
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        if (!cdf_platform_io::HiddenTemporaryName(name.c_str(), attempt, hidden.data(),
                                                  hidden.size())) {
            errno = ENAMETOOLONG;
            return false;
        }
        file.temp = folder + hidden.c_str();
        HANDLE handle = CreateFileW(file.temp.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                                    0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
                continue;
            }
            errno = ErrnoOf(error);
            return false;
        }
        file.fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
        if (file.fd < 0) {
            CloseHandle(handle);
            DeleteFileW(file.temp.c_str());
            errno = EMFILE;
            return false;
        }
        file.attributes = FILE_ATTRIBUTE_ARCHIVE;
        return true;
    }
    errno = EEXIST;
    return false;
}

bool KeepModeOf(NewFile &file, const FileFacts &old) {
    file.attributes = old.mode & kKeptAttributes;
    if (file.attributes == 0) {
        file.attributes = FILE_ATTRIBUTE_NORMAL;
    }
    return true;
}

// Windows gives a new file the owner of the process that makes it.
bool KeepOwnerAndModeOf(NewFile &file, const FileFacts &old) { return KeepModeOf(file, old); }

bool MayReplace(const std::string &, const FileFacts &old) {
    return (old.mode & FILE_ATTRIBUTE_READONLY) == 0;
}

// Windows replaces no file that is open, so the lock cannot be the
// archive's own: it is a hidden file beside it, open to one process at a
// time and gone when that process closes it or ends. While one holds it,
// its name cannot be made again, so two changes never hold it at once.
LockOutcome LockArchive(const std::string &target, bool wait, ChangeLock &lock) {
    std::wstring path = FolderOf(target) + L"." + FileNameOf(target) + L".cdf-lock";
    for (;;) {
        HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            lock.handle = handle;
            return LockOutcome::kHeld;
        }
        DWORD error = GetLastError();
        // Held by another change, or being removed by its last holder.
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) {
            errno = ErrnoOf(error);
            return LockOutcome::kFailed;
        }
        if (error == ERROR_ACCESS_DENIED &&
            GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
            GetLastError() != ERROR_ACCESS_DENIED) {
            // Not a lock being removed: the folder may not be written.
            errno = EACCES;
            return LockOutcome::kFailed;
        }
        if (!wait) {
            return LockOutcome::kBusy;
        }
        Sleep(20);
    }
}

void UnlockArchive(ChangeLock &lock) {
    if (lock.handle != nullptr) {
        CloseHandle(lock.handle);
        lock.handle = nullptr;
    }
}

bool SyncNewFile(NewFile &file) {
    if (FlushFileBuffers(HandleOf(file.fd)) == 0) {
        errno = ErrnoOf(GetLastError());
        return false;
    }
    return true;
}

bool NameNewFile(NewFile &file, const std::string &target, bool replace) {
    HANDLE handle = HandleOf(file.fd);
    bool ok = true;
    DWORD error = 0;
    // The file leaves its hiding before it takes the name: an archive that
    // would stay hidden, or lose the attributes it is to keep, is not named.
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = file.attributes;
    if (SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) == 0) {
        ok = false;
        error = GetLastError();
    }
    if (_close(file.fd) != 0 && ok) {
        ok = false;
        error = ERROR_WRITE_FAULT;
    }
    file.fd = -1;
    if (ok && MoveFileExW(file.temp.c_str(), Wide(target).c_str(),
                          MOVEFILE_WRITE_THROUGH |
                              (replace ? MOVEFILE_REPLACE_EXISTING : 0)) == 0) {
        ok = false;
        error = GetLastError();
    }
    if (!ok) {
        DeleteFileW(file.temp.c_str());
        errno = ErrnoOf(error);
    }
    return ok;
}

void AbandonNewFile(NewFile &file) {
    if (file.fd >= 0) {
        _close(file.fd);
        file.fd = -1;
    }
    DeleteFileW(file.temp.c_str());
}

} // namespace cdf_files
