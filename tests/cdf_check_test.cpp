// cdf check: each kind of problem and portability warning in its words and
// order, the JSON report parsed and byte for byte, and names masked on a
// terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdf_builder.h"
#include "cdf_fixture.h"
#include "test_files.h"

namespace fs = std::filesystem;
using cdftest::BuildArchive;
using cdftest::CdfTest;
using cdftest::Output;
using cdftest::PackFiles;
using cdftest::Record;
using cdftest::RunOptions;
using cdftest::RunResult;
using cdftest::Write;
using nlohmann::json;

namespace {

// One row of a table-driven test: an archive to write, and the report and exit status that `check`
// must give for it. Both CheckCases() and the table in CheckOrdersOverlapsByTheirEntries use it,
// and each test loops over its rows in the same way.
struct CheckCase {
    const char *label;
    // The whole file as raw bytes. Zero bytes are common in it, so the tables build such parts
    // with std::string(n, '\0'); a string made from a plain literal would end at its first zero.
    std::string archive;
    // Standard output, compared as one string: the order of the lines, the plurals ("1 entry", "2
    // entries") and the closing summary are as much under test as the wording.
    std::string out;
    // Exit status: 0 in the rows whose report finds no problems, 1 in the others.
    int status;
};

// `bytes` with the byte at `at` set to `c`.
std::string WithByte(std::string bytes, std::size_t at, char c) {
    // at() throws for a position outside the archive, so a miscounted offset in a test shows up as
    // an exception and not as a write outside the string. `bytes` is a copy, so the caller's
    // archive stays as it was.
    bytes.at(at) = c;
    return bytes;
}

// Twelve entries of one byte, each behind a byte that none uses: more
// ranges than a line of the report shows.
CheckCase ManyGaps() {
    std::vector<Record> records;
    std::string data;
    std::string ranges;
    // Where the data begins: 8 bytes before the directory, then twelve records of 34 bytes, so 8 +
    // 408 = 416, or 000001A0 in the report.
    const std::uint32_t data_at = 8 + 34 * 12;
    for (std::uint32_t i = 0; i < 12; ++i) {
        // Entry i owns the odd byte of its pair. Entry 0 has 000001A1, behind the gap at 000001A0;
        // entry 11 has 000001B7, behind the gap at 000001B6. The data below must keep this order
        // of gap, then content.
        records.push_back({"E" + std::to_string(i), data_at + 2 * i + 1, 1, ""});
        // The zero is added by count: appended as the literal "\0" it would be an empty C string,
        // and each later byte would sit in front of its entry's offset.
        data += std::string(1, '\0') + "x";
        // A range takes at most 20 characters: a separator of 2, two numbers of 8 digits, the
        // hyphen and the terminating zero.
        char range[40];
        // The end of a range is exclusive, as throughout the report: the single byte at 000001A0
        // is written 000001A0-000001A1.
        std::snprintf(range, sizeof range, "%s%08X-%08X", i == 0 ? "" : ", ", data_at + 2 * i,
                      data_at + 2 * i + 1);
        // The line lists ten ranges, the last being 000001B2-000001B3. The two after it are left
        // out of the text but still count in the total of 12 bytes, and the gaps together make one
        // problem.
        ranges += i < 10 ? range : "";
    }
    return {"more gaps than a line shows", BuildArchive(records, data),
            "12 bytes that no entry uses: " + ranges + ", and 2 more ranges\n"
            "12 entries, 1 problem found\n",
            1};
}

// Expected numbers follow from the layout: data can begin at 8 + 34 * n, so at 42 (2A) for one
// record, 76 (4C) for two and 110 (6E) for three. Past-the-end counts are offset + size minus the
// file's size. For "data past the 32-bit limit" that is FFFFFFF0 + 20 = 100000010, or 4294967312,
// less 43 = 4294967269; the sum needs more than 32 bits, and the end is printed with nine digits.
std::vector<CheckCase> CheckCases() {
    // Where a row has several problems, their lines keep a fixed order: data past the end,
    // overlaps, equal names, names that cannot be extracted; "several at once" pins this. The byte
    // behind the directory matters too. In "a line of text" byte 8 is a newline, which starts no
    // name, so no record is reported; in "a longer line of text" it is the letter e, so the
    // remaining 12 bytes are reported as a cut-off record. Filler such as "-" likewise avoids an
    // extra line about a record.
    return {
        {"sound", PackFiles({{"A", "abc"}, {"B", "de"}, {"C", ""}}),
         "3 entries, no problems found\n", 0},
        {"no entries", std::string(8, '\0'), "0 entries, no problems found\n", 0},
        {"an empty file", "",
         "the archive holds 0 bytes, fewer than the 8 that come before the directory: it is "
         "no archive\n0 entries, 1 problem found\n",
         1},
        {"a file of 7 bytes", "CDF\x1A" "ABC",
         "the archive holds 7 bytes, fewer than the 8 that come before the directory: it is "
         "no archive\n0 entries, 1 problem found\n",
         1},
        {"one byte past the end", BuildArchive({{"A", 42, 1, ""}}, ""),
         "entry 0 (A): data 0000002A-0000002B ends 1 byte past the end of the archive, whose "
         "size is 42 bytes\n"
         "1 entry, 1 problem found\n",
         1},
        {"data past the end", BuildArchive({{"A", 42, 10, ""}}, "abc"),
         "entry 0 (A): data 0000002A-00000034 ends 7 bytes past the end of the archive, whose "
         "size is 45 bytes\n"
         "1 entry, 1 problem found\n",
         1},
        {"data past the 32-bit limit", BuildArchive({{"A", 0xFFFFFFF0, 0x20, ""}}, "-"),
         "entry 0 (A): data FFFFFFF0-100000010 ends 4294967269 bytes past the end of the "
         "archive, whose size is 43 bytes\n"
         "1 byte that no entry uses: 0000002A-0000002B\n"
         "1 entry, 2 problems found\n",
         1},
        {"data over the directory", BuildArchive({{"A", 76, 3, ""}, {"B", 50, 3, ""}}, "abc"),
         "entry 1 (B): data 00000032-00000035 overlaps the directory (00000008-0000004C)\n"
         "2 entries, 1 problem found\n",
         1},
        {"data of two entries overlap",
         BuildArchive({{"A", 110, 4, ""}, {"B", 112, 4, ""}, {"C", 110, 0, ""}}, "abcdef"),
         "entry 0 (A) and entry 1 (B): data overlap (0000006E-00000072 and 00000070-00000074)\n"
         "3 entries, 1 problem found\n",
         1},
        {"the same data twice",
         BuildArchive({{"A", 76, 2, ""}, {"B", 76, 2, ""}}, "ab"),
         "entry 0 (A) and entry 1 (B): data overlap (0000004C-0000004E and 0000004C-0000004E)\n"
         "2 entries, 1 problem found\n",
         1},
        {"names equal ignoring case",
         PackFiles({{"Hello", "1"}, {"x", "2"}, {"HELLO", "3"}, {"hello", "4"}, {"X", "5"}}),
         "entry 0 (Hello) and entry 2 (HELLO): names equal ignoring case; a lookup by name finds entry 0\n"
         "entry 0 (Hello) and entry 3 (hello): names equal ignoring case; a lookup by name finds entry 0\n"
         "entry 1 (x) and entry 4 (X): names equal ignoring case; a lookup by name finds entry 1\n"
         "5 entries, 3 problems found\n",
         1},
        {"names that cannot be extracted",
         PackFiles({{"a/b", "1"}, {"a\\b", "2"}, {"c:d", "3"}, {"ok", "4"}}),
         "entry 0 (a/b): cannot be extracted: the name holds a slash\n"
         "entry 1 (a\\b): cannot be extracted: the name holds a backslash\n"
         "entry 2 (c:d): cannot be extracted: the name holds a colon\n"
         "4 entries, 3 problems found\n",
         1},
        {"a name without its zero byte", PackFiles({{"ABCDEFGHIJKLM", "x"}}),
         "entry 0 (ABCDEFGHIJKLM): the name fills its 13-byte field without a zero byte\n"
         "1 entry, 1 problem found\n",
         1},
        {"a cut-off record", BuildArchive({{"A", 47, 0, ""}}, "Bxxxx"),
         "record 1 at 0000002A: cut off by the end of the archive (5 of 34 bytes)\n"
         "5 bytes after the last entry's data: 0000002A-0000002F\n"
         "1 entry, 2 problems found\n",
         1},
        {"records behind an early offset",
         BuildArchive({{"A", 0, 0, ""}, {"B", 110, 1, ""}, {"C", 111, 1, ""}}, "bc"),
         "records 1 to 2 at 0000002A: behind the end of the directory; they would be entries "
         "but for the offset 00000000 of entry 0 (A)\n"
         "70 bytes after the last entry's data: 0000002A-00000070\n"
         "1 entry, 2 problems found\n",
         1},
        {"several at once",
         BuildArchive({{"a:b", 76, 9, ""}, {"A:B", 76, 1, ""}}, "x"),
         "entry 0 (a:b): data 0000004C-00000055 ends 8 bytes past the end of the archive, whose "
         "size is 77 bytes\n"
         "entry 0 (a:b) and entry 1 (A:B): data overlap (0000004C-00000055 and 0000004C-0000004D)\n"
         "entry 0 (a:b) and entry 1 (A:B): names equal ignoring case; a lookup by name finds entry 0\n"
         "entry 0 (a:b): cannot be extracted: the name holds a colon\n"
         "entry 1 (A:B): cannot be extracted: the name holds a colon\n"
         "2 entries, 5 problems found\n",
         1},
        // The scan stops at the zero; the records and data behind it are
        // no entry's.
        {"a zero byte in the second record",
         WithByte(PackFiles({{"A", "abc"}, {"B", "de"}, {"C", "f"}}), 42, '\0'),
         "record 1 at 0000002A: the directory ends here: its name begins with byte 00, not an "
         "ASCII letter or digit\n"
         "68 bytes that no entry uses: 0000002A-0000006E\n"
         "3 bytes after the last entry's data: 00000071-00000074\n"
         "1 entry, 3 problems found\n",
         1},
        {"a record's room of zeros before the data",
         BuildArchive({{"A", 76, 1, ""}}, std::string(34, '\0') + "a"),
         "record 1 at 0000002A: the directory ends here: its name begins with byte 00, not an "
         "ASCII letter or digit\n"
         "34 bytes that no entry uses: 0000002A-0000004C\n"
         "1 entry, 2 problems found\n",
         1},
        // Less than a record's room in front of the data: no record there.
        {"gaps before and between the data",
         BuildArchive({{"A", 84, 1, ""}, {"B", 90, 2, ""}},
                      std::string(8, '\0') + "a" + std::string(5, '\0') + "bb"),
         "13 bytes that no entry uses: 0000004C-00000054, 00000055-0000005A\n"
         "2 entries, 1 problem found\n",
         1},
        {"empty entries use no bytes",
         BuildArchive({{"A", 76, 0, ""}, {"B", 77, 0, ""}}, "zz"),
         "2 bytes after the last entry's data: 0000004C-0000004E\n"
         "2 entries, 1 problem found\n",
         1},
        {"bytes after the data", PackFiles({{"A", "abc"}}) + "junk",
         "4 bytes after the last entry's data: 0000002D-00000031\n"
         "1 entry, 1 problem found\n",
         1},
        ManyGaps(),
        {"a zero at byte 8", WithByte(PackFiles({{"A", "abc"}, {"B", "de"}}), 8, '\0'),
         "record 0 at 00000008: the directory ends here: its name begins with byte 00, not an "
         "ASCII letter or digit\n"
         "no entries, and 73 bytes that no entry uses: not a CDF archive, or a damaged one\n"
         "0 entries, 2 problems found\n",
         1},
        {"a line of text", "hi there\n",
         "no entries, and 1 byte that no entry uses: not a CDF archive, or a damaged one\n"
         "0 entries, 1 problem found\n",
         1},
        {"a longer line of text", "just some words, 20b",
         "record 0 at 00000008: cut off by the end of the archive (12 of 34 bytes)\n"
         "no entries, and 12 bytes that no entry uses: not a CDF archive, or a damaged one\n"
         "0 entries, 2 problems found\n",
         1},
    };
}

// Runs the table of CheckCases() through the program. Expectations do not stop the loop, so one
// failing row still lets the later ones run, and the label says which row failed.
TEST_F(CdfTest, CheckReportsEachKindOfProblem) {
    for (const CheckCase &c : CheckCases()) {
        WriteArchive(c.archive);
        // The path is relative to the directory in which the program is run; each row writes its
        // archive anew before this call.
        RunResult run = Cdf({"check", "../A.CDF"});
        EXPECT_EQ(run.out, c.out) << c.label;
        // Problems in an archive are the command's result, not an error of the run: they go to
        // standard output, and standard error stays empty even when the status is 1.
        EXPECT_EQ(run.err, "") << c.label;
        EXPECT_EQ(run.status, c.status) << c.label;
    }
}

// Compares parsed JSON, so white space and the order of keys within an object do not matter here,
// while the order of the problems in their array does. Output that is not valid JSON makes
// json::parse throw, which fails the test. The exact layout is left to
// CheckJsonEscapesControlsInNamesAndPath.
TEST_F(CdfTest, CheckJsonNamesTheEntries) {
    // One entry's problem: "entries" is an array of one, with every
    // compiler (the clang build runs this suite too).
    std::string one;
    // An archive of 42 bytes spelled out without BuildArchive: 8 zero bytes, then one record with
    // the name "A" in its 13-byte field, the offset 2A000000 and the size 01000000, both
    // little-endian, and 13 zero bytes. The entry claims byte 42, the first one behind the file's
    // end.
    const std::string hex =
        "0000000000000000410000000000000000000000002a0000000100000000000000000000000000000000";
    // Two hex digits make one byte, so the 84 digits give 42 bytes; the zero bytes are kept
    // because each is appended as a single char.
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        one += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    WriteArchive(one);
    RunResult past = Cdf({"check", "--json", "../A.CDF"});
    EXPECT_EQ(json::parse(past.out), json::parse(R"({
      "archive": "../A.CDF", "entries": 1, "directory_end": 42, "archive_size": 42,
      "sound": false,
      "problems": [{"kind": "data_past_end",
                    "entries": [{"index": 0, "name": "A", "name_hex": "41", "offset": 42, "size": 1}]}]})"));

    // With 3 bytes there is no room for the 8 in front of the directory. The report still gives
    // "directory_end" as 8, which lies beyond the archive's size.
    WriteArchive("CDF");
    RunResult short_file = Cdf({"check", "--json", "../A.CDF"});
    EXPECT_EQ(short_file.status, 1);
    EXPECT_EQ(json::parse(short_file.out), json::parse(R"({
      "archive": "../A.CDF", "entries": 0, "directory_end": 8, "archive_size": 3,
      "sound": false, "problems": [{"kind": "short_archive", "length": 3}]})"));

    // Entry 0 has the offset 0, so the directory ends behind it at 42 and the records at 42 and 76
    // are not read as entries: "index" 1 and "count" 2 name them. Entry 0 is empty, so the
    // remaining bytes count from the directory's end: 112 - 42 = 70.
    WriteArchive(BuildArchive({{"A", 0, 0, ""}, {"B", 110, 1, ""}, {"C", 111, 1, ""}}, "bc"));
    RunResult hidden = Cdf({"check", "--json", "../A.CDF"});
    EXPECT_EQ(hidden.status, 1);
    EXPECT_EQ(json::parse(hidden.out), json::parse(R"({
      "archive": "../A.CDF", "entries": 1, "directory_end": 42, "archive_size": 112,
      "sound": false,
      "problems": [{"kind": "records_behind_directory",
                    "entries": [{"index": 0, "name": "A", "name_hex": "41", "offset": 0, "size": 0}],
                    "index": 1, "position": 42, "count": 2},
                   {"kind": "bytes_after_data", "position": 42, "length": 70}]})"));

    // Five problems from two entries. The data begins at 76 and the archive has 77 bytes, so the
    // first entry ends at 85, 8 bytes past the end, and covers the one byte of the second.
    WriteArchive(BuildArchive({{"a:b", 76, 9, ""}, {"A:B", 76, 1, ""}}, "x"));
    RunResult several = Cdf({"check", "--json", "../A.CDF"});
    EXPECT_EQ(several.status, 1);
    // "name_hex" holds the stored bytes: 61 3a 62 for a:b, where 3a is the colon.
    json first = {{"index", 0}, {"name", "a:b"}, {"name_hex", "613a62"}, {"offset", 76}, {"size", 9}};
    json second = {{"index", 1}, {"name", "A:B"}, {"name_hex", "413a42"}, {"offset", 76}, {"size", 1}};
    // A braced list becomes a JSON object when each of its elements is a pair that begins with a
    // string, and an array otherwise. The outer list is therefore an object, while "problems", a
    // list of objects, is an array.
    json expected = {
        {"archive", "../A.CDF"}, {"entries", 2}, {"directory_end", 76},
        {"archive_size", 77}, {"sound", false},
        {"problems",
         {{{"kind", "data_past_end"}, {"entries", {first}}},
          {{"kind", "overlaps_entry"}, {"entries", {first, second}}},
          {{"kind", "names_equal_ignoring_case"}, {"entries", {first, second}}},
          {{"kind", "name_not_extractable"}, {"entries", {first}}, {"reason", "colon"}},
          {{"kind", "name_not_extractable"}, {"entries", {second}}, {"reason", "colon"}}}}};
    EXPECT_EQ(json::parse(several.out), expected);

    // Why the directory ended, and the bytes that no entry uses.
    WriteArchive(WithByte(PackFiles({{"A", "abc"}, {"B", "de"}, {"C", "f"}}), 42, 'A' - 1));
    // The byte written at 42, the first of record 1, is 'A' - 1 = 64, just below the letters, so
    // the scan ends there. The data of the three files begins at 110: 110 - 42 = 68 bytes are
    // unused, entry 0 has 110 to 113, and the last 3 of the 116 bytes follow it.
    RunResult stopped = Cdf({"check", "--json", "../A.CDF"});
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(json::parse(stopped.out), json::parse(R"({
      "archive": "../A.CDF", "entries": 1, "directory_end": 42, "archive_size": 116,
      "sound": false,
      "problems": [{"kind": "directory_end", "index": 1, "position": 42, "rule": "name_start",
                    "byte": 64},
                   {"kind": "unused_bytes", "length": 68, "ranges": [{"position": 42, "length": 68}]},
                   {"kind": "bytes_after_data", "position": 113, "length": 3}]})"));

    WriteArchive(WithByte(PackFiles({{"A", "abc"}, {"B", "de"}}), 8, '\0'));
    // Byte 8 begins the first record, so not one entry is read. The 81 - 8 = 73 bytes behind it
    // are then reported as "not_an_archive" in place of "unused_bytes".
    RunResult not_archive = Cdf({"check", "--json", "../A.CDF"});
    EXPECT_EQ(not_archive.status, 1);
    EXPECT_EQ(json::parse(not_archive.out), json::parse(R"({
      "archive": "../A.CDF", "entries": 0, "directory_end": 8, "archive_size": 81,
      "sound": false,
      "problems": [{"kind": "directory_end", "index": 0, "position": 8, "rule": "name_start",
                    "byte": 0},
                   {"kind": "not_an_archive", "position": 8, "length": 73}]})"));

    // The sound counterpart: an archive without damage must give "sound": true together with
    // status 0.
    WriteArchive(PackFiles({{"A", "a"}}));
    RunResult sound = Cdf({"check", "--json", "../A.CDF"});
    EXPECT_EQ(sound.status, 0);
    EXPECT_EQ(json::parse(sound.out)["sound"], true);
}

// The report's layout in full, with the archive's path and the names
// escaped by the listing's rule, into a pipe and onto a terminal.
TEST_F(CdfTest, CheckJsonEscapesControlsInNamesAndPath) {
    const fs::path odd = Root() / "B\xE2\x80\xAE.CDF";
    // The literal "A\x7F" "B" is split because a hex escape takes in each hex digit that follows,
    // and B is one. C2 9B is the UTF-8 form of the control U+009B: "name" shows it as one escaped
    // character, "name_hex" as two bytes, and "windows_text" as the two characters that a Windows
    // code page gives for those bytes.
    Write(odd, BuildArchive({{"A\x7F" "B", 76, 2, ""}, {"Y\xC2\x9B", 76, 1, ""}}, "xy"));
    const std::string expected = R"({
  "archive": "../B\u202e.CDF",
  "entries": 2,
  "directory_end": 76,
  "archive_size": 78,
  "sound": false,
  "problems": [
    {
      "kind": "overlaps_entry",
      "entries": [
        {
          "index": 0,
          "name": "A\u007fB",
          "name_hex": "417f42",
          "offset": 76,
          "size": 2
        },
        {
          "index": 1,
          "name": "Y\u009b",
          "name_hex": "59c29b",
          "offset": 76,
          "size": 1
        }
      ]
    }
  ],
  "portability": [
    {
      "index": 1,
      "name": "Y\u009b",
      "name_hex": "59c29b",
      "warnings": [
        {
          "kind": "shown_differently",
          "windows_text": "YÂ›"
        }
      ]
    }
  ]
}
)";
    RunOptions terminal;
    terminal.stdout_to = Output::kTerminal;
    // Both runs must match the same text. JSON escapes the control characters whatever the output
    // is, unlike the text report, which masks them with "?" on a terminal and leaves them as
    // stored in a pipe.
    for (const RunOptions &options : {RunOptions{}, terminal}) {
        RunResult run = Cdf({"check", "--json", "../B\xE2\x80\xAE.CDF"}, options);
        EXPECT_EQ(run.out, expected) << "terminal: " << (options.stdout_to == Output::kTerminal);
        EXPECT_EQ(run.status, 1);
    }

    // Fields after the entries, and an empty list of problems.
    WriteArchive(BuildArchive({{"A", 0, 0, ""}, {"B", 110, 1, ""}, {"C", 111, 1, ""}}, "bc"));
    // Here the order of the keys counts: "index", "position" and "count" come after "entries".
    // There is no "portability" key when no name has a warning.
    EXPECT_EQ(Cdf({"check", "--json", "../A.CDF"}).out, R"({
  "archive": "../A.CDF",
  "entries": 1,
  "directory_end": 42,
  "archive_size": 112,
  "sound": false,
  "problems": [
    {
      "kind": "records_behind_directory",
      "entries": [
        {
          "index": 0,
          "name": "A",
          "name_hex": "41",
          "offset": 0,
          "size": 0
        }
      ],
      "index": 1,
      "position": 42,
      "count": 2
    },
    {
      "kind": "bytes_after_data",
      "position": 42,
      "length": 70
    }
  ]
}
)");
    WriteArchive(std::string(8, '\0'));
    // Eight bytes and no record are a sound archive. The list of problems is printed as [] on one
    // line and not left out.
    EXPECT_EQ(Cdf({"check", "--json", "../A.CDF"}).out, R"({
  "archive": "../A.CDF",
  "entries": 0,
  "directory_end": 8,
  "archive_size": 8,
  "sound": true,
  "problems": []
}
)");
    // Ranges of unused bytes, and warnings without problems.
    WriteArchive(BuildArchive({{"A", 84, 1, ""}, {"CON", 90, 2, ""}},
                              std::string(8, '\0') + "a" + std::string(5, '\0') + "bbzz"));
    // The data begins at 76: 8 zeros, the byte of entry 0 at 84, 5 zeros, entry 1 at 90 to 92,
    // then 2 spare bytes. The gaps of 8 and 5 bytes add up to the "length" 13 of a single problem;
    // the bytes behind the last entry's data are a problem of their own.
    EXPECT_EQ(Cdf({"check", "--json", "../A.CDF"}).out, R"({
  "archive": "../A.CDF",
  "entries": 2,
  "directory_end": 76,
  "archive_size": 94,
  "sound": false,
  "problems": [
    {
      "kind": "unused_bytes",
      "length": 13,
      "ranges": [
        {
          "position": 76,
          "length": 8
        },
        {
          "position": 85,
          "length": 5
        }
      ]
    },
    {
      "kind": "bytes_after_data",
      "position": 92,
      "length": 2
    }
  ],
  "portability": [
    {
      "index": 1,
      "name": "CON",
      "name_hex": "434f4e",
      "warnings": [
        {
          "kind": "windows_name",
          "reason": "device_name"
        }
      ]
    }
  ]
}
)");
    WriteArchive(PackFiles({{"CON", "a"}}));
    // A warning does not make an archive unsound: "sound" stays true and "problems" empty,
    // although "portability" has an entry.
    EXPECT_EQ(Cdf({"check", "--json", "../A.CDF"}).out, R"({
  "archive": "../A.CDF",
  "entries": 1,
  "directory_end": 42,
  "archive_size": 43,
  "sound": true,
  "problems": [],
  "portability": [
    {
      "index": 0,
      "name": "CON",
      "name_hex": "434f4e",
      "warnings": [
        {
          "kind": "windows_name",
          "reason": "device_name"
        }
      ]
    }
  ]
}
)");
}

// Names that this platform extracts but others do not, or show otherwise:
// warnings apart from the problems, which leave the status 0. The Windows
// reading of a name is masked on a terminal by its characters.
TEST_F(CdfTest, CheckWarnsOfNamesThatDoNotTravel) {
    // The first nine names draw 11 warnings between them: entries 2 and 8 have two each, the other
    // seven one. OK.TXT and the name with the byte 7F draw none, so they also show that the check
    // does not warn too much.
    WriteArchive(PackFiles({{"CON", "1"},
                            {"nul.txt", "2"},
                            {"LPT\xB9", "3"},
                            {"a.", "4"},
                            {"b ", "5"},
                            {"x<y", "6"},
                            {"caf\xC3\xA9", "7"},
                            {"n\xE9", "8"},
                            {"e\xCC\x81.", "9"},
                            {"OK.TXT", "10"},
                            {"A\x7F" "B", "11"}}));
    const std::string kWindows = ": warning: Windows will not extract it: the name ";
    const std::string kShown = ": warning: Windows programs of this format show the name as ";
    const std::string kNotUtf8 = ": warning: the name is not valid UTF-8: systems that read "
                                 "names as UTF-8 show it otherwise\n";
    // These lines are the same in a pipe and on a terminal but for the name of entry 8. That
    // entry's last warning also shows its Windows reading, which is masked by another rule, so
    // each expectation below adds that line itself.
    std::string common =
        "entry 0 (CON)" + kWindows + "is a device name\n" +
        "entry 1 (nul.txt)" + kWindows + "is a device name\n" +
        "entry 2 (LPT\xB9)" + kWindows + "is a device name\n" +
        "entry 2 (LPT\xB9)" + kNotUtf8 +
        "entry 3 (a.)" + kWindows + "ends in a full stop\n" +
        "entry 4 (b )" + kWindows + "ends in a space\n" +
        "entry 5 (x<y)" + kWindows + "holds a character that Windows forbids in file names\n" +
        "entry 6 (caf\xC3\xA9)" + kShown + "caf\xC3\x83\xC2\xA9\n" +
        "entry 7 (n\xE9)" + kNotUtf8 +
        "entry 8 (e\xCC\x81.)" + kWindows + "ends in a full stop\n";
    const std::string summary = "11 entries, no problems found, 11 portability warnings\n";
    RunResult piped = Cdf({"check", "../A.CDF"});
    // In the Windows reading each stored byte becomes one character, written as UTF-8: CC turns
    // into C3 8C and 81 into C2 81. In the same way the C3 A9 of entry 6 turns into C3 83 C2 A9.
    EXPECT_EQ(piped.out, common + "entry 8 (e\xCC\x81.)" + kShown + "e\xC3\x8C\xC2\x81.\n" + summary);
    EXPECT_EQ(piped.status, 0);
    RunOptions terminal;
    terminal.stdout_to = Output::kTerminal;
    RunResult shown = Cdf({"check", "../A.CDF"}, terminal);
    // The stored names byte by byte (0x81 is a C1 control); the reading by
    // characters: U+0081 is.
    std::string masked = common;
    // The replacement has the same 4 bytes but for 81, which becomes "?", so the searched text is
    // gone after each round and the loop ends.
    for (std::size_t at; (at = masked.find("e\xCC\x81.")) != std::string::npos;) {
        masked.replace(at, 4, "e\xCC?.");
    }
    // Masked by characters, the two bytes C2 81 become one "?". The reading of entry 6 stays whole
    // although it holds the byte 83, because there that byte is part of a printable character;
    // masking it by bytes would break it.
    EXPECT_EQ(shown.out, masked + "entry 8 (e\xCC?.)" + kShown + "e\xC3\x8C?.\n" + summary);
    EXPECT_EQ(shown.status, 0);

    RunResult json_run = Cdf({"check", "--json", "../A.CDF"});
    EXPECT_EQ(json_run.status, 0);
    json parsed = json::parse(json_run.out);
    EXPECT_EQ(parsed["sound"], true);
    // A list that is present but empty: comparing with json::array() would fail for null, which is
    // what a missing key gives on this non-const object.
    EXPECT_EQ(parsed["problems"], json::array());
    auto windows = [](const char *reason) {
        return json{{"kind", "windows_name"}, {"reason", reason}};
    };
    const json not_utf8 = {{"kind", "not_utf8"}};
    // json::array for every list: a braced list of one is the element
    // itself to clang.
    auto warned = [](int index, const char *name, const char *hex, json warnings) {
        // `name` is what the JSON must show, and `hex` what the archive stores. They differ for
        // names that are not UTF-8: the stored 6E E9 is shown as n followed by U+00E9 in UTF-8, so
        // only the hex form gives the exact bytes back.
        return json{{"index", index}, {"name", name}, {"name_hex", hex}, {"warnings", warnings}};
    };
    // Entries 9 and 10 have no warnings and must be absent, not listed with an empty array. Within
    // an entry the Windows warning comes first, as in the text report.
    EXPECT_EQ(parsed["portability"],
              json::array({warned(0, "CON", "434f4e", json::array({windows("device_name")})),
                           warned(1, "nul.txt", "6e756c2e747874", json::array({windows("device_name")})),
                           warned(2, "LPT\xC2\xB9", "4c5054b9", json::array({windows("device_name"), not_utf8})),
                           warned(3, "a.", "612e", json::array({windows("trailing_full_stop")})),
                           warned(4, "b ", "6220", json::array({windows("trailing_space")})),
                           warned(5, "x<y", "783c79", json::array({windows("forbidden_character")})),
                           warned(6, "caf\xC3\xA9", "636166c3a9",
                                  json::array({{{"kind", "shown_differently"},
                                                {"windows_text", "caf\xC3\x83\xC2\xA9"}}})),
                           warned(7, "n\xC3\xA9", "6ee9", json::array({not_utf8})),
                           warned(8, "e\xCC\x81.", "65cc812e",
                                  json::array({windows("trailing_full_stop"),
                                               {{"kind", "shown_differently"},
                                                {"windows_text", "e\xC3\x8C\xC2\x81."}}}))}));

    // With damage: the problems first, and the status they give. A name
    // that no platform extracts has no Windows warning of its own.
    WriteArchive(PackFiles({{"n\xE9/x", "1"}, {"A<B", "2"}}));
    RunResult both = Cdf({"check", "../A.CDF"});
    // The slash rules out extraction everywhere, so entry 0 gets no line about Windows, but it
    // still gets the one about UTF-8, which concerns how the name is shown. The summary counts
    // problems and warnings apart.
    EXPECT_EQ(both.out, "entry 0 (n\xE9/x): cannot be extracted: the name holds a slash\n"
                        "entry 0 (n\xE9/x)" + kNotUtf8 + "entry 1 (A<B)" + kWindows +
                            "holds a character that Windows forbids in file names\n"
                            "2 entries, 1 problem found, 2 portability warnings\n");
    // The status comes from the one problem: the two warnings would have left it at 0.
    EXPECT_EQ(both.status, 1);
}

// More problems than the report handles in one chunk, whose second entries
// run backwards through the directory: every line in full, in order.
TEST_F(CdfTest, CheckReportsManyOverlapsAndEqualNamesInOrder) {
    // Entries i and 39999 - i share their data, and their names ignoring case.
    const std::uint32_t half = 20000;
    // The directory takes 34 bytes for each of the 40000 entries, so the data begins at 8 +
    // 1360000 = 1360008. Only 20000 bytes of data follow, one for each pair.
    const auto data_at = static_cast<std::uint32_t>(8 + 34 * 2 * half);
    std::vector<Record> records;
    auto name = [](std::uint32_t i, bool upper) {
        char text[16];
        // Eight characters with the terminating zero to spare in both the buffer and the 13-byte
        // name field: `i` stays below 20000, so five digits are enough.
        std::snprintf(text, sizeof text, upper ? "N%05u.X" : "n%05u.x", i);
        return std::string(text);
    };
    for (std::uint32_t i = 0; i < 2 * half; ++i) {
        // Mirrors the second half onto the first: entry 20000 gets k = 19999 and entry 39999 gets
        // k = 0. So entry 0 and entry 39999 share one byte and a name that differs in case alone,
        // and the second entries of the pairs run downwards as the first ones run upwards.
        std::uint32_t k = i < half ? i : 2 * half - 1 - i;
        records.push_back({name(k, i >= half), data_at + k, 1, ""});
    }
    WriteArchive(BuildArchive(records, std::string(half, 'd')));
    std::string expected;
    char line[200];
    for (std::uint32_t i = 0; i < half; ++i) {
        std::snprintf(line, sizeof line,
                      "entry %u (%s) and entry %u (%s): data overlap (%08X-%08X and %08X-%08X)\n",
                      i, name(i, false).c_str(), 2 * half - 1 - i, name(i, true).c_str(), data_at + i,
                      data_at + i + 1, data_at + i, data_at + i + 1);
        expected += line;
    }
    // A second loop, because the report gives the overlaps of the whole archive before the first
    // pair of equal names; the two kinds are not interleaved by entry.
    for (std::uint32_t i = 0; i < half; ++i) {
        std::snprintf(line, sizeof line,
                      "entry %u (%s) and entry %u (%s): names equal ignoring case; a lookup by "
                      "name finds entry %u\n",
                      i, name(i, false).c_str(), 2 * half - 1 - i, name(i, true).c_str(), i);
        expected += line;
    }
    expected += "40000 entries, 40000 problems found\n";
    RunResult run = Cdf({"check", "../A.CDF"});
    // A plain comparison with the first 2000 characters as its message: on failure EXPECT_EQ would
    // print both reports, each of 40001 lines.
    EXPECT_TRUE(run.out == expected) << run.out.substr(0, 2000);
    EXPECT_EQ(run.status, 1);
}

// Overlaps in the order of their entries, whatever the order of the
// offsets: entries that begin at one offset (each is paired with the first
// of those reaching furthest before it), an entry whose own pair comes
// between those of the later entries paired with it, and offsets that
// differ in their low, middle and high bits only.
TEST_F(CdfTest, CheckOrdersOverlapsByTheirEntries) {
    // The pairs are found along the offsets but listed by their lower entry, then the higher. In
    // the first table row B, C and D are paired with A, B and B: B and C both reach 147, and B
    // comes first, so six overlapping pairs give three lines. In the second, D begins at 190,
    // before A at 200, so A's own pair is with D; its line still stands between those of C and E.
    // In the third the offsets rise from C to B to A, yet the pair of A and B is listed first.
    const std::vector<CheckCase> cases = {
        {"ties at one offset",
         BuildArchive({{"A", 144, 1, ""}, {"B", 144, 3, ""}, {"C", 144, 3, ""}, {"D", 144, 2, ""}},
                      "abc"),
         "entry 0 (A) and entry 1 (B): data overlap (00000090-00000091 and 00000090-00000093)\n"
         "entry 1 (B) and entry 2 (C): data overlap (00000090-00000093 and 00000090-00000093)\n"
         "entry 1 (B) and entry 3 (D): data overlap (00000090-00000093 and 00000090-00000092)\n"
         "4 entries, 3 problems found\n",
         1},
        {"a pair among the later ones",
         BuildArchive({{"A", 200, 10, ""}, {"B", 205, 1, ""}, {"C", 206, 1, ""},
                       {"D", 190, 11, ""}, {"E", 207, 1, ""}},
                      std::string(32, '-')),
         "entry 0 (A) and entry 1 (B): data overlap (000000C8-000000D2 and 000000CD-000000CE)\n"
         "entry 0 (A) and entry 2 (C): data overlap (000000C8-000000D2 and 000000CE-000000CF)\n"
         "entry 0 (A) and entry 3 (D): data overlap (000000C8-000000D2 and 000000BE-000000C9)\n"
         "entry 0 (A) and entry 4 (E): data overlap (000000C8-000000D2 and 000000CF-000000D0)\n"
         "12 bytes that no entry uses: 000000B2-000000BE\n"
         "5 entries, 5 problems found\n",
         1},
        {"offsets apart in every digit",
         BuildArchive({{"A", 0x40000000, 0x10, ""}, {"B", 0x100000, 0x3FF00010, ""},
                       {"C", 0x100, 0x100001, ""}},
                      "-"),
         "entry 0 (A): data 40000000-40000010 ends 1073741729 bytes past the end of the "
         "archive, whose size is 111 bytes\n"
         "entry 1 (B): data 00100000-40000010 ends 1073741729 bytes past the end of the "
         "archive, whose size is 111 bytes\n"
         "entry 2 (C): data 00000100-00100101 ends 1048722 bytes past the end of the archive, "
         "whose size is 111 bytes\n"
         "entry 0 (A) and entry 1 (B): data overlap (40000000-40000010 and 00100000-40000010)\n"
         "entry 1 (B) and entry 2 (C): data overlap (00100000-40000010 and 00000100-00100101)\n"
         "1 byte that no entry uses: 0000006E-0000006F\n"
         "3 entries, 6 problems found\n",
         1},
    };
    for (const CheckCase &c : cases) {
        WriteArchive(c.archive);
        RunResult run = Cdf({"check", "../A.CDF"});
        EXPECT_EQ(run.out, c.out) << c.label;
        EXPECT_EQ(run.status, c.status) << c.label;
    }
}

// The names in the text report go as stored into a pipe, and masked onto a
// terminal, in the lines of one entry and of two.
TEST_F(CdfTest, CheckMasksControlsInNamesOnATerminal) {
    // Four records put the data at 144. The first two entries overlap there, the first and third
    // have equal names ignoring case, and the fourth is empty and lies at the archive's end, so it
    // adds no problem about its data. The literals are split after \x01 because b and B are hex
    // digits and would be taken into the escape.
    WriteArchive(BuildArchive({{"A\x01" "B", 144, 2, ""},
                               {"C\x1B", 144, 1, ""},
                               {"a\x01" "b", 146, 1, ""},
                               {"d/\x7F", 147, 0, ""}},
                              "xyz"));
    const std::string kForbidden = ": warning: Windows will not extract it: the name holds a "
                                   "character that Windows forbids in file names\n";
    // Each row is a piece of the report: as stored, then as masked. An empty second string means
    // that the piece is the same in both, which suits the fixed wording between the names.
    const std::string lines[][2] = {
        {"entry 0 (A\x01" "B) and entry 1 (C\x1B)", "entry 0 (A?B) and entry 1 (C?)"},
        {": data overlap (00000090-00000092 and 00000090-00000091)\n", ""},
        {"entry 0 (A\x01" "B) and entry 2 (a\x01" "b)", "entry 0 (A?B) and entry 2 (a?b)"},
        {": names equal ignoring case; a lookup by name finds entry 0\n", ""},
        {"entry 3 (d/\x7F)", "entry 3 (d/?)"},
        {": cannot be extracted: the name holds a slash\n", ""},
        {"entry 0 (A\x01" "B)", "entry 0 (A?B)"},
        {kForbidden, ""},
        {"entry 1 (C\x1B)", "entry 1 (C?)"},
        {kForbidden, ""},
        {"entry 2 (a\x01" "b)", "entry 2 (a?b)"},
        {kForbidden, ""},
        {"4 entries, 3 problems found, 3 portability warnings\n", ""},
    };
    std::string stored;
    std::string masked;
    for (const auto &line : lines) {
        stored += line[0];
        // Builds both expectations from one table, so the two can differ in the names alone.
        masked += line[1].empty() ? line[0] : line[1];
    }
    RunResult piped = Cdf({"check", "../A.CDF"});
    EXPECT_EQ(piped.out, stored);
    RunOptions terminal;
    terminal.stdout_to = Output::kTerminal;
    RunResult shown = Cdf({"check", "../A.CDF"}, terminal);
    // Each control byte becomes one "?", in lines that name two entries as well as in those that
    // name one, and in the warnings as well as in the problems.
    EXPECT_EQ(shown.out, masked);
    EXPECT_EQ(shown.status, 1);
}

} // namespace
