// Archive streams and output files on Windows.
//
// An entry's bytes go into a new hidden file of the working directory, made
// for this one call under the hidden name of the entry's name
// (HiddenTemporaryName of safe_files.h); only when that file holds the
// whole entry and is closed does it take the entry's name, in one rename
// (MoveFileEx). So the name holds either what it held before or the whole
// entry, never part of it; after a failure the temporary file is removed
// and nothing else is touched. Before anything is made, the name is looked
// at: the archive's own file (same volume and file index), anything but a
// regular file, and a read-only file are refused.
//
// File names go to the wide functions: a stored name is read as
// Windows-1252 (windows_names.h), whatever the process's code page.
#include "platform_io.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <io.h>
#include <new>

#include "new_files.h"
#include "safe_files.h"
#include "windows_names.h"

namespace cdf_platform_io {

namespace {

// Room for a stored name in UTF-16, and for the temporary file's name: a
// full stop, the name, ".cdf-" and 16 digits.
constexpr int kWideNameSize = static_cast<int>(kCdfNameSize) + 1;
constexpr int kTempNameSize = kWideNameSize + 1 + 5 + 16;

// Attributes that a replaced file hands on to its successor.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Leaves the system's reason for the last failure in errno, in the C
// library's terms (the library's one table, cdf_files::ErrnoOf), for the
// caller's message (cdf_archive.h).
void SetErrnoFromLastError() {
    errno = cdf_files::ErrnoOf(GetLastError());
}

HANDLE HandleOf(std::FILE *stream) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// What stands under the name now. kCdfExtracted with `exists` false when
// nothing does, or with `exists` true and the attributes to keep when a
// regular file that may be replaced does; otherwise the refusal.
CdfExtractResult LookAtName(std::FILE *archive, const wchar_t *name, bool &exists,
                            DWORD &attributes) {
    exists = false;
    DWORD seen = GetFileAttributesW(name);
    if (seen == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? kCdfExtracted
                   : kCdfCreateFailed;
    }
    // A directory, a link or a device is refused before it is ever opened.
    if ((seen & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                 FILE_ATTRIBUTE_DEVICE)) != 0) {
        return kCdfNotRegular;
    }
    // Opened for its attributes alone, which reads and changes nothing and
    // conflicts with no other user of the file.
    HANDLE file = CreateFileW(name, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return kCdfCreateFailed;
    }
    BY_HANDLE_FILE_INFORMATION target;
    BY_HANDLE_FILE_INFORMATION source;
    bool known = GetFileType(file) == FILE_TYPE_DISK &&
                 GetFileInformationByHandle(file, &target) != 0;
    CloseHandle(file);
    if (!known || (target.dwFileAttributes &
                   (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return kCdfNotRegular;
    }
    if (archive != nullptr && GetFileInformationByHandle(HandleOf(archive), &source) == 0) {
        return kCdfCreateFailed;
    }
    if (archive != nullptr && SameFile(source, target)) {
        return kCdfIsArchive;
    }
    if ((target.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return kCdfNotWritable;
    }
    exists = true;
    attributes = target.dwFileAttributes & kKeptAttributes;
    return kCdfExtracted;
}

// Makes a hidden file of a name not yet in use in the working directory,
// beside `name`, and leaves its name in `temp`.
HANDLE CreateTemporary(const wchar_t *name, wchar_t (&temp)[kTempNameSize]) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        if (!HiddenTemporaryName(name, attempt, temp, kTempNameSize)) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return INVALID_HANDLE_VALUE;
        }
        HANDLE file = CreateFileW(temp, GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (file != INVALID_HANDLE_VALUE ||
            (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)) {
            return file;
        }
    }
    return INVALID_HANDLE_VALUE;
}

} // namespace

struct OutputFile {
    HANDLE file;                 // the temporary file, open for writing
    wchar_t temp[kTempNameSize]; // its name
    wchar_t name[kWideNameSize]; // the entry's name
    DWORD attributes;            // what the file takes once it has the name
    CdfExtractMode mode;
};

// Archives are read with the C library, which takes the path in the ANSI
// code page (UTF-8 under the programs' manifest). Only a file on a disk can
// be sought: a pipe or a console is no archive.
namespace {

// `archive` when it is a file on a disk, else null after closing it (errno
// EISDIR for a folder, ESPIPE for a pipe or a console).
std::FILE *KeepIfFile(std::FILE *archive) {
    if (archive == nullptr) {
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE handle = HandleOf(archive);
    if (GetFileType(handle) != FILE_TYPE_DISK ||
        GetFileInformationByHandle(handle, &info) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        bool folder = GetFileType(handle) == FILE_TYPE_DISK;
        std::fclose(archive);
        errno = folder ? EISDIR : ESPIPE;
        return nullptr;
    }
    return archive;
}

} // namespace

std::FILE *OpenArchiveStream(const char *path) {
    return KeepIfFile(std::fopen(path, "rb"));
}

std::FILE *OpenArchiveDescriptor(int fd) {
    int copy = _dup(fd);
    if (copy < 0) {
        return nullptr;
    }
    std::FILE *archive = _fdopen(copy, "rb");
    if (archive == nullptr) {
        _close(copy);
        return nullptr;
    }
    return KeepIfFile(archive);
}

// ReadFile at a position of its own (OVERLAPPED) on a handle opened for
// synchronous use reads there without a seek that other threads could see
// in between; it does move the handle's file pointer, which ReadAt puts
// back. (The stream's position is told from that pointer, less what its
// buffer holds: moved, it could match a position that SeekTo is asked for
// and keep a buffer of other bytes.)
long long ReadAtMoving(HANDLE handle, void *data, std::size_t n, std::uint64_t position) {
    auto *bytes = static_cast<unsigned char *>(data);
    std::size_t done = 0;
    while (done < n) {
        DWORD chunk = n - done > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n - done);
        OVERLAPPED at = {};
        std::uint64_t from = position + done;
        at.Offset = static_cast<DWORD>(from);
        at.OffsetHigh = static_cast<DWORD>(from >> 32);
        DWORD got = 0;
        if (ReadFile(handle, bytes + done, chunk, &got, &at) == 0) {
            if (GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            SetErrnoFromLastError();
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return static_cast<long long>(done);
}

long long ReadAt(std::FILE *archive, void *data, std::size_t n, std::uint64_t position) {
    HANDLE handle = HandleOf(archive);
    // Where many threads read at once (the C interface), the pointer they
    // put back is no one's; only a stream's own reads use it, on one thread.
    LARGE_INTEGER zero = {};
    LARGE_INTEGER was = {};
    bool keep = SetFilePointerEx(handle, zero, &was, FILE_CURRENT) != 0;
    long long result = ReadAtMoving(handle, data, n, position);
    if (keep) {
        DWORD error = GetLastError();
        SetFilePointerEx(handle, was, nullptr, FILE_BEGIN);
        SetLastError(error);
    }
    return result;
}

// See the POSIX version: a stream already at the position keeps its buffer,
// and a failed seek rewinds the stream.
bool SeekTo(std::FILE *stream, std::uint64_t position) {
    if (_ftelli64(stream) == static_cast<__int64>(position)) {
        return true;
    }
    if (_fseeki64(stream, static_cast<__int64>(position), SEEK_SET) == 0) {
        return true;
    }
    std::rewind(stream);
    return false;
}

bool RegularFileLength(std::FILE *stream, std::uint64_t &length) {
    HANDLE handle = HandleOf(stream);
    LARGE_INTEGER size;
    if (GetFileType(handle) != FILE_TYPE_DISK || GetFileSizeEx(handle, &size) == 0) {
        return false;
    }
    length = static_cast<std::uint64_t>(size.QuadPart);
    return true;
}

// The archive's identity is compared by its handle's information where a
// name is looked at (LookAtName), so only its kind and length are kept.
bool LookAtArchive(std::FILE *stream, CdfArchiveFile &file) {
    file.looked = true;
    file.identified = false;
    file.regular = RegularFileLength(stream, file.length);
    if (!file.regular) {
        file.length = 0;
    }
    return true;
}

OutputFile *CreateOutput(std::FILE *archive, CdfArchiveFile *, const char *folder,
                         const char *name, std::uint32_t, CdfExtractMode mode,
                         CdfExtractResult &result) {
    if (folder[0] != '\0') {
        // Output files go into the working directory only here.
        errno = ENOSYS;
        result = kCdfCreateFailed;
        return nullptr;
    }
    wchar_t wide[kWideNameSize];
    if (!StoredNameToWide(name, wide, kWideNameSize)) {
        result = kCdfBadName;
        return nullptr;
    }
    bool exists = false;
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
    result = LookAtName(archive, wide, exists, attributes);
    if (result == kCdfExtracted && exists && mode == kCdfKeepExisting) {
        result = kCdfExists;
    }
    if (result != kCdfExtracted) {
        return nullptr;
    }
    OutputFile *out = new (std::nothrow) OutputFile{};
    if (out == nullptr) {
        result = kCdfCreateFailed;
        return nullptr;
    }
    out->file = CreateTemporary(wide, out->temp);
    if (out->file == INVALID_HANDLE_VALUE) {
        SetErrnoFromLastError();
        delete out;
        result = kCdfCreateFailed;
        return nullptr;
    }
    std::memcpy(out->name, wide, sizeof wide);
    out->attributes = exists ? attributes : FILE_ATTRIBUTE_ARCHIVE;
    out->mode = mode;
    return out;
}

bool WriteOutput(OutputFile *out, const unsigned char *data, std::size_t n) {
    while (n > 0) {
        DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
        DWORD written = 0;
        if (WriteFile(out->file, data, chunk, &written, nullptr) == 0 || written == 0) {
            SetErrnoFromLastError();
            return false;
        }
        data += written;
        n -= written;
    }
    return true;
}

CopyResult CopyDirect(std::FILE *, std::uint32_t, std::uint32_t, OutputFile *, CopyStep,
                      void *) {
    return kCopyUnsupported;
}

CdfExtractResult CommitOutput(OutputFile *out) {
    // The file leaves its hiding before it takes the name, with the
    // attributes of the file it replaces.
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = out->attributes;
    SetFileInformationByHandle(out->file, FileBasicInfo, &basic, sizeof basic);
    CdfExtractResult result = kCdfExtracted;
    if (CloseHandle(out->file) == 0) {
        result = kCdfWriteFailed;
    }
    if (result == kCdfExtracted) {
        DWORD flags = out->mode == kCdfReplaceExisting ? MOVEFILE_REPLACE_EXISTING : 0;
        if (MoveFileExW(out->temp, out->name, flags) == 0) {
            DWORD error = GetLastError();
            SetErrnoFromLastError();
            result = (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
                         ? kCdfExists
                     : error == ERROR_ACCESS_DENIED ? kCdfNotWritable
                                                    : kCdfCreateFailed;
        }
    }
    if (result != kCdfExtracted) {
        // Only the temporary file of this call goes; the name keeps what it
        // held.
        int reason = errno;
        DeleteFileW(out->temp);
        errno = reason;
    }
    delete out;
    return result;
}

void AbandonOutput(OutputFile *out) {
    CloseHandle(out->file);
    DeleteFileW(out->temp);
    delete out;
}

} // namespace cdf_platform_io
