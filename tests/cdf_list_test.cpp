// cdf list: names as stored into a pipe and masked on a terminal, the long
// listing, and --json parsed and compared byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdf_builder.h"
#include "cdf_fixture.h"

using cdftest::BuildArchive;
using cdftest::CdfTest;
using cdftest::Output;
using cdftest::PackFiles;
using cdftest::Record;
using cdftest::RunOptions;
using cdftest::RunResult;
using nlohmann::json;

namespace {

// Names of every awkward kind: a control byte, Windows-1252 bytes that are
// no UTF-8, valid UTF-8, a C1 byte, a name extraction refuses.
std::string AwkwardNames() {
    return BuildArchive({{"A\x01" "B", 178, 1, ""},
                         {"Caf\xE9", 179, 2, ""},
                         {"Caf\xC3\xA9", 181, 0, ""},
                         {"E\x80", 181, 3, ""},
                         {"a/b", 500, 3, ""}},
                        "1" "22" "333");
}

TEST_F(CdfTest, ListPrintsStoredBytesIntoAPipeAndMasksControlsOnATerminal) {
    WriteArchive(AwkwardNames());
    RunResult piped = Cdf({"list", "../A.CDF"});
    EXPECT_EQ(piped.out, "A\x01" "B\nCaf\xE9\nCaf\xC3\xA9\nE\x80\na/b\n");
    EXPECT_EQ(piped.status, 0);

    RunOptions terminal;
    terminal.stdout_to = Output::kTerminal;
    RunResult shown = Cdf({"list", "../A.CDF"}, terminal);
    EXPECT_EQ(shown.out, "A?B\nCaf\xE9\nCaf\xC3\xA9\nE?\na/b\n");
    EXPECT_EQ(shown.status, 0);
}

TEST_F(CdfTest, LongListingHasAlignedColumnsAndATotal) {
    WriteArchive(AwkwardNames());
    RunResult run = Cdf({"list", "-l", "../A.CDF"});
    EXPECT_EQ(run.out, "index  offset          size  name\n"
                       "    0  000000B2           1  A\x01" "B\n"
                       "    1  000000B3           2  Caf\xE9\n"
                       "    2  000000B5           0  Caf\xC3\xA9\n"
                       "    3  000000B5           3  E\x80\n"
                       "    4  000001F4           3  a/b\n"
                       "5 entries, 9 bytes\n");
    EXPECT_EQ(run.status, 0);

    // Wider indices widen their column; one entry, one byte.
    std::vector<cdftest::File> files(100001, {"F", ""});
    files[100000] = {"LAST", "x"};
    WriteArchive(PackFiles(files));
    RunResult many = Cdf({"list", "--long", "../A.CDF"});
    const std::string tail = " 99999  0033E16A           0  F\n"
                             "100000  0033E16A           1  LAST\n"
                             "100001 entries, 1 byte\n";
    ASSERT_GT(many.out.size(), tail.size());
    EXPECT_EQ(many.out.substr(many.out.size() - tail.size()), tail);
    EXPECT_EQ(many.out.substr(0, 67), " index  offset          size  name\n"
                                      "     0  0033E16A           0  F\n");
}

TEST_F(CdfTest, JsonListingParsesToEveryEntry) {
    WriteArchive(AwkwardNames());
    RunResult run = Cdf({"list", "--json", "../A.CDF"});
    ASSERT_EQ(run.status, 0) << run.err;
    json expected = json::parse(R"([
      {"index":0,"name":"A\u0001B","name_hex":"410142","offset":178,"size":1,"in_archive":true,"extractable":true,"portable":false},
      {"index":1,"name":"Café","name_hex":"436166e9","offset":179,"size":2,"in_archive":true,"extractable":true,"portable":false},
      {"index":2,"name":"Café","name_hex":"436166c3a9","offset":181,"size":0,"in_archive":true,"extractable":true,"portable":false},
      {"index":3,"name":"E€","name_hex":"4580","offset":181,"size":3,"in_archive":true,"extractable":true,"portable":false},
      {"index":4,"name":"a/b","name_hex":"612f62","offset":500,"size":3,"in_archive":false,"extractable":false,"portable":false}
    ])");
    EXPECT_EQ(json::parse(run.out), expected);

    WriteArchive("");
    RunResult empty = Cdf({"list", "--json", "../A.CDF"});
    EXPECT_EQ(empty.out, "[]\n");
    EXPECT_EQ(empty.status, 0);
}

// DEL, the C1 controls and the bidirectional controls are written as
// escapes (the same JSON value), into a pipe and onto a terminal alike;
// characters next to them are written as their own bytes.
TEST_F(CdfTest, JsonListingEscapesEveryTerminalControl) {
    struct Case {
        std::string stored;
        std::string json; // the name as the listing writes it
    };
    const std::vector<Case> cases = {
        {"A\x7F" "B", R"("A\u007fB")"},
        {"C\x9D", R"("C\u009d")"}, // not UTF-8: the byte stands for U+009D
        {"D\x93", "\"D\xE2\x80\x9C\""},   // ... and this one for U+201C
        {"E\xC2\x80", R"("E\u0080")"},
        {"F\xC2\x9B" "2J", R"("F\u009b2J")"},
        {"G\xC2\x9F", R"("G\u009f")"},
        {"H\xC2\xA0", "\"H\xC2\xA0\""},
        {"I\xE2\x80\xA9", R"("I\u2029")"},
        {"Q\xE2\x80\x8D", "\"Q\xE2\x80\x8D\""},
        {"R\xE2\x80\x8E", R"("R\u200e")"},
        {"J\xE2\x80\xAA", R"("J\u202a")"},
        {"K\xE2\x80\xAE" "gpj", R"("K\u202egpj")"},
        {"L\xE2\x80\xAF", "\"L\xE2\x80\xAF\""},
        {"M\xE2\x81\xA5", "\"M\xE2\x81\xA5\""},
        {"N\xE2\x81\xA6" "x" "\xE2\x81\xA9", R"("N\u2066x\u2069")"},
        {"O\xE2\x81\xAA", "\"O\xE2\x81\xAA\""},
        {"P\x01\x1F\"\t", R"("P\u0001\u001f\"\t")"},
    };
    std::vector<Record> records;
    const auto data_at = static_cast<std::uint32_t>(8 + 34 * cases.size());
    for (const Case &c : cases) {
        records.push_back({c.stored, data_at, 0, ""});
    }
    WriteArchive(BuildArchive(records));
    std::string expected = "[";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string hex;
        for (char byte : cases[i].stored) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(byte));
            hex += two;
        }
        expected += (i == 0 ? "\n  " : ",\n  ") + std::string("{\"index\":") +
                    std::to_string(i) + ",\"name\":" + cases[i].json + ",\"name_hex\":\"" + hex +
                    "\",\"offset\":" + std::to_string(data_at) +
                    ",\"size\":0,\"in_archive\":true,\"extractable\":true,\"portable\":" +
                    // Windows takes DEL in a name; every other name here
                    // holds bytes beyond ASCII or a control.
                    (i == 0 ? "true}" : "false}");
    }
    expected += "\n]\n";
    RunOptions terminal;
    terminal.stdout_to = Output::kTerminal;
    for (const RunOptions &options : {RunOptions{}, terminal}) {
        RunResult run = Cdf({"list", "--json", "../A.CDF"}, options);
        EXPECT_EQ(run.out, expected) << "terminal: " << (options.stdout_to == Output::kTerminal);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(json::parse(run.out).size(), cases.size());
    }
}

} // namespace
