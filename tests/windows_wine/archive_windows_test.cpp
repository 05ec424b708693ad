// What the archive reader does differently on Windows, run under Wine: names
// that the file system would turn into a device or change are refused, and
// entries are reached at any 32-bit offset.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cdf_archive.h"
#include "cdf_builder.h"
#include "win_check.h"
#include "win_files.h"

using cdftest::BuildArchive;
using cdftest::PackFiles;
using wincheck::Check;
using wincheck::CheckEq;

namespace {

struct StreamCloser {
    void operator()(std::FILE *stream) const { std::fclose(stream); }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

void NamesThatWindowsWouldNotKeep() {
    // Device names in any case, with or without an extension, also with
    // spaces before the extension; and names that lose a trailing full stop
    // or space.
    const char *const refused[] = {
        "CON",      "con",        "Con.txt",  "nul.tar.gz", "PRN",
        "aux.c",    "NUL .txt",   "com1 .log", "COM1",      "com9.LOG",
        "LPT1",     "lpt9.x",   "COM0",     "lpt0.txt",     "CONIN$",   "conout$.txt", "COM\xB9",
        "lpt\xB3.txt", "a.",      "a ",       "name.txt.",  "x. ",
        "",         ".",          "...",      "a:b",        "a\\b",
        "a/b"};
    const char *const accepted[] = {
        "CONSOLE", "CON1",   "COM00", "COM10",     "LPT",   "NULL.txt",
        "a.b",     ".cdf",   "COMA",  "AUXILIARY", "CON_",  "xCON",
        "nul,txt", "CONIN",  "COM\xB4", "a.b c",   "README.TXT"};
    for (const char *name : refused) {
        wincheck::g_context = wincheck::Quoted(name);
        Check(!IsPlainFileName(name), "refused");
    }
    for (const char *name : accepted) {
        wincheck::g_context = wincheck::Quoted(name);
        Check(IsPlainFileName(name), "accepted");
    }
    wincheck::g_context.clear();
}

// Without the refusal, each of these would write a device (NUL swallows the
// data and reports success) or a file of another name.
void ExtractionCreatesNothingForThem() {
    wincheck::ScratchDir dir;
    std::string bytes = PackFiles({{"NUL", "n"}, {"nul .txt", "s"},
                                   {"Con.txt", "c"}, {"a.", "d"}, {"a ", "e"},
                                   {"CONSOLE.TXT", "ok"}});
    std::string path = dir / "A.CDF";
    std::string work = dir / "work";
    Check(cdftest::WriteBytes(path, bytes) && CreateDirectoryA(work.c_str(), nullptr),
          "archive written");
    Check(SetCurrentDirectoryA(work.c_str()) != 0, "in the work folder");
    Stream archive(OpenArchive(path.c_str()));
    if (!Check(archive != nullptr, "archive opened")) {
        return;
    }
    std::uint32_t count = ScanDirectory(archive.get(), nullptr, nullptr);
    CheckEq(count, 6u, "entry count");
    for (std::uint32_t index = 0; index + 1 < count; ++index) {
        CdfEntry entry{};
        ReadEntry(archive.get(), index, entry);
        wincheck::g_context = wincheck::Quoted(entry.name);
        Check(!ExtractEntry(archive.get(), entry), "extraction refused");
    }
    wincheck::g_context.clear();
    CdfEntry plain{};
    ReadEntry(archive.get(), 5, plain);
    Check(ExtractEntry(archive.get(), plain), "a plain name is extracted");
    archive.reset();
    SetCurrentDirectoryA(dir.path().c_str());
    CheckEq(wincheck::FilesIn(work), std::map<std::string, std::string>{{"CONSOLE.TXT", "ok"}},
            "files in the work folder");
}

// Writes `data` at `offset` of an open file; the gap before it stays a hole.
bool WriteAt(std::FILE *file, std::uint64_t offset, const std::string &data) {
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0 &&
           std::fwrite(data.data(), 1, data.size(), file) == data.size();
}

// A sparse archive of 4 GiB - 1 bytes: positions past 2 GiB do not fit the
// C library's `long`, and the last entry ends at the last 32-bit offset.
void OffsetsUpToFourGiB() {
    wincheck::ScratchDir dir;
    const std::uint32_t kLow = 0x80000000;  // just past the largest long
    const std::uint32_t kTop = 0xFFFFFFF0;  // data ends at 2^32 - 1
    const std::string kTopData = "fifteen bytes!!";
    std::string head = BuildArchive({{"LOW", kLow, 4, ""},
                                     {"TOP", kTop, 15, ""},
                                     {"PAST", kTop, 16, ""}});
    std::string path = dir / "BIG.CDF";
    {
        Stream file(std::fopen(path.c_str(), "wb"));
        if (!Check(file != nullptr, "archive created")) {
            return;
        }
        Check(WriteAt(file.get(), 0, head) && WriteAt(file.get(), kLow, "low!") &&
                  WriteAt(file.get(), kTop, kTopData),
              "archive written");
        Check(std::fclose(file.release()) == 0, "archive closed");
    }
    std::string work = dir / "work";
    Check(CreateDirectoryA(work.c_str(), nullptr) && SetCurrentDirectoryA(work.c_str()),
          "in the work folder");
    Stream archive(OpenArchive(path.c_str()));
    if (!Check(archive != nullptr, "archive opened")) {
        return;
    }
    std::uint32_t count = ScanDirectory(archive.get(), nullptr, nullptr);
    CheckEq(count, 3u, "entry count");
    CdfEntry entry{};
    Check(FindEntry(archive.get(), count, "top", entry), "TOP found");
    CheckEq(entry.offset, kTop, "offset of TOP");
    Check(ExtractEntry(archive.get(), entry), "TOP extracted");
    Check(FindEntry(archive.get(), count, "low", entry), "LOW found");
    Check(ExtractEntry(archive.get(), entry), "LOW extracted");
    // One byte past the end of the archive: refused, nothing written.
    Check(FindEntry(archive.get(), count, "past", entry), "PAST found");
    Check(!ExtractEntry(archive.get(), entry), "PAST refused");
    archive.reset();
    SetCurrentDirectoryA(dir.path().c_str());
    CheckEq(wincheck::FilesIn(work),
            std::map<std::string, std::string>{{"LOW", "low!"}, {"TOP", kTopData}},
            "extracted files");
}

} // namespace

int main() {
    NamesThatWindowsWouldNotKeep();
    ExtractionCreatesNothingForThem();
    OffsetsUpToFourGiB();
    return wincheck::Finish("archive_windows_test");
}
