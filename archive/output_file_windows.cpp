// Archive streams and output files on Windows.
#include "output_file.h"

#include <cstring>
#include <new>
#include <sys/stat.h>
#include <sys/types.h>

namespace cdf_platform_io {

namespace {

unsigned char Upper(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 0x20) : c;
}

// Names that Windows maps onto a device in every folder, whatever their
// extension: the part before the first full stop, less trailing spaces, in
// any case. COM and LPT take a digit from 1 to 9 or a superscript 1, 2 or 3
// (0xB9, 0xB2, 0xB3 in the ANSI code page).
bool IsDeviceName(const char *name) {
    static const char *const kDevices[] = {"CON", "PRN",    "AUX",
                                           "NUL", "CONIN$", "CONOUT$"};
    std::size_t stem = std::strcspn(name, ".");
    while (stem > 0 && name[stem - 1] == ' ') {
        --stem;
    }
    char upper[8] = {};
    if (stem >= sizeof upper) {
        return false;
    }
    for (std::size_t i = 0; i < stem; ++i) {
        upper[i] = static_cast<char>(Upper(static_cast<unsigned char>(name[i])));
    }
    for (const char *device : kDevices) {
        if (std::strcmp(upper, device) == 0) {
            return true;
        }
    }
    if (stem != 4 || (std::memcmp(upper, "COM", 3) != 0 &&
                      std::memcmp(upper, "LPT", 3) != 0)) {
        return false;
    }
    unsigned char digit = static_cast<unsigned char>(upper[3]);
    return (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 ||
           digit == 0xB3;
}

} // namespace

struct OutputFile {
    std::FILE *stream;
    const char *name;
};

std::FILE *OpenArchiveStream(const char *path) {
    std::FILE *archive = std::fopen(path, "rb");
    if (archive == nullptr) {
        return nullptr;
    }
    struct _stat64 info;
    if (_fstat64(_fileno(archive), &info) == 0 &&
        (info.st_mode & _S_IFMT) == _S_IFDIR) {
        std::fclose(archive);
        return nullptr;
    }
    return archive;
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
    struct _stat64 info;
    if (_fstat64(_fileno(stream), &info) != 0 ||
        (info.st_mode & _S_IFMT) != _S_IFREG) {
        return false;
    }
    length = static_cast<std::uint64_t>(info.st_size);
    return true;
}

// Windows drops a trailing full stop or space from a file name, and maps
// device names onto devices; neither would give a file of this name.
bool IsReservedName(const char *name) {
    char last = name[std::strlen(name) - 1];
    return last == '.' || last == ' ' || IsDeviceName(name);
}

OutputFile *CreateOutput(std::FILE *, const char *name, CdfExtractMode,
                         CdfExtractResult &result) {
    std::FILE *stream = std::fopen(name, "wb");
    if (stream == nullptr) {
        result = kCdfCreateFailed;
        return nullptr;
    }
    OutputFile *out = new (std::nothrow) OutputFile{stream, name};
    if (out == nullptr) {
        std::fclose(stream);
        std::remove(name);
        result = kCdfCreateFailed;
    }
    return out;
}

bool WriteOutput(OutputFile *out, const unsigned char *data, std::size_t n) {
    return std::fwrite(data, 1, n, out->stream) == n;
}

bool CopyDirect(std::FILE *, std::uint32_t, std::uint32_t, OutputFile *,
                bool &handled) {
    handled = false;
    return false;
}

CdfExtractResult FinishOutput(OutputFile *out, bool complete) {
    bool closed = std::fclose(out->stream) == 0;
    const char *name = out->name;
    delete out;
    if (!complete || !closed) {
        // A partial file would pass for the entry: take it away.
        std::remove(name);
        return kCdfWriteFailed;
    }
    return kCdfExtracted;
}

} // namespace cdf_platform_io
