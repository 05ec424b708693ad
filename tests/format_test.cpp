// The rules of cdf_format.h on their own: numbers and records, the end of
// the directory, case folding and names as text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "cdf_format.h"

namespace {

// The literal holds 13 name bytes with a zero in the third place, so encoding has to copy the
// field at its full width. Code that stopped at the zero, as a C string function does, would lose
// "CDEFGHIJK" and the 0xE9.
TEST(Format, RecordsDecodeWhatEncodingWrote) {
    CdfEntry entry{};
    std::memcpy(entry.name, "AB\0CDEFGHIJK\xE9", kCdfNameSize); // bytes past a zero kept
    entry.offset = 0x04030201;
    entry.size = 0xFFFFFFFE;
    std::memcpy(entry.tail, "tail-of-13-by", kCdfTailSize);
    unsigned char record[kCdfRecordSize];
    CdfEncodeRecord(entry, record);
    // A record is 13 name bytes, two 32-bit numbers with the lowest byte first, and 13 tail bytes:
    // 13 + 4 + 4 + 13 = 34. The offset 0x04030201 therefore reads 1, 2, 3, 4 in the file, whatever
    // the byte order of the machine.
    const unsigned char expected[kCdfRecordSize] = {
        'A', 'B', 0,   'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 0xE9,
        1,   2,   3,   4,   0xFE, 0xFF, 0xFF, 0xFF,
        't', 'a', 'i', 'l', '-', 'o', 'f', '-', '1', '3', '-', 'b', 'y'};
    EXPECT_EQ(std::memcmp(record, expected, sizeof record), 0);

    CdfEntry decoded{};
    CdfDecodeRecord(record, decoded);
    EXPECT_EQ(std::memcmp(decoded.name, entry.name, kCdfNameSize), 0);
    // The decoded name has one byte more than the field, so a name that fills all 13 bytes still
    // ends in a zero.
    EXPECT_EQ(decoded.name[kCdfNameSize], '\0');
    EXPECT_EQ(decoded.offset, entry.offset);
    EXPECT_EQ(decoded.size, entry.size);
    EXPECT_EQ(std::memcmp(decoded.tail, entry.tail, kCdfTailSize), 0);
}

TEST(Format, NewArchivesPutTheDataRightBehindTheDirectory) {
    CdfEntry entries[3] = {};
    std::memcpy(entries[0].name, "ONE", 3);
    std::memcpy(entries[1].name, "Empty", 5);
    std::memcpy(entries[2].name, "three", 5);
    entries[0].size = 3;
    entries[1].size = 0;
    entries[2].size = 0xFFFFFFFF;
    // The returned end is 4294967408, which no longer fits in 32 bits, so the sum must be kept in
    // 64.
    EXPECT_EQ(CdfPlaceData(entries, 3), 110 + 3 + std::uint64_t{0xFFFFFFFF});
    EXPECT_EQ(entries[0].offset, 110u); // 8 + 3 * 34: the directory's end
    // An empty entry takes no room: "Empty" starts at 110 + 3 = 113 and so does "three" after it.
    EXPECT_EQ(entries[1].offset, 113u);
    EXPECT_EQ(entries[2].offset, 113u);
    EXPECT_EQ(CdfPlaceData(entries, 0), 8u);

    entries[0].offset = 0xDEADBEEF; // encoded as given
    unsigned char directory[110];
    // Filled with a nonzero byte first, so that the zeros of the preamble, and any byte the
    // encoder skipped, can't pass by luck.
    std::memset(directory, 0xAA, sizeof directory);
    CdfEncodeDirectory(entries, 3, directory);
    const unsigned char preamble[8] = {};
    EXPECT_EQ(std::memcmp(directory, preamble, 8), 0);
    for (std::size_t i = 0; i < 3; ++i) {
        unsigned char record[kCdfRecordSize];
        CdfEncodeRecord(entries[i], record);
        // Records lie 34 bytes apart behind the 8-byte preamble, at 8, 42 and 76; the last ends at
        // 110, the size of the buffer.
        EXPECT_EQ(std::memcmp(directory + CdfRecordPosition(i), record, sizeof record), 0) << i;
    }
}

TEST(Format, JudgeRecordAppliesTheStopRulesInOrder) {
    // The last position where a whole record still fits: one that ends exactly at the limit is
    // accepted, one starting a byte later is not.
    constexpr std::uint64_t kLast = kCdfPositionLimit - kCdfRecordSize;
    struct Case {
        unsigned char first;
        std::uint64_t position;
        std::uint64_t smallest;
        CdfRecordVerdict verdict;
    };
    // With the smallest offset at 42, a record starting at 42 is already data, while one at 8 with
    // the smallest at 43 still belongs to the directory.
    const Case cases[] = {
        {'A', 8, kCdfNoOffsetYet, kCdfRecordInDirectory},
        {'z', 8, kCdfNoOffsetYet, kCdfRecordInDirectory},
        {'0', 8, 43, kCdfRecordInDirectory},
        {'_', 8, kCdfNoOffsetYet, kCdfRecordNotNamed},
        {'\0', 8, kCdfNoOffsetYet, kCdfRecordNotNamed},
        {0xC1, 8, kCdfNoOffsetYet, kCdfRecordNotNamed},
        {'A', 42, 42, kCdfRecordAtData},
        {'A', 43, 42, kCdfRecordAtData},
        {'@', 43, 42, kCdfRecordNotNamed}, // the name is judged first
        {'A', kLast, kCdfNoOffsetYet, kCdfRecordInDirectory},
        {'A', kLast + 1, kCdfNoOffsetYet, kCdfRecordPastLimit},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CdfJudgeRecord(c.first, c.position, c.smallest), c.verdict)
            << "byte " << int{c.first} << " at " << c.position;
    }
}

TEST(Format, FoldingByWordMatchesFoldingByByte) {
    for (int value = 0; value < 256; ++value) {
        auto byte = static_cast<unsigned char>(value);
        for (int at = 0; at < 8; ++at) {
            // The byte among neighbours on both sides of 'a'-'z', so that a
            // carry between bytes would show.
            unsigned char bytes[8] = {'`', '{', 0x7F, 0xE1, 'a', 'z', '@', 0xFF};
            unsigned char folded[8];
            // The neighbours are set afresh on each pass, so just one of the eight bytes differs
            // from the fixed pattern.
            bytes[at] = byte;
            for (int i = 0; i < 8; ++i) {
                folded[i] = CdfFoldByte(bytes[i]);
            }
            std::uint64_t word;
            std::uint64_t want;
            // Both words are loaded by memcpy in the same way, so the comparison holds for either
            // byte order and needs no aligned array.
            std::memcpy(&word, bytes, sizeof word);
            std::memcpy(&want, folded, sizeof want);
            ASSERT_EQ(CdfFoldWord(word), want) << "byte " << value << " at " << at;
        }
    }
    EXPECT_EQ(CdfFoldByte('a'), 'A');
    EXPECT_EQ(CdfFoldByte('z'), 'Z');
    EXPECT_EQ(CdfFoldByte(0xE9), 0xE9);
    EXPECT_EQ(CdfFoldedName("Readme.txt"), "README.TXT");
    EXPECT_EQ(CdfFoldedNameHash("Readme.txt"), CdfFoldedNameHash("README.TXT"));
    // Only ASCII letters fold: 0xE9 and 0xC9 are é and É in Windows-1252, yet they stay different
    // names.
    EXPECT_NE(CdfFoldedNameHash("\xE9"), CdfFoldedNameHash("\xC9"));
}

TEST(Format, NameAsTextIsUtf8ElseWindows1252) {
    struct Case {
        const char *name;
        const char *text;
    };
    const Case cases[] = {
        {"PLAIN.TXT", "PLAIN.TXT"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},                        // valid UTF-8 as it is
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},              // four bytes
        {"caf\xE9", "caf\xC3\xA9"},                            // 0xE9 is é
        {"\x80\x9F", "\xE2\x82\xAC\xC5\xB8"},                  // € and Ÿ
        {"\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                      // overlong
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},      // surrogate
        {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC"}, // past U+10FFFF
        {"A\xC3", "A\xC3\x83"},                                // cut short
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CdfNameAsText(c.name), c.text) << c.name;
    }
    // How the format's Windows programs show a name, whatever it is.
    EXPECT_EQ(CdfNameAsWindows1252Text("caf\xC3\xA9"), "caf\xC3\x83\xC2\xA9");
    EXPECT_EQ(CdfNameAsWindows1252Text("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(CdfNameAsWindows1252Text("PLAIN.TXT"), "PLAIN.TXT");
}

// The one decoder's boundaries: the first and last character of each
// length, and each way a sequence can be wrong, which leaves the first
// byte standing for itself.
TEST(Format, Utf8DecodesStrictlyAtEveryBoundary) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view bytes;
        char32_t character;
        std::size_t length;
        bool valid; // CdfIsValidUtf8 of all the bytes
    };
    const Case cases[] = {
        {"\0"sv, 0, 1, true},
        {"\x7F"sv, 0x7F, 1, true},
        {"\xC2\x80"sv, 0x80, 2, true},
        {"\xDF\xBF"sv, 0x7FF, 2, true},
        {"\xE0\xA0\x80"sv, 0x800, 3, true},
        {"\xED\x9F\xBF"sv, 0xD7FF, 3, true},
        {"\xEE\x80\x80"sv, 0xE000, 3, true},
        {"\xEF\xBF\xBF"sv, 0xFFFF, 3, true},
        {"\xF0\x90\x80\x80"sv, 0x10000, 4, true},
        {"\xF4\x8F\xBF\xBF"sv, 0x10FFFF, 4, true},
        {"\xC3\xA9X"sv, 0xE9, 2, true},              // ends where its bytes end
        {"\xC0\x80"sv, 0xC0, 1, false},              // overlong forms
        {"\xC1\xBF"sv, 0xC1, 1, false},
        {"\xE0\x9F\xBF"sv, 0xE0, 1, false},
        {"\xF0\x8F\xBF\xBF"sv, 0xF0, 1, false},
        {"\xED\xA0\x80"sv, 0xED, 1, false},          // surrogates
        {"\xED\xBF\xBF"sv, 0xED, 1, false},
        {"\xF4\x90\x80\x80"sv, 0xF4, 1, false},      // past U+10FFFF
        {"\xF5\x80\x80\x80"sv, 0xF5, 1, false},
        {"\xF8\x88\x80\x80\x80"sv, 0xF8, 1, false},  // no such lead byte
        {"\xFF"sv, 0xFF, 1, false},
        {"\x80"sv, 0x80, 1, false},                  // a lone continuation byte
        {"\xBF\xBF"sv, 0xBF, 1, false},
        {"\xC3"sv, 0xC3, 1, false},                  // cut short
        {"\xE2\x82"sv, 0xE2, 1, false},
        {"\xF0\x9F\x98"sv, 0xF0, 1, false},
        {"\xE2\x82\xAC"sv.substr(0, 2), 0xE2, 1, false}, // by the count given
        {"\xC3\x28"sv, 0xC3, 1, false},              // a byte that continues nothing
        {"\xE2\x28\xA1"sv, 0xE2, 1, false},
        {"\xF0\x9F\x98\x41"sv, 0xF0, 1, false},
    };
    for (const Case &c : cases) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(c.bytes.data());
        std::size_t length = 0;
        EXPECT_EQ(CdfDecodeUtf8(bytes, c.bytes.size(), length), c.character) << c.bytes;
        EXPECT_EQ(length, c.length) << c.bytes;
        EXPECT_EQ(CdfIsValidUtf8(c.bytes.data(), c.bytes.size()), c.valid) << c.bytes;
    }
}

// Read loosely, as some file systems read names, the forms that strict
// UTF-8 refuses stand for the number they spell; what begins no sequence
// still stands for its first byte.
TEST(Format, Utf8ReadLooselyTakesEveryWellFormedSequence) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view bytes;
        char32_t character;
        std::size_t length;
    };
    const Case cases[] = {
        {"\xC3\xA9"sv, 0xE9, 2},
        {"\xC1\x81"sv, 0x41, 2},               // overlong forms of "A"
        {"\xE0\x81\x81"sv, 0x41, 3},
        {"\xF0\x80\x81\x81"sv, 0x41, 4},
        {"\xC0\x80"sv, 0, 2},
        {"\xED\xA0\xBD"sv, 0xD83D, 3},          // a surrogate
        {"\xF4\x90\x80\x80"sv, 0x110000, 4},    // past U+10FFFF
        {"\xF7\xBF\xBF\xBF"sv, 0x1FFFFF, 4},
        {"\xF8\x88\x80\x80\x80"sv, 0xF8, 1},    // no such lead byte
        {"\x80"sv, 0x80, 1},
        {"\xE0\x81"sv, 0xE0, 1},                // cut short
        {"\xC1\x41"sv, 0xC1, 1},                // a byte that continues nothing
    };
    for (const Case &c : cases) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(c.bytes.data());
        std::size_t length = 0;
        EXPECT_EQ(CdfDecodeUtf8(bytes, c.bytes.size(), length, CdfUtf8Reading::kLoose),
                  c.character)
            << c.bytes;
        EXPECT_EQ(length, c.length) << c.bytes;
    }
}

// Judged alike on every platform: the warnings about names that Windows
// would not extract come from it everywhere.
TEST(Format, WindowsNameProblemsNameTheFirstReason) {
    struct Case {
        const char *name;
        CdfWindowsNameProblem problem;
    };
    using P = CdfWindowsNameProblem;
    const Case cases[] = {
        {"CON", P::kDevice},           {"con", P::kDevice},
        {"nul.txt", P::kDevice},       {"Aux.tar.gz", P::kDevice},
        {"PRN  .x", P::kDevice},       {"COM1", P::kDevice},
        {"lpt9.doc", P::kDevice},      {"COM\xB9", P::kDevice},
        {"CONIN$", P::kDevice},        {"conout$.a", P::kDevice},
        {"COM0", P::kDevice},          {"CON.", P::kDevice},
        {"COM10", P::kNone},           {"CONSOLE", P::kNone},
        {"NULL.TXT", P::kNone},        {"xCON", P::kNone},
        {"COM\xC2\xB9", P::kNone},     {"a.", P::kTrailingFullStop},
        {"a ", P::kTrailingSpace},     {"a <", P::kForbiddenCharacter},
        {"a<b", P::kForbiddenCharacter}, {"a>b", P::kForbiddenCharacter},
        {"a\"b", P::kForbiddenCharacter}, {"a|b", P::kForbiddenCharacter},
        {"a?b", P::kForbiddenCharacter}, {"a*b", P::kForbiddenCharacter},
        {"a\x01" "b", P::kForbiddenCharacter}, {"a\x1F", P::kForbiddenCharacter},
        {"a:b", P::kForbiddenCharacter}, {"a\x7F" "b", P::kNone},
        {"caf\xE9", P::kNone},         {"a b.c", P::kNone},
        {"", P::kNone},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CdfWindowsNameProblemOf(c.name), c.problem) << c.name;
    }
}

// Which characters a terminal would act on instead of showing them (the C0
// controls, DEL and the C1 controls), which reorder or break the text
// around them (the bidirectional marks, embeddings, overrides and isolates,
// the line and paragraph separators), and which are shown: the characters
// at each end of those ranges and their neighbours, by name.
TEST(Format, ControlsAndLayoutControlsEndWhereTheirRangesEnd) {
    enum class Kind { kShown, kControl, kLayout };
    struct Case {
        std::uint32_t code;
        const char *name;
        Kind kind;
    };
    const Case cases[] = {
        {0x0000, "NULL", Kind::kControl},
        {0x0009, "CHARACTER TABULATION", Kind::kControl},
        {0x000A, "LINE FEED", Kind::kControl},
        {0x001B, "ESCAPE", Kind::kControl},
        {0x001F, "INFORMATION SEPARATOR ONE", Kind::kControl},
        {0x0020, "SPACE", Kind::kShown},
        {0x0041, "LATIN CAPITAL LETTER A", Kind::kShown},
        {0x007E, "TILDE", Kind::kShown},
        {0x007F, "DELETE", Kind::kControl},
        {0x0080, "PADDING CHARACTER (first C1)", Kind::kControl},
        {0x0085, "NEXT LINE", Kind::kControl},
        {0x009B, "CONTROL SEQUENCE INTRODUCER", Kind::kControl},
        {0x009F, "APPLICATION PROGRAM COMMAND (last C1)", Kind::kControl},
        {0x00A0, "NO-BREAK SPACE", Kind::kShown},
        {0x00AD, "SOFT HYPHEN", Kind::kShown},
        {0x00E9, "LATIN SMALL LETTER E WITH ACUTE", Kind::kShown},
        {0x061B, "ARABIC SEMICOLON", Kind::kShown},
        {0x061C, "ARABIC LETTER MARK", Kind::kLayout},
        {0x061D, "ARABIC END OF TEXT MARK", Kind::kShown},
        {0x200B, "ZERO WIDTH SPACE", Kind::kShown},
        {0x200D, "ZERO WIDTH JOINER", Kind::kShown},
        {0x200E, "LEFT-TO-RIGHT MARK", Kind::kLayout},
        {0x200F, "RIGHT-TO-LEFT MARK", Kind::kLayout},
        {0x2010, "HYPHEN", Kind::kShown},
        {0x2027, "HYPHENATION POINT", Kind::kShown},
        {0x2028, "LINE SEPARATOR", Kind::kLayout},
        {0x2029, "PARAGRAPH SEPARATOR", Kind::kLayout},
        {0x202A, "LEFT-TO-RIGHT EMBEDDING", Kind::kLayout},
        {0x202C, "POP DIRECTIONAL FORMATTING", Kind::kLayout},
        {0x202D, "LEFT-TO-RIGHT OVERRIDE", Kind::kLayout},
        {0x202E, "RIGHT-TO-LEFT OVERRIDE", Kind::kLayout},
        {0x202F, "NARROW NO-BREAK SPACE", Kind::kShown},
        {0x2065, "(unassigned, before the isolates)", Kind::kShown},
        {0x2066, "LEFT-TO-RIGHT ISOLATE", Kind::kLayout},
        {0x2068, "FIRST STRONG ISOLATE", Kind::kLayout},
        {0x2069, "POP DIRECTIONAL ISOLATE", Kind::kLayout},
        {0x206A, "INHIBIT SYMMETRIC SWAPPING", Kind::kShown},
        {0xFEFF, "ZERO WIDTH NO-BREAK SPACE", Kind::kShown},
        {0xFFFD, "REPLACEMENT CHARACTER", Kind::kShown},
        {0x1F600, "GRINNING FACE", Kind::kShown},
        {0x10FFFF, "(the last code point)", Kind::kShown},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CdfIsControl(c.code), c.kind == Kind::kControl) << c.name;
        EXPECT_EQ(CdfIsLayoutControl(c.code), c.kind == Kind::kLayout) << c.name;
    }
}

TEST(Format, NameProblemsNameTheFirstReason) {
    struct Case {
        const char *name;
        CdfNameProblem problem;
    };
    // Only names made up wholly of full stops are refused for them; ".hidden" and "A..B" pass, as
    // do bytes above 0x7F. "a/b:c" breaks two rules and reports the slash.
    const Case cases[] = {
        {"", CdfNameProblem::kEmpty},         {".", CdfNameProblem::kFullStops},
        {"...", CdfNameProblem::kFullStops},  {"a/b", CdfNameProblem::kSlash},
        {"a\\b", CdfNameProblem::kBackslash}, {"c:d", CdfNameProblem::kColon},
        {"a/b:c", CdfNameProblem::kSlash},    {".hidden", CdfNameProblem::kNone},
        {"A..B", CdfNameProblem::kNone},      {"\xE9t\xE9", CdfNameProblem::kNone},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CdfNameProblemOf(c.name), c.problem) << c.name;
        // The yes-or-no check must agree with the detailed one, or a name could be refused without
        // a reason to show.
        EXPECT_EQ(IsPlainFileName(c.name), c.problem == CdfNameProblem::kNone) << c.name;
    }
}

} // namespace
