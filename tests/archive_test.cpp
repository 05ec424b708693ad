// The archive reader: directory scan, record reads, lookups by name and
// extraction into files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cdf_archive.h"
#include "check_analysis.h"
#include "new_archive.h"
#include "cdf_builder.h"
#include "files.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using cdftest::BuildArchive;
using cdftest::File;
using cdftest::PackFiles;
using cdftest::Record;

namespace {

using cdftest::Stream;

// Runs each test in a fresh working directory, with the archive beside the
// directory rather than in it, so the files an extraction leaves are the
// whole content of the working directory.
class ArchiveTest : public ::testing::Test {
protected:
    // Relative names in a test, and the names that extraction writes, resolve inside `work`, so
    // the working directory must change before either is used. The old one is kept because the
    // setting belongs to the whole process.
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::create_directory(dir_.path() / "work");
        fs::current_path(dir_.path() / "work");
    }
    // Runs before `dir_` is destroyed, so the process has left the temporary directory by the time
    // it is removed.
    void TearDown() override { fs::current_path(old_cwd_); }

    // Writes every archive to the same path, so a test that opens several in turn should let go of
    // one stream before asking for the next. The checks are EXPECT and not ASSERT because ASSERT
    // needs a function returning void; after a failed open the caller gets a null stream.
    Stream Open(const std::string &bytes) {
        std::string path = (dir_.path() / "archive.cdf").string();
        EXPECT_TRUE(cdftest::WriteBytes(path, bytes));
        Stream archive(OpenArchive(path.c_str()));
        EXPECT_NE(archive, nullptr);
        return archive;
    }

    std::map<std::string, std::string> Extracted() const {
        return cdftest::FilesIn(dir_.path() / "work");
    }

    cdftest::TempDir dir_;
    fs::path old_cwd_;
};

// What one scan delivered, in directory order: index i of both vectors belongs to the same record.
struct Visited {
    std::vector<std::string> names;
    std::vector<std::string> tails;
};

// The visitor passed to ScanDirectory; `context` must point to a Visited. The name is taken up to
// its zero byte, while the tail is copied by length, since its padding zeros are part of what is
// compared.
void Collect(const CdfEntry &entry, void *context) {
    auto *visited = static_cast<Visited *>(context);
    visited->names.emplace_back(entry.name);
    visited->tails.emplace_back(reinterpret_cast<const char *>(entry.tail),
                                kCdfTailSize);
}

Record Rec(const std::string &name, std::uint32_t offset,
           std::uint32_t size = 0) {
    return {name, offset, size, ""};
}

// Far beyond any record position, so only the names end these directories.
constexpr std::uint32_t kFar = 0x10000000;

struct ScanCase {
    const char *label;
    std::string archive;
    std::vector<std::string> names; // the entries the scan must find
};

// Records start at 8, 42, 76 and 110, and the scan stops at the first position not below the
// smallest offset seen so far. With A, B and C packed, the data starts at 8 + 3 * 34 = 110, so the
// scan ends there although an 'x' could begin a name. With offsets 1000, 1000 and 50, C at 76
// still counts, and D at 110 does not. The file cut at 8 + 34 + 21 keeps record 1's name, offset
// and size but not its tail, so only A is found.
std::vector<ScanCase> ScanCases() {
    std::vector<ScanCase> cases = {
        {"empty file", "", {}},
        {"preamble only", "CDFARCH\x1A", {}},
        {"name starting with a zero byte",
         BuildArchive({Rec(std::string("\0AB", 3), kFar), Rec("B", kFar)}), {}},
        {"data right behind the directory (position equals min)",
         // The data begins with a letter and holds a whole record's worth.
         PackFiles({{"A", std::string(40, 'x')}, {"B", "yy"}, {"C", "zzz"}}),
         {"A", "B", "C"}},
        {"offset 0 on record 0 ends at record 1",
         BuildArchive({Rec("A", 0), Rec("B", kFar), Rec("C", kFar)}), {"A"}},
        {"offset below its own position ends at the next record",
         BuildArchive({Rec("A", 1000), Rec("B", 1000), Rec("C", 50),
                       Rec("D", kFar)}),
         {"A", "B", "C"}},
        {"directory up to the end of the file",
         BuildArchive({Rec("A", kFar), Rec("B", kFar)}), {"A", "B"}},
        {"file ends inside record 0",
         BuildArchive({Rec("A", kFar)}).substr(0, 8 + 33), {}},
        {"file ends inside record 1",
         BuildArchive({Rec("A", kFar), Rec("B", kFar)}).substr(0, 8 + 34 + 21),
         {"A"}},
        {"letters and digits at both ends of their ranges",
         BuildArchive({Rec("0", kFar), Rec("9", kFar), Rec("A", kFar),
                       Rec("Z", kFar), Rec("a", kFar), Rec("z", kFar)}),
         {"0", "9", "A", "Z", "a", "z"}},
    };
    // Every byte that is no ASCII letter or digit ends the directory.
    for (int byte = 0; byte < 256; ++byte) {
        // isalnum needs a value in the range of unsigned char; a plain char may be negative here.
        unsigned char c = static_cast<unsigned char>(byte);
        // The second condition keeps bytes from 0x80 up among the cases even if a locale calls
        // them letters. Skipping the 62 ASCII letters and digits leaves 194 cases.
        if (std::isalnum(c) && c < 0x80) {
            continue;
        }
        // Built by count and character, so that byte 0 gives a name of one zero byte and not an
        // empty string.
        std::string name(1, static_cast<char>(c));
        name += "NAME";
        cases.push_back({"first byte not a letter or digit",
                         BuildArchive({Rec("FIRST", kFar), Rec(name, kFar),
                                       Rec("THIRD", kFar)}),
                         {"FIRST"}});
    }
    return cases;
}

TEST_F(ArchiveTest, ScanFindsTheEntriesOfEachDirectoryShape) {
    for (const ScanCase &c : ScanCases()) {
        SCOPED_TRACE(c.label);
        // The stream lives for one round of the loop, so it is closed before the next case
        // overwrites the archive file.
        Stream archive = Open(c.archive);
        Visited visited;
        EXPECT_EQ(ScanDirectory(archive.get(), Collect, &visited),
                  c.names.size());
        EXPECT_EQ(visited.names, c.names);
        // Without a visitor the count is the same.
        EXPECT_EQ(ScanDirectory(archive.get(), nullptr, nullptr),
                  c.names.size());
    }
}

// The 2500 records take 85000 bytes, and each has its own name and tail, so a record lost,
// repeated or joined wrongly between two reads changes the lists.
TEST_F(ArchiveTest, ScanHandsTheVisitorWholeRecordsAcrossReadBlocks) {
    std::vector<Record> records;
    std::vector<std::string> names;
    for (int i = 0; i < 2500; ++i) {
        std::string name = "E" + std::to_string(i);
        records.push_back({name, kFar, 0, "tail" + std::to_string(i)});
        names.push_back(name);
    }
    // The single byte behind the last record is too short for another record and is no letter or
    // digit either, so the count stays at 2500.
    Stream archive = Open(BuildArchive(records, "#"));
    Visited visited;
    ASSERT_EQ(ScanDirectory(archive.get(), Collect, &visited), 2500u);
    EXPECT_EQ(visited.names, names);
    std::string tail = "tail2499";
    // BuildArchive pads the stored tail with zero bytes, so the expected one is padded to the same
    // length before comparing.
    tail.resize(kCdfTailSize, '\0');
    EXPECT_EQ(visited.tails.back(), tail);
}

TEST_F(ArchiveTest, ScanDoesNotDependOnTheStreamPosition) {
    Stream archive = Open(PackFiles({{"A", "x"}, {"B", "y"}}));
    // Neither position is where the directory starts, so both scans give 2 only if ScanDirectory
    // seeks for itself.
    std::fseek(archive.get(), 0, SEEK_END);
    EXPECT_EQ(ScanDirectory(archive.get(), nullptr, nullptr), 2u);
    std::fseek(archive.get(), 3, SEEK_SET);
    EXPECT_EQ(ScanDirectory(archive.get(), nullptr, nullptr), 2u);
}

TEST_F(ArchiveTest, ReadEntryDecodesTheHeadAndLeavesTheTail) {
    // The four bytes of the offset all differ, so a wrong byte order would show, as 0x01020304 for
    // instance. The size is above the largest signed 32-bit value, so a sign mix-up would show
    // too.
    Stream archive = Open(BuildArchive(
        {Rec("FIRST", kFar), {"SECOND.TXT", 0x04030201, 0xFFFFFFFE, "TAIL"}}));
    CdfEntry entry;
    // Fills the entry with a known pattern, so that the loop below can tell an untouched tail from
    // one that was read or cleared.
    std::memset(&entry, 0x5A, sizeof entry);
    ReadEntry(archive.get(), 1, entry);
    EXPECT_STREQ(entry.name, "SECOND.TXT");
    EXPECT_EQ(entry.offset, 0x04030201u);
    EXPECT_EQ(entry.size, 0xFFFFFFFEu);
    for (unsigned char byte : entry.tail) {
        EXPECT_EQ(byte, 0x5A);
    }
}

TEST_F(ArchiveTest, ReadEntryPastTheEndOfAShrunkArchiveLeavesNoStaleFields) {
    Stream archive = Open(BuildArchive({Rec("ONLY", kFar, 7)}));
    CdfEntry entry;
    ReadEntry(archive.get(), 0, entry);
    ASSERT_STREQ(entry.name, "ONLY");
    // The archive is 8 + 34 = 42 bytes long, which is just where record 1 would start, so nothing
    // can be read. The entry still holds ONLY and size 7 from the call before, and these must be
    // cleared.
    ReadEntry(archive.get(), 1, entry);
    EXPECT_STREQ(entry.name, "");
    EXPECT_EQ(entry.offset, 0u);
    EXPECT_EQ(entry.size, 0u);
    // The position 8 + 34 * index needs more than 32 bits here; cut to 32 bits it would wrap.
    ReadEntry(archive.get(), 0xFFFFFFFF, entry);
    EXPECT_STREQ(entry.name, "");
}

// The stored field has no terminator, so the reader has to add one behind the 13 bytes, or the
// name would run on into the offset.
TEST_F(ArchiveTest, NameFieldWithoutZeroByteIsItsThirteenBytes) {
    Stream archive = Open(BuildArchive({Rec("ABCDEFGHIJKLM", kFar, 0)}));
    Visited visited;
    ASSERT_EQ(ScanDirectory(archive.get(), Collect, &visited), 1u);
    EXPECT_EQ(visited.names, std::vector<std::string>{"ABCDEFGHIJKLM"});
    CdfEntry entry;
    EXPECT_TRUE(FindEntry(archive.get(), 1, "abcdefghijklm", entry));
    EXPECT_STREQ(entry.name, "ABCDEFGHIJKLM");
    // A 14-byte name whose first 13 bytes match: a comparison that stopped at the field's width
    // would accept it.
    EXPECT_FALSE(FindEntry(archive.get(), 1, "ABCDEFGHIJKLM\x01", entry));
}

// ASCII upper and lower case differ only in bit 0x20, but so do '@' and '`', '[' and '{', and 0xC9
// and 0xE9. Folding by that bit alone would make these pairs equal, so the range of the letters
// has to be checked first.
TEST(NamesEqualNoCase, FoldsOnlyAsciiLetters) {
    struct Pair {
        const char *a;
        const char *b;
        bool equal;
    };
    const Pair pairs[] = {
        {"", "", true},
        {"README.TXT", "readme.txt", true},
        {"readme.txt", "README.TXT", true},
        {"MiXeD1_~", "mIxEd1_~", true},
        {"@", "`", false},    // 0x40 and 0x60
        {"[", "{", false},    // 0x5B and 0x7B
        {"\x80", "\x81", false},
        {"\xE9", "\xC9", false}, // no folding outside ASCII
        {"\xE9", "\xE9", true},
        {"ABC", "AB", false},
        {"AB", "ABC", false},
        {"", "A", false},
        {"A", "", false},
    };
    for (const Pair &pair : pairs) {
        EXPECT_EQ(NamesEqualNoCase(pair.a, pair.b), pair.equal)
            << '"' << pair.a << "\" vs \"" << pair.b << '"';
    }
}

TEST_F(ArchiveTest, FindEntryYieldsTheFirstMatchIgnoringCase) {
    Stream archive = Open(PackFiles({{"Data.Bin", "first"},
                                     {"OTHER", "other"},
                                     {"DATA.BIN", "second"}}));
    std::uint32_t count = ScanDirectory(archive.get(), nullptr, nullptr);
    ASSERT_EQ(count, 3u);
    CdfEntry entry{};
    for (const char *name : {"data.bin", "DATA.BIN", "Data.Bin"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(FindEntry(archive.get(), count, name, entry));
        EXPECT_STREQ(entry.name, "Data.Bin");
        // The first entry's data starts right behind the three records, at 110, and is 5 bytes
        // long. The later DATA.BIN lies at 120 with 6 bytes, so offset and size show which of the
        // two was found.
        EXPECT_EQ(entry.offset, 8u + 3 * 34);
        EXPECT_EQ(entry.size, 5u);
    }
    // Near misses: a name cut short, one too long, no name, a wildcard and a trailing space. None
    // may match, as names are compared whole and literally.
    for (const char *name : {"DATA.BI", "DATA.BINX", "DATA", "", "*", "OTHER "}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(FindEntry(archive.get(), count, name, entry));
    }
    // Only the records below the count are searched.
    EXPECT_FALSE(FindEntry(archive.get(), 1, "OTHER", entry));
}

TEST_F(ArchiveTest, FindEntryWithCountZeroReadsNothing) {
    Stream archive = Open(PackFiles({{"A", "x"}}));
    // An odd position and a marked name make a read or a write to the entry visible: both must be
    // unchanged after the call.
    std::fseek(archive.get(), 5, SEEK_SET);
    CdfEntry entry{};
    std::strcpy(entry.name, "KEPT");
    EXPECT_FALSE(FindEntry(archive.get(), 0, "A", entry));
    EXPECT_EQ(std::ftell(archive.get()), 5);
    EXPECT_STREQ(entry.name, "KEPT");
}

TEST_F(ArchiveTest, FindEntrySearchesPastReadBlocks) {
    std::vector<Record> records;
    for (int i = 0; i < 3000; ++i) {
        // The size field carries the record's index, so a hit can be checked against the record it
        // should come from.
        records.push_back(Rec("N" + std::to_string(i), kFar, static_cast<std::uint32_t>(i)));
    }
    Stream archive = Open(BuildArchive(records));
    ASSERT_EQ(ScanDirectory(archive.get(), nullptr, nullptr), 3000u);
    CdfEntry entry{};
    // The first and last records, and those on both sides of 1024 and 2048, where a search in
    // blocks could skip or repeat one.
    for (int i : {0, 1023, 1024, 2047, 2048, 2999}) {
        std::string name = "n" + std::to_string(i);
        ASSERT_TRUE(FindEntry(archive.get(), 3000, name.c_str(), entry)) << name;
        EXPECT_EQ(entry.size, static_cast<std::uint32_t>(i));
    }
    EXPECT_FALSE(FindEntry(archive.get(), 3000, "N3000", entry));
}

// Extracts the entry of index `index` after a scan.
bool ExtractIndex(std::FILE *archive, std::uint32_t index) {
    CdfEntry entry{};
    ReadEntry(archive, index, entry);
    return ExtractEntry(archive, entry);
}

TEST_F(ArchiveTest, ExtractEntryCopiesTheExactBytes) {
    // A zero byte, line ends and 0x1A, which string handling or text translation would cut or
    // change. The explicit length keeps the leading zero from ending the string.
    std::string binary("\x00\x0A\x0D\x1A\x0D\x0A\xFF", 7);
    std::string big(300000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte
        // 256 is 1792 + 1, which is 1 modulo 256. A block copied twice or out of place therefore
        // changes the content.
        big[i] = static_cast<char>(i * 7 + i / 251);
    }
    Stream archive = Open(PackFiles(
        {{"BINARY.DAT", binary}, {"EMPTY", ""}, {"Big.Bin", big}, {"LAST", "end"}}));
    ASSERT_EQ(ScanDirectory(archive.get(), nullptr, nullptr), 4u);
    for (std::uint32_t index = 0; index < 4; ++index) {
        EXPECT_TRUE(ExtractIndex(archive.get(), index)) << index;
    }
    std::map<std::string, std::string> expected = {
        {"BINARY.DAT", binary}, {"EMPTY", ""}, {"Big.Bin", big}, {"LAST", "end"}};
    EXPECT_EQ(Extracted(), expected);
}

TEST_F(ArchiveTest, ExtractEntryReplacesAnExistingFile) {
    // The old files are longer than what replaces them, so any bytes left over from them would
    // show in the result.
    ASSERT_TRUE(cdftest::WriteBytes("SHORT", std::string(5000, 'o')));
    ASSERT_TRUE(cdftest::WriteBytes("EMPTY", "old content"));
    Stream archive = Open(PackFiles({{"SHORT", "first"}, {"EMPTY", ""},
                                     {"SHORT", "second"}}));
    CdfEntry entry{};
    ReadEntry(archive.get(), 0, entry);
    EXPECT_TRUE(ExtractEntry(archive.get(), entry));
    EXPECT_EQ(Extracted()["SHORT"], "first");
    // Record 2 has the same name as record 0, so its data must replace what was just extracted.
    ReadEntry(archive.get(), 2, entry);
    EXPECT_TRUE(ExtractEntry(archive.get(), entry));
    EXPECT_TRUE(ExtractIndex(archive.get(), 1));
    std::map<std::string, std::string> expected = {{"SHORT", "second"},
                                                   {"EMPTY", ""}};
    EXPECT_EQ(Extracted(), expected);
}

TEST_F(ArchiveTest, ExtractEntryCopiesDataWhereverItLies) {
    // Data that overlaps the directory, and data that ends the file.
    std::string archive_bytes = BuildArchive({Rec("HEAD", 0, 12),
                                              Rec("TAIL", 0, 0)},
                                             "0123456789");
    // The first archive is built only for its length, 8 + 2 * 34 + 10 = 86, which does not depend
    // on the offsets. TAIL then starts at 82, six digits into the text at 76, and yields "6789".
    std::uint32_t end = static_cast<std::uint32_t>(archive_bytes.size());
    archive_bytes = BuildArchive({Rec("HEAD", 0, 12), Rec("TAIL", end - 4, 4)},
                                 "0123456789");
    Stream archive = Open(archive_bytes);
    EXPECT_TRUE(ExtractIndex(archive.get(), 0));
    EXPECT_TRUE(ExtractIndex(archive.get(), 1));
    // HEAD's 12 bytes are the preamble followed by the first four bytes of record 0, which are its
    // own name.
    std::map<std::string, std::string> expected = {
        {"HEAD", archive_bytes.substr(0, 12)}, {"TAIL", "6789"}};
    EXPECT_EQ(Extracted(), expected);
}

TEST_F(ArchiveTest, ExtractEntryRefusesNamesThatAreNoPlainFileName) {
    Stream archive = Open(PackFiles({{"x", "data"}}));
    for (const char *name : {"", ".", "..", "...", "a:b", "C:x", "a\\b", "a/b",
                             "/etc", "../x", "dir/"}) {
        SCOPED_TRACE(name);
        CdfEntry entry{};
        std::strcpy(entry.name, name);
        // Offset and size describe the real data of the one entry, so only the name can be the
        // reason for a refusal.
        entry.offset = 8 + 34;
        entry.size = 4;
        EXPECT_FALSE(IsPlainFileName(name));
        EXPECT_FALSE(ExtractEntry(archive.get(), entry));
    }
    EXPECT_TRUE(Extracted().empty());
    // The file that "../x" would have created, outside the folder that Extracted looks at.
    EXPECT_FALSE(fs::exists(dir_.path() / "x"));
    // Dots are refused only when the name holds nothing else; leading dashes, spaces, control
    // bytes and wildcard characters pass.
    for (const char *name : {"a", ".a", "a.", "a..b", "-x", " ", "\x01\x7F\xFF", "*?"}) {
        EXPECT_TRUE(IsPlainFileName(name)) << name;
    }
}

TEST_F(ArchiveTest, ExtractEntryRefusesDataPastTheEndAndKeepsTheOldFile) {
    ASSERT_TRUE(cdftest::WriteBytes("PAST", "keep me"));
    // The file is 86 bytes long. PAST runs from 76 to 87, one byte too far. BEYOND ends at
    // 0x100000010, which in 32 bits would wrap to 16 and seem to fit, so the sum needs a wider
    // type.
    std::string bytes = BuildArchive({Rec("PAST", 8 + 2 * 34, 11),
                                      Rec("BEYOND", 0xFFFFFFF0, 0x20)},
                                     "0123456789");
    Stream archive = Open(bytes);
    EXPECT_FALSE(ExtractIndex(archive.get(), 0));
    EXPECT_FALSE(ExtractIndex(archive.get(), 1));
    // The old content survives only if the range is checked before the output file is opened for
    // writing.
    std::map<std::string, std::string> expected = {{"PAST", "keep me"}};
    EXPECT_EQ(Extracted(), expected);
}

TEST_F(ArchiveTest, ExtractEntryFailsWhereTheFileCannotBeCreated) {
    fs::create_directory("BUSY");
    fs::create_directory(dir_.path() / "outside");
    // The link's target does not exist, so writing through the link would create it in `outside`,
    // which is why that folder must still be empty at the end.
    fs::create_symlink(dir_.path() / "outside" / "target", "LINK");
    fs::create_symlink(dir_.path() / "outside", "LINKDIR");
    Stream archive =
        Open(PackFiles({{"BUSY", "data"}, {"LINK", "data"}, {"LINKDIR", "d"}}));
    for (std::uint32_t index = 0; index < 3; ++index) {
        EXPECT_FALSE(ExtractIndex(archive.get(), index)) << index;
    }
    EXPECT_TRUE(fs::is_directory("BUSY"));
    EXPECT_TRUE(fs::is_empty("BUSY"));
    EXPECT_TRUE(fs::is_symlink("LINK"));
    EXPECT_TRUE(fs::is_empty(dir_.path() / "outside"));
}

// A stream without a file behind it: the data is copied through a buffer,
// and an archive that ends early shows up during the copy.
TEST_F(ArchiveTest, ExtractEntryFromAMemoryStream) {
    // Both entries start at the same ten digits; CUT asks for one byte more than there is.
    std::string bytes = BuildArchive({Rec("WHOLE", 8 + 2 * 34, 10),
                                      Rec("CUT", 8 + 2 * 34, 11)},
                                     "0123456789");
    // The stream reads straight from the buffer of `bytes`, which must not change or go away while
    // it is open. Being declared later, the stream is closed first.
    Stream archive(fmemopen(bytes.data(), bytes.size(), "rb"));
    ASSERT_NE(archive, nullptr);
    EXPECT_TRUE(ExtractIndex(archive.get(), 0));
    EXPECT_FALSE(ExtractIndex(archive.get(), 1));
    // CUT is missing here: a copy that fails halfway must not leave its partial file behind.
    std::map<std::string, std::string> expected = {{"WHOLE", "0123456789"}};
    EXPECT_EQ(Extracted(), expected);
}

// On Linux, fopen can open a directory for reading and only the first read fails, so a successful
// open does not prove that the path is a file.
TEST_F(ArchiveTest, OpenArchiveRefusesDirectoriesAndMissingFiles) {
    fs::create_directory("folder");
    EXPECT_EQ(OpenArchive("folder"), nullptr);
    EXPECT_EQ(OpenArchive("missing.cdf"), nullptr);
}

// Names equal ignoring case are found however many share a hash, and
// whatever the bytes behind a name's zero byte: each is paired with the
// first of its equal ones, by the analysis of an archive and by the checks
// of a new archive's members alike. (Groups of more than a few names are
// sorted rather than compared in turn, so that names chosen to share a
// hash cannot make either take quadratic time.)
TEST_F(ArchiveTest, EqualNamesAreFoundInGroupsOfAnySize) {
    const char *spellings[] = {"Same", "SAME", "same", "sAmE"};
    std::vector<Record> records;
    std::vector<std::uint32_t> expected;
    for (std::uint32_t i = 0; i < 100; ++i) {
        // Every third entry another name; the others the same in four cases.
        std::string name = i % 3 == 2 ? "N" + std::to_string(i) : spellings[i % 4];
        records.push_back({name, 0, 0, ""});
        bool same = i % 3 != 2;
        // Of the 100 entries, 67 share one name. Entry 0 is the first of them and has no partner;
        // entries 1, 3, 4 and so on point back to 0, not to the nearest earlier one.
        expected.push_back(same && i != 0 ? 0 : cdf_check::kNoPair);
    }
    // Two more: equal but for the bytes after their zero bytes.
    records.push_back({std::string("Tail\0xy", 7), 0, 0, ""});
    // The explicit length of 7 keeps the two bytes behind the zero. This is entry 101, so its
    // partner is entry 100.
    records.push_back({std::string("tail\0zw", 7), 0, 0, ""});
    expected.push_back(cdf_check::kNoPair);
    expected.push_back(100);
    std::string bytes = BuildArchive(records);
    // Every record's data starts behind the directory.
    for (std::size_t i = 0; i < records.size(); ++i) {
        // With the offsets at 0, the scan would stop after record 0. The length of the first
        // build, 8 + 102 * 34 = 3476, becomes every record's offset, and the second build has the
        // same length, so the empty data lies at the end of the file.
        records[i].offset = static_cast<std::uint32_t>(bytes.size());
    }
    bytes = BuildArchive(records);
    Stream archive = Open(bytes);
    cdf_check::CheckReport report =
        cdf_check::AnalyzeArchive(archive.get(), true, bytes.size());
    ASSERT_EQ(report.entries, records.size());
    EXPECT_EQ(report.same_name_as, expected);

    std::vector<cdf_new::Member> members(records.size());
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // c_str() is read up to the first zero byte, so the last two members are plain "Tail" and
        // "tail".
        members[i].name = records[i].name.c_str();
        if (expected[i] != cdf_check::kNoPair) {
            // The pairs come in rising order of the later entry, from (1, 0) to (101, 100), and
            // EqualNames must return them in that order, as vectors are compared element by
            // element.
            pairs.emplace_back(i, expected[i]);
        }
    }
    EXPECT_EQ(cdf_new::EqualNames(members, std::vector<bool>(members.size())), pairs);
}

} // namespace
