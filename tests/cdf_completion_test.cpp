// The bash completion of cdf, driven through bash's completion variables
// and typed into an interactive bash on a terminal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cdf_builder.h"
#include "cdf_fixture.h"
#include "programs.h"
#include "test_files.h"

namespace fs = std::filesystem;
using cdftest::CdfTest;
using cdftest::Lines;
using cdftest::PackFiles;
using cdftest::Read;
using cdftest::RunOptions;
using cdftest::RunResult;
using cdftest::Write;

namespace {

TEST_F(CdfTest, CompletionOffersCommandsOptionsArchivesAndEntryNames) {
    WriteArchive(PackFiles({{"README.TXT", "r"}, {"Readme.Old", "o"}, {"other", "x"}}));
    Write(Work() / "A.CDF", Read(Archive()));
    Write(Work() / "b.cdf", "");
    Write(Work() / "notes.txt", "");
    fs::create_directory(Work() / "sub");
    struct Case {
        std::string words; // the last word is being completed
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"cdf ''", "--help\n--version\nadd\ncheck\ncreate\nextract\nhelp\nlist\nmount\n"
                   "remove\nrename\n"},
        {"cdf c", "check\ncreate\n"},
        {"cdf re", "remove\nrename\n"},
        {"cdf list ''", "A.CDF\nb.cdf\nsub\n"},
        {"cdf list --", "--exclude\n--help\n--json\n--long\n"},
        {"cdf check -l ''", "A.CDF\nb.cdf\nsub\n"},
        {"cdf extract A.CDF ''", "README.TXT\nReadme.Old\nother\n"},
        {"cdf extract -k A.CDF rea", "README.TXT\nReadme.Old\n"},
        {"cdf extract -C sub A.CDF O", "other\n"},
        {"cdf extract -C ''", "sub\n"},
        {"cdf extract A.CDF --no", "--no-progress\n"},
        {"cdf extract -j 2 A.CDF O", "other\n"},
        {"cdf extract A.CDF --jo", "--jobs\n"},
        {"cdf create new.cdf n", "notes.txt\n"},
        {"cdf add -r A.CDF n", "notes.txt\n"},
        {"cdf remove A.CDF rea", "README.TXT\nReadme.Old\n"},
        {"cdf rename A.CDF o", "other\n"},
        {"cdf rename A.CDF other ''", ""},
        {"cdf add --re", "--replace\n"},
        {"cdf mount A.CDF ''", "sub\n"},
        {"cdf mount A.CDF sub ''", ""},
        {"cdf mount -", "--foreground\n--help\n-f\n-o\n"},
        {"cdf mount -o allow", "allow_other\n"},
        {"cdf mount -o ro A.CDF ''", "sub\n"},
    };
    const fs::path script = fs::path(CDF_COMPLETION_SCRIPT);
    const std::string path = "PATH=" + fs::path(cdftest::CdfPath()).parent_path().string() +
                             ":/usr/bin:/bin";
    for (const Case &c : cases) {
        std::string program = "source \"$0\"; COMP_WORDS=(" + c.words +
                              "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _cdf; "
                              "printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort | grep .";
        RunOptions options;
        options.environment = {path};
        RunResult run = cdftest::Run({"bash", "-c", program, script.string()}, Work(), options);
        EXPECT_EQ(run.out, c.expected) << c.words;
        EXPECT_EQ(run.err, "") << c.words;
    }
}

// What an interactive bash runs once `keys` are typed at its prompt, the
// completion loaded: a printf put before the completed line prints each of
// its words in brackets.
std::string CompletedWords(const fs::path &dir, const std::string &keys) {
    const fs::path rc = dir / "completion-rc";
    Write(rc, "source '" CDF_COMPLETION_SCRIPT "'\nPS1='$ '\n");
    RunOptions options;
    options.stdin_from = cdftest::Input::kPipe;
    options.stdin_bytes = keys + "\t\x01printf '[%s]\\n' \rexit\r";
    options.environment = {"PATH=" + fs::path(cdftest::CdfPath()).parent_path().string() +
                               ":/usr/bin:/bin",
                           "INPUTRC=/dev/null", "HOME=" + dir.string()};
    // script gives bash a terminal of its own, where readline completes.
    RunResult run = cdftest::Run(
        {"script", "-q", "-c", "bash --rcfile '" + rc.string() + "' -i", "/dev/null"}, dir,
        options);
    std::string words;
    // A line of its own, or behind the terminal's codes at the end of the
    // typed line.
    static const std::regex kWord("(^|\r)\\[([^\r]*)\\]\r?$");
    for (const std::string &line : Lines(run.out)) {
        std::smatch match;
        if (std::regex_search(line, match, kWord)) {
            words += match[2].str() + "\n";
        }
    }
    return words;
}

TEST_F(CdfTest, CompletionInAnInteractiveShellQuotesWhatItOffers) {
    if (access("/usr/bin/script", X_OK) != 0) {
        GTEST_SKIP() << "no script(1) to give bash a terminal";
    }
    WriteArchive(PackFiles({{"My File.txt", "m"}, {"a*b", "s"}, {"other", "o"}}));
    Write(Work() / "A.CDF", Read(Archive()));
    Write(Work() / "my arch.cdf", Read(Archive()));
    Write(Work() / "aXb", ""); // what "a*b" would expand to
    fs::create_directory(Work() / "sub");
    struct Case {
        std::string keys;
        std::string words;
    };
    const std::vector<Case> cases = {
        {"cdf extract A.CDF My", "cdf\nextract\nA.CDF\nMy File.txt\n"},
        {"cdf extract A.CDF a", "cdf\nextract\nA.CDF\na*b\n"},
        {"cdf extract 'my arch.cdf' oth", "cdf\nextract\nmy arch.cdf\nother\n"},
        {"cdf list my\\ arch.cdf OTH", "cdf\nlist\nmy arch.cdf\nother\n"},
        {"cdf extract --directory=su", "cdf\nextract\n--directory=sub/\n"},
        {"cdf extract --directory=sub A.CDF oth", "cdf\nextract\n--directory=sub\nA.CDF\nother\n"},
        {"cdf list A.CDF --exclude o", "cdf\nlist\nA.CDF\n--exclude\nother\n"},
        {"cdf help ext", "cdf\nhelp\nextract\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CompletedWords(Work(), c.keys), c.words) << c.keys;
    }
}

} // namespace
