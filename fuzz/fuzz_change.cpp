// libFuzzer target: cdf remove, rename and add, run in this process as the
// program runs them (their commands parsed by CLI11), on an archive made of
// the input's bytes, in a scratch folder of their own.
//
// The input: a byte that chooses the command (remove, rename, add, add
// --replace), two words ended by zero bytes (the name or pattern, or the
// old and new name, or the file's name and its bytes), then the archive.
//
// Checked: a change that is refused (any status but 0) leaves the archive
// byte for byte as it was; one that is made leaves an archive whose
// directory scan gives exactly the entries expected, each with its old
// bytes (or the file's), found by name as lookup finds them; either way
// nothing else is left in the folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cdf_archive.h"
#include "cdf_format.h"
#include "commands.h"
#include "cli/operands.h"
#include "cli/selection.h"

namespace {

void Check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

struct Entry {
    std::string name;
    std::string data;
};

std::string ReadAll(const std::string &path) {
    std::string bytes;
    std::FILE *in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        return bytes;
    }
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
        bytes.append(buffer, got);
    }
    std::fclose(in);
    return bytes;
}

void WriteAll(const std::string &path, const std::string &bytes) {
    std::FILE *out = std::fopen(path.c_str(), "wb");
    Check(out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() &&
              std::fclose(out) == 0,
          "scratch file written");
}

struct Scan {
    std::vector<CdfEntry> records;
};

void Collect(const CdfEntry &entry, void *context) {
    static_cast<Scan *>(context)->records.push_back(entry);
}

// The entries of the archive `bytes` as the directory scan gives them, each
// with the bytes of its data that lie in the archive.
std::vector<Entry> EntriesOf(const std::string &bytes, std::vector<CdfEntry> &records) {
    std::vector<Entry> entries;
    records.clear();
    if (bytes.empty()) {
        return entries;
    }
    std::string copy = bytes;
    std::FILE *stream = fmemopen(copy.data(), copy.size(), "rb");
    Check(stream != nullptr, "memory stream");
    Scan scan;
    ScanDirectory(stream, Collect, &scan);
    std::fclose(stream);
    for (const CdfEntry &record : scan.records) {
        std::uint64_t end = std::uint64_t{record.offset} + record.size;
        entries.push_back({record.name, end <= bytes.size()
                                            ? bytes.substr(record.offset, record.size)
                                            : std::string()});
    }
    records = scan.records;
    return entries;
}

std::set<std::string> NamesIn(const std::string &folder) {
    std::set<std::string> names;
    DIR *dir = opendir(folder.c_str());
    Check(dir != nullptr, "scratch folder listed");
    while (dirent *item = readdir(dir)) {
        std::string name = item->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    closedir(dir);
    return names;
}

// Runs cdf with `args` as main does; its exit status.
int RunCdf(const std::vector<std::string> &args) {
    CLI::App app{"", "cdf"};
    app.require_subcommand(1);
    app.allow_windows_style_options(false);
    app.option_defaults()->disable_flag_override();
    app.formatter(cdfcli::OperandFormatter());
    cdfcli::AddAddCommand(app);
    cdfcli::AddRemoveCommand(app);
    cdfcli::AddRenameCommand(app);
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    cdfcli::SetWordsAfterOptions({});
    try {
        app.parse(reversed);
    } catch (const CLI::RuntimeError &ended) {
        return ended.get_exit_code();
    } catch (const CLI::ParseError &) {
        return 2;
    }
    return 0;
}

std::string Scratch() {
    const char *parent = std::getenv("CDF_FUZZ_SCRATCH");
    std::string folder = std::string(parent != nullptr ? parent : "/tmp") + "/fuzz_change." +
                         std::to_string(getpid());
    mkdir(folder.c_str(), 0700);
    return folder;
}

// A word of the input, ended by a zero byte; at most 16 bytes are kept.
std::string Word(const std::uint8_t *&data, const std::uint8_t *end) {
    std::string word;
    while (data < end && *data != 0) {
        if (word.size() < 16) {
            word += static_cast<char>(*data);
        }
        ++data;
    }
    if (data < end) {
        ++data;
    }
    return word;
}

// The first entry whose name `name` is, ignoring case, as lookup finds it.
long FindFirst(const std::vector<Entry> &entries, const std::string &name) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (name.size() <= kCdfNameSize && NamesEqualNoCase(entries[i].name.c_str(), name.c_str())) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const std::string folder = Scratch();
    static bool quiet = [] {
        // The commands' messages and summaries go nowhere; libFuzzer keeps
        // its own standard error.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
        return true;
    }();
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    const std::uint8_t *end = data + size;
    const unsigned command = *data++ % 4;
    std::string first = Word(data, end);
    std::string second = Word(data, end);
    const std::string old_bytes(reinterpret_cast<const char *>(data),
                                static_cast<std::size_t>(end - data));
    const std::string archive = folder + "/A.CDF";
    const std::string input_name = "IN" + std::to_string(command); // for add
    for (const std::string &name : NamesIn(folder)) {
        std::string path = folder + "/" + name;
        unlink(path.c_str());
    }
    WriteAll(archive, old_bytes);
    std::vector<CdfEntry> old_records;
    std::vector<Entry> old_entries = EntriesOf(old_bytes, old_records);

    std::vector<std::string> args;
    std::vector<Entry> expected = old_entries;
    bool known = true; // the expected entries of a change that is made
    std::set<std::string> files = {"A.CDF"};
    if (command == 0) {
        args = {"remove", archive, first};
        cdfcli::Selection selection({first}, {});
        expected.clear();
        for (std::size_t i = 0; i < old_entries.size(); ++i) {
            if (selection.Offer(old_records[i]) == cdfcli::Selection::kNotChosen) {
                expected.push_back(old_entries[i]);
            }
        }
    } else if (command == 1) {
        args = {"rename", archive, first, second};
        long at = FindFirst(old_entries, first);
        if (at >= 0) {
            expected[static_cast<std::size_t>(at)].name = second;
        } else {
            known = false; // must be refused
        }
    } else {
        // The file's name is a word of the input, so that it may clash with
        // an entry or break the name rules; its bytes are the second word.
        std::string name = first.empty() ? input_name : first;
        if (name.find('/') != std::string::npos || name == "." || name == ".." ||
            name == "A.CDF") {
            name = input_name;
        }
        WriteAll(folder + "/" + name, second);
        files.insert(name);
        args = {"add", archive, folder + "/" + name};
        if (command == 3) {
            args.insert(args.begin() + 1, "--replace");
        }
        long at = FindFirst(old_entries, name);
        if (at < 0) {
            expected.push_back({name, second});
        } else if (command == 3) {
            expected[static_cast<std::size_t>(at)].data = second;
        } else {
            known = false; // must be refused
        }
    }

    int status = RunCdf(args);
    std::string new_bytes = ReadAll(archive);
    Check(NamesIn(folder) == files, "nothing is left in the folder");
    if (status != 0) {
        Check(new_bytes == old_bytes, "a refused change leaves the archive as it was");
        return 0;
    }
    Check(known, "a change that must be refused is refused");
    std::vector<CdfEntry> new_records;
    std::vector<Entry> got = EntriesOf(new_bytes, new_records);
    Check(got.size() == expected.size(), "the changed archive holds the entries expected");
    for (std::size_t i = 0; i < got.size() && i < expected.size(); ++i) {
        Check(got[i].name == expected[i].name, "each entry's name as expected");
        Check(got[i].data == expected[i].data, "each entry's bytes as expected");
        Check(std::uint64_t{new_records[i].offset} + new_records[i].size <= new_bytes.size(),
              "each entry's data lies in the archive");
        Check(FindFirst(got, got[i].name) == static_cast<long>(i),
              "each entry is the one lookup finds by its name");
    }
    return 0;
}
