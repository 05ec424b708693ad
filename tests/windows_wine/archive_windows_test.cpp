// What the archive reader does differently on Windows, run under Wine: names
// that the file system would turn into a device or change are refused;
// entries are reached at any 32-bit offset; an extraction never touches the
// archive, replaces a file only with the whole entry in one step, leaves
// nothing behind when it fails and refuses read-only files and anything but
// a file; names with bytes 0x80-0xFF are read as Windows-1252. The program
// runs with the programs' manifest, so its narrow names are UTF-8.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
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

// An archive in a fresh work folder, which is made the working directory.
struct WorkFolder {
    wincheck::ScratchDir dir;
    std::string archive_path = dir / "A.CDF";
    std::string archive_bytes;
    Stream archive;
    std::uint32_t count = 0;

    explicit WorkFolder(const std::vector<cdftest::File> &files)
        : archive_bytes(PackFiles(files)) {
        Check(cdftest::WriteBytes(archive_path, archive_bytes), "archive written");
        Check(SetCurrentDirectoryA(dir.path().c_str()) != 0, "in the work folder");
        archive.reset(OpenArchive(archive_path.c_str()));
        if (Check(archive != nullptr, "archive opened")) {
            count = ScanDirectory(archive.get(), nullptr, nullptr);
        }
    }
    ~WorkFolder() {
        archive.reset();
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        SetCurrentDirectoryA(temp);
    }

    CdfExtractResult Extract(const char *name, CdfExtractMode mode = kCdfReplaceExisting) {
        CdfEntry entry{};
        if (archive == nullptr || !FindEntry(archive.get(), count, name, entry)) {
            return kCdfBadName;
        }
        return ExtractEntryWithResult(archive.get(), entry, mode);
    }
    std::map<std::string, std::string> Files() const { return wincheck::FilesIn(dir.path()); }
};

// The archive under an entry's name, as the same name, in other case and
// as a hard link: refused, with the archive's bytes and the folder as they
// were.
void TheArchiveIsNeverTouched() {
    wincheck::g_context = "archive under the name";
    WorkFolder work({{"A.CDF", "same name"}, {"a.cdf", "other case"}, {"LINK.CDF", "hard link"}});
    Check(CreateHardLinkA("LINK.CDF", "A.CDF", nullptr) != 0, "hard link made");
    std::map<std::string, std::string> before = work.Files();
    for (const char *name : {"A.CDF", "a.cdf", "LINK.CDF"}) {
        wincheck::g_context = std::string("archive under the name ") + name;
        CheckEq(static_cast<int>(work.Extract(name)), static_cast<int>(kCdfIsArchive), "result");
    }
    wincheck::g_context = "archive under the name";
    CheckEq(work.Files(), before, "files afterwards");
    std::string bytes;
    Check(cdftest::ReadBytes(work.archive_path, bytes) && bytes == work.archive_bytes,
          "the archive's bytes unchanged");
}

// A longer file is replaced by exactly the entry, and keeps its hidden
// attribute; with kCdfKeepExisting it stays; a new name is made either way.
void ReplacementIsWhole() {
    wincheck::g_context = "replacement";
    WorkFolder work({{"OLD.TXT", "new"}, {"NEW.TXT", "fresh"}, {"KEPT.TXT", "not this"}});
    Check(cdftest::WriteBytes("OLD.TXT", "the old, longer content") &&
              SetFileAttributesA("OLD.TXT", FILE_ATTRIBUTE_HIDDEN) != 0 &&
              cdftest::WriteBytes("KEPT.TXT", "kept"),
          "old files written");
    CheckEq(static_cast<int>(work.Extract("OLD.TXT")), static_cast<int>(kCdfExtracted),
            "replacing");
    CheckEq(static_cast<int>(work.Extract("KEPT.TXT", kCdfKeepExisting)),
            static_cast<int>(kCdfExists), "keeping");
    CheckEq(static_cast<int>(work.Extract("NEW.TXT", kCdfKeepExisting)),
            static_cast<int>(kCdfExtracted), "a new name while keeping");
    CheckEq(work.Files(),
            std::map<std::string, std::string>{{"A.CDF", work.archive_bytes},
                                               {"OLD.TXT", "new"},
                                               {"NEW.TXT", "fresh"},
                                               {"KEPT.TXT", "kept"}},
            "files afterwards");
    DWORD attributes = GetFileAttributesA("OLD.TXT");
    Check(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0,
          "the replaced file is still hidden");
    attributes = GetFileAttributesA("NEW.TXT");
    Check(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) == 0,
          "a new file is not hidden");
}

// What is in the working directory besides A.CDF, name to attributes, at
// each step of a copy: a CdfCopyProgress adding to the vector `context`.
void LookBesideTheArchive(std::uint64_t, void *context) {
    auto &seen = *static_cast<std::vector<std::pair<std::string, DWORD>> *>(context);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA("*", &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        std::string name = found.cFileName;
        if (name != "." && name != ".." && name != "A.CDF") {
            seen.emplace_back(name, found.dwFileAttributes);
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

// While an entry is written, the file beside its name is hidden, under the
// one form of our hidden names: "." NAME ".cdf-" and 16 lower-case
// hexadecimal digits, with the name as Windows shows it.
void TheEntryIsWrittenUnderTheOneHiddenName() {
    wincheck::g_context = "hidden name";
    WorkFolder work({{"CAF\xC9.TXT", std::string(200000, 'c')}});
    CdfEntry entry{};
    Check(work.archive != nullptr &&
              FindEntry(work.archive.get(), work.count, "CAF\xC9.TXT", entry),
          "entry found");
    std::vector<std::pair<std::string, DWORD>> seen;
    CheckEq(static_cast<int>(ExtractEntryWithProgress(work.archive.get(), entry,
                                                      kCdfReplaceExisting,
                                                      LookBesideTheArchive, &seen)),
            static_cast<int>(kCdfExtracted), "extracted");
    Check(!seen.empty(), "the copy was seen");
    const std::string prefix = ".CAF\xC3\x89.TXT.cdf-"; // CAFÉ.TXT in UTF-8
    for (const auto &[name, attributes] : seen) {
        bool form = name.size() == prefix.size() + 16 &&
                    name.compare(0, prefix.size(), prefix) == 0 &&
                    name.find_first_not_of("0123456789abcdef", prefix.size()) ==
                        std::string::npos;
        Check(form, ("the one form: " + name).c_str());
        Check((attributes & FILE_ATTRIBUTE_HIDDEN) != 0, ("hidden: " + name).c_str());
    }
    CheckEq(work.Files(),
            std::map<std::string, std::string>{{"A.CDF", work.archive_bytes},
                                               {"CAF\xC3\x89.TXT", std::string(200000, 'c')}},
            "files afterwards");
}

// A read-only file, a folder and a file that another program holds open
// without sharing: refused, all unchanged, no temporary file left behind.
void RefusalsLeaveEverythingAsItWas() {
    wincheck::g_context = "refusals";
    WorkFolder work({{"RO.TXT", "new"}, {"DIR", "new"}, {"HELD.TXT", "new"}});
    Check(cdftest::WriteBytes("RO.TXT", "read-only") &&
              SetFileAttributesA("RO.TXT", FILE_ATTRIBUTE_READONLY) != 0 &&
              CreateDirectoryA("DIR", nullptr) != 0 && cdftest::WriteBytes("HELD.TXT", "held"),
          "files written");
    CheckEq(static_cast<int>(work.Extract("RO.TXT")), static_cast<int>(kCdfNotWritable),
            "read-only file");
    CheckEq(static_cast<int>(work.Extract("DIR")), static_cast<int>(kCdfNotRegular), "folder");
    // The rename onto the held file fails only once the entry is written:
    // the temporary file must go, the held file keep its bytes.
    HANDLE held = CreateFileA("HELD.TXT", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    Check(held != INVALID_HANDLE_VALUE, "file held");
    CdfExtractResult result = work.Extract("HELD.TXT");
    CloseHandle(held);
    Check(result != kCdfExtracted, "a held file is not replaced");
    CheckEq(work.Files(),
            std::map<std::string, std::string>{{"A.CDF", work.archive_bytes},
                                               {"RO.TXT", "read-only"},
                                               {"DIR", wincheck::kNotRegular},
                                               {"HELD.TXT", "held"}},
            "files afterwards");
    SetFileAttributesA("RO.TXT", FILE_ATTRIBUTE_NORMAL);
}

// A pipe cannot be sought, so it is no archive; it is refused at once.
void APipeIsNoArchive() {
    wincheck::g_context = "pipe";
    std::string name = "\\\\.\\pipe\\cdftest-" + std::to_string(GetCurrentProcessId());
    HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1,
                                   4096, 4096, 0, nullptr);
    if (!Check(pipe != INVALID_HANDLE_VALUE, "pipe made")) {
        return;
    }
    std::FILE *archive = OpenArchive(name.c_str());
    Check(archive == nullptr, "refused");
    if (archive != nullptr) {
        std::fclose(archive);
    }
    CloseHandle(pipe);
}

// Bytes 0x80-0xFF of a stored name are read as Windows-1252: 0xE9 is "é",
// 0x80 the euro sign; the file gets that name, written in UTF-8 by the
// narrow functions of this program. Plain ASCII names stay as they are.
void NamesReadAsWindows1252() {
    wincheck::g_context = "Windows-1252 names";
    WorkFolder work({{"caf\xE9.txt", "coffee"}, {"PRICE\x80.TXT", "euro"}, {"PLAIN.TXT", "plain"}});
    for (std::uint32_t index = 0; index < work.count; ++index) {
        CdfEntry entry{};
        ReadEntry(work.archive.get(), index, entry);
        Check(ExtractEntry(work.archive.get(), entry), "extracted");
    }
    CheckEq(work.Files(),
            std::map<std::string, std::string>{{"A.CDF", work.archive_bytes},
                                               {"caf\xC3\xA9.txt", "coffee"},
                                               {"PRICE\xE2\x82\xAC.TXT", "euro"},
                                               {"PLAIN.TXT", "plain"}},
            "files afterwards");
    CheckEq(GetACP(), 65001u, "the ANSI code page of the manifest");
}

} // namespace

int main() {
    NamesThatWindowsWouldNotKeep();
    ExtractionCreatesNothingForThem();
    OffsetsUpToFourGiB();
    TheArchiveIsNeverTouched();
    ReplacementIsWhole();
    TheEntryIsWrittenUnderTheOneHiddenName();
    RefusalsLeaveEverythingAsItWas();
    APipeIsNoArchive();
    NamesReadAsWindows1252();
    return wincheck::Finish("archive_windows_test");
}
