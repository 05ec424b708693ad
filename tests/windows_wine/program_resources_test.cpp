// The resources that make VARNO.EXE and VARNOW.EXE Windows programs, read
// back from the built images the way Windows reads them: the application
// manifest, the icon in every size from 16 to 256 pixels, and the version
// resource with the version of the project.
//
//   program_resources_test MANIFEST VERSION PROGRAM.EXE...
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cdf_builder.h"
#include "win_check.h"

using wincheck::Check;
using wincheck::CheckEq;

namespace {

// The bytes of resource `id` of `type`, or "" when there is none.
std::string Resource(HMODULE module, LPCWSTR type, WORD id) {
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), type);
    // A missing resource leaves `found` null, so LoadResource is skipped and the caller gets an
    // empty string.
    HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
    if (loaded == nullptr) {
        return "";
    }
    // The bytes are copied with their explicit size, so zero bytes inside an image survive and the
    // string stays valid after main calls FreeLibrary.
    return std::string(static_cast<const char *>(LockResource(loaded)),
                       SizeofResource(module, found));
}

#pragma pack(push, 2)
// One entry of the icon group as stored in the resource. Packing to 2 bytes keeps it at 14 bytes;
// default alignment would pad it to 16, and both the size check and the offsets in CheckIcon would
// go wrong.
struct GroupIconEntry {
    BYTE width; // 0 stands for 256
    BYTE height;
    BYTE colours;
    BYTE reserved;
    WORD planes;
    WORD bits;
    DWORD bytes;
    // Resource id of the image itself, which CheckIcon looks up as RT_ICON.
    WORD id;
};
#pragma pack(pop)

void CheckIcon(HMODULE module) {
    std::string group = Resource(module, MAKEINTRESOURCEW(14), 1); // RT_GROUP_ICON
    // The group starts with a header of three WORDs, 6 bytes, and the entry count is the last of
    // them, at offset 4.
    if (!Check(group.size() >= 6, "icon group 1")) {
        return;
    }
    WORD count = 0;
    std::memcpy(&count, group.data() + 4, sizeof count);
    // The size must match exactly, which keeps the copies below inside the string: 8 icons need 6
    // + 8 * 14 = 118 bytes.
    if (!Check(group.size() == 6 + count * sizeof(GroupIconEntry), "icon group size")) {
        return;
    }
    std::vector<int> sizes;
    for (WORD i = 0; i < count; ++i) {
        GroupIconEntry entry;
        std::memcpy(&entry, group.data() + 6 + i * sizeof entry, sizeof entry);
        int size = entry.width == 0 ? 256 : entry.width;
        sizes.push_back(size);
        CheckEq(static_cast<int>(entry.bits), 32, "bits per pixel");
        std::string image = Resource(module, MAKEINTRESOURCEW(3), entry.id); // RT_ICON
        CheckEq(image.size(), static_cast<std::size_t>(entry.bytes), "icon image size");
        CheckEq(image.substr(0, 8), std::string("\x89PNG\r\n\x1A\n"), "image as PNG");
    }
    // Vectors compare in order, so the icons must be stored from smallest to largest, with no size
    // missing or repeated.
    CheckEq(sizes, std::vector<int>{16, 20, 24, 32, 40, 48, 64, 256}, "icon sizes");
}

// Looks up one string in the table for language 0409 (US English) and code page 04B0 (Unicode),
// and returns it as UTF-8, or "" when that table or name is absent.
std::string VersionString(const std::vector<char> &info, const wchar_t *name) {
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    wchar_t *value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void **>(&value), &length) ||
        value == nullptr) {
        return "";
    }
    char narrow[256] = {};
    WideCharToMultiByte(CP_UTF8, 0, value, -1, narrow, sizeof narrow, nullptr, nullptr);
    return narrow;
}

void CheckVersion(const std::string &path, const std::string &version) {
    std::wstring wide(path.begin(), path.end());
    DWORD size = GetFileVersionInfoSizeW(wide.c_str(), nullptr);
    std::vector<char> info(size);
    if (!Check(size > 0 && GetFileVersionInfoW(wide.c_str(), 0, size, info.data()),
               "version resource")) {
        return;
    }
    // VerQueryValueW points this into `info`, so the buffer must outlive its use.
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    if (Check(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &length) &&
                  fixed != nullptr,
              "fixed version")) {
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, "%lu.%lu.%lu.%lu",
                      static_cast<unsigned long>(HIWORD(fixed->dwFileVersionMS)),
                      static_cast<unsigned long>(LOWORD(fixed->dwFileVersionMS)),
                      static_cast<unsigned long>(HIWORD(fixed->dwFileVersionLS)),
                      static_cast<unsigned long>(LOWORD(fixed->dwFileVersionLS)));
        CheckEq(std::string(numbers), version + ".0", "file version numbers");
        CheckEq(fixed->dwFileType, static_cast<DWORD>(VFT_APP), "file type");
    }
    CheckEq(VersionString(info, L"FileVersion"), version, "FileVersion");
    CheckEq(VersionString(info, L"ProductVersion"), version, "ProductVersion");
    CheckEq(VersionString(info, L"ProductName"), "varno", "ProductName");
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so a bare file name is
    // kept whole.
    std::string file = path.substr(path.find_last_of("/\\") + 1);
    CheckEq(VersionString(info, L"OriginalFilename"), file, "OriginalFilename");
    Check(!VersionString(info, L"FileDescription").empty(), "a description");
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: program_resources_test MANIFEST VERSION PROGRAM.EXE...\n");
        return 2;
    }
    std::string manifest;
    if (!cdftest::ReadBytes(argv[1], manifest)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    for (int arg = 3; arg < argc; ++arg) {
        wincheck::g_context = argv[arg];
        // Loaded as data, the program is mapped without running any of its code or resolving its
        // imports.
        HMODULE module = LoadLibraryExA(argv[arg], nullptr,
                                        LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        if (!Check(module != nullptr, "image loaded as data")) {
            continue;
        }
        // The embedded manifest must equal the manifest file byte for byte, line endings included.
        CheckEq(Resource(module, MAKEINTRESOURCEW(24), 1), manifest, "manifest"); // RT_MANIFEST
        CheckIcon(module);
        FreeLibrary(module);
        // This works from the path and not the module, so it can follow FreeLibrary.
        CheckVersion(argv[arg], argv[2]);
    }
    wincheck::g_context.clear();
    return wincheck::Finish("program_resources_test");
}
