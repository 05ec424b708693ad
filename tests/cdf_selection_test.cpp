// How names, patterns and --exclude choose entries: alike for list and
// extract, and for the long and JSON listings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdf_builder.h"
#include "cdf_fixture.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using cdftest::CdfTest;
using cdftest::Lines;
using cdftest::NamesIn;
using cdftest::PackFiles;
using cdftest::RunResult;
using nlohmann::json;

namespace {

// Names of every shape that the pattern rules tell apart.
std::string PatternArchive() {
    // Order, names and contents all matter to the tests below. The listings are expected in this
    // order, and the long listing pins indexes and offsets, which shift when an earlier entry is
    // added, moved or resized. DATA10.BIN has one digit more than its neighbours, so "data?.bin"
    // misses it while "DATA[0-9]*" takes all three.
    return PackFiles({{"README.TXT", "r"},
                      {"Readme.Old", "o"},
                      {"notes.txt", "n"},
                      {"a[1]", "a"},
                      {"data1.bin", "1"},
                      {"data2.bin", "2"},
                      {"DATA10.BIN", "10"},
                      {"x*y", "x"}});
}

// Runs each set of arguments through list and then through extract -v, and holds both to the same
// names, messages and status.
TEST_F(CdfTest, NamesAndPatternsChooseTheSameEntriesForListAndExtract) {
    WriteArchive(PatternArchive());
    struct Case {
        std::vector<std::string> args;
        std::string names; // chosen, in directory order
        std::string err;
    };
    // Matching ignores case: "[!dr]*" drops README.TXT and Readme.Old as well as the three data
    // files, which leaves notes.txt, a[1] and x*y. Names come out in directory order whatever the
    // order of the arguments, while messages follow the arguments, one for each that chose
    // nothing.
    const std::vector<Case> cases = {
        {{"readme.txt"}, "README.TXT\n", ""},
        {{"*.txt"}, "README.TXT\nnotes.txt\n", ""},
        {{"data?.bin"}, "data1.bin\ndata2.bin\n", ""},
        {{"DATA[0-9]*"}, "data1.bin\ndata2.bin\nDATA10.BIN\n", ""},
        {{"[A-C]*"}, "a[1]\n", ""},
        {{"[!dr]*"}, "notes.txt\na[1]\nx*y\n", ""},
        {{"--exclude", "R*", "[^a-m]*"}, "notes.txt\nx*y\n", ""},
        // A name without pattern bytes is a name; "[1]" is a set of one.
        {{"a[1]"}, "", "cdf: ../A.CDF: a[1]: no such entry\n"},
        {{"a\\[1]"}, "a[1]\n", ""},
        {{"x\\*Y"}, "x*y\n", ""},
        {{"x*y"}, "x*y\n", ""},
        {{"*", "--exclude", "*.bin", "--exclude", "readme.*"}, "notes.txt\na[1]\nx*y\n", ""},
        // An unclosed '[' is itself.
        {{"a[1", "*.doc", "notes.txt"},
         "notes.txt\n",
         "cdf: ../A.CDF: a[1: no such entry\ncdf: ../A.CDF: *.doc: no such entry\n"},
        // Inside a set too; "[\\]]" is the set of ']' alone.
        {{"a[[]1[\\]]"}, "a[1]\n", ""},
        {{"*[\\*]?"}, "x*y\n", ""},
        {{"[\\a-\\b]*"}, "a[1]\n", ""},
        // What was there but excluded is told apart from what was not.
        {{"notes.txt", "--exclude", "NOTES.TXT"},
         "",
         "cdf: ../A.CDF: notes.txt: no entry left after --exclude\n"},
        {{"*", "x*y", "*.doc", "--exclude", "*"},
         "",
         "cdf: ../A.CDF: *: no entry left after --exclude\n"
         "cdf: ../A.CDF: x*y: no entry left after --exclude\n"
         "cdf: ../A.CDF: *.doc: no such entry\n"},
        {{"--exclude", "*"}, "", ""},
    };
    for (const Case &c : cases) {
        std::string label = c.args[0];
        // One argument that chooses nothing makes the status 1, even if others chose entries. A
        // lone --exclude that leaves nothing has no message and stays 0.
        int status = c.err.empty() ? 0 : 1;
        std::vector<std::string> list = {"list", "../A.CDF"};
        list.insert(list.end(), c.args.begin(), c.args.end());
        RunResult listed = Cdf(list);
        EXPECT_EQ(listed.out, c.names) << label;
        EXPECT_EQ(listed.err, c.err) << label;
        EXPECT_EQ(listed.status, status) << label;

        // Files left by the case before would upset the count below. The archive lies one level
        // up, so it outlasts this and is written only once.
        fs::remove_all(Work());
        fs::create_directory(Work());
        std::vector<std::string> extract = {"extract", "-v", "../A.CDF"};
        extract.insert(extract.end(), c.args.begin(), c.args.end());
        RunResult extracted = Cdf(extract);
        EXPECT_EQ(extracted.out, c.names) << label;
        EXPECT_EQ(extracted.err, c.err) << label;
        EXPECT_EQ(extracted.status, status) << label;
        for (const std::string &line : Lines(c.names)) {
            EXPECT_TRUE(fs::is_regular_file(Work() / line)) << label << ": " << line;
        }
        // With the check of each name above, an equal count shows that nothing beyond the chosen
        // entries was extracted.
        EXPECT_EQ(NamesIn(Work()).size(), Lines(c.names).size()) << label;
    }
}

TEST_F(CdfTest, PatternsFilterTheLongAndJsonListings) {
    WriteArchive(PatternArchive());
    // "*2*" takes out data2.bin alone. The others keep their index in the archive, 4 and 6, and
    // the offsets differ by 2 because the one byte of data2.bin still lies between them.
    RunResult long_list = Cdf({"list", "-l", "../A.CDF", "data*", "--exclude", "*2*"});
    EXPECT_EQ(long_list.out, "index  offset          size  name\n"
                             "    4  0000011C           1  data1.bin\n"
                             "    6  0000011E           2  DATA10.BIN\n"
                             "2 entries, 3 bytes\n");
    EXPECT_EQ(long_list.status, 0);
    RunResult json_list = Cdf({"list", "--json", "../A.CDF", "*.OLD", "nothing"});
    json entries = json::parse(json_list.out);
    // Asserted, so that a wrong count ends the test before entries[0] is used.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["index"], 1);
    EXPECT_EQ(entries[0]["name"], "Readme.Old");
    EXPECT_EQ(json_list.err, "cdf: ../A.CDF: nothing: no such entry\n");
    EXPECT_EQ(json_list.status, 1);
    // An empty choice still prints a valid JSON array.
    RunResult none = Cdf({"list", "--json", "../A.CDF", "--exclude", "*"});
    EXPECT_EQ(none.out, "[]\n");
}

} // namespace
