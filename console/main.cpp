// varno: lists a CDF archive, or extracts entries from it by name.
//
//   varno ARCHIVE            prints the entry count and every entry's name
//   varno ARCHIVE NAME...    extracts each named entry into the working
//                            directory
//
// Everything goes to standard output. The exit status is 0 for a run that
// completes and 1 for one that stops on an error, standard output that could
// not be written included.
#include <cinttypes>
#include <csignal>
#include <cstdio>

#include "cdf_archive.h"
#if defined(_WIN32)
#include "windows_console.h"
#endif

namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

// The status to end with: a run whose text was lost on the way out has
// failed, whatever it did.
int Finish(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        return kFailure;
    }
    return status;
}

#if defined(_WIN32)
// Whether standard output is a console, where names show as they read.
bool g_console = false;
#endif

// Writes an entry's name as stored (on a Windows console, as it reads).
void PrintEntryName(const char *name) {
#if defined(_WIN32)
    PrintStoredName(stdout, name, g_console);
#else
    std::fputs(name, stdout);
#endif
}

void ListEntries(std::FILE *archive, std::uint32_t count) {
    CdfEntry entry{};
    for (std::uint32_t index = 0; index < count; ++index) {
        ReadEntry(archive, index, entry);
        PrintEntryName(entry.name);
        std::fputs("\n", stdout);
    }
}

// Extracts each named entry in turn; false at the first one whose output
// file cannot be made, after its message.
bool ExtractNamed(std::FILE *archive, std::uint32_t count, int argc,
                  char **argv) {
    CdfEntry entry{};
    for (int arg = 2; arg < argc; ++arg) {
        if (!FindEntry(archive, count, argv[arg], entry)) {
            continue;
        }
        std::fputs("File: ", stdout);
        PrintEntryName(entry.name);
        std::printf(", offset: %" PRIX32 ", size: %" PRIX32 "\n", entry.offset,
                    entry.size);
        if (!ExtractEntry(archive, entry)) {
            std::fputs("Couldn't open ", stdout);
            PrintEntryName(entry.name);
            std::fputs(" file\nExiting!!!\n", stdout);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
#if defined(_WIN32)
    g_console = StartWindowsConsole(argc, argv);
#else
    // A closed pipe or a file size limit must surface as a failed write that
    // the run reports through its status, not as a signal that kills it.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    if (argc < 2) {
        std::printf("Usage: VARNO.EXE <cdf file> \n"
                    "or     VARNO.EXE <cdf file> <file(s) to extract>\n"
                    "\n"
                    "Exiting!!!\n");
        return Finish(kFailure);
    }
    std::FILE *archive = OpenArchive(argv[1]);
    if (archive == nullptr) {
#if defined(_WIN32)
        std::fputs("Couldn't open ", stdout);
        PrintText(stdout, argv[1], g_console);
        std::fputs(" file\nExiting!!!\n", stdout);
#else
        std::printf("Couldn't open %s file\nExiting!!!\n", argv[1]);
#endif
        return Finish(kFailure);
    }
    std::uint32_t count = ScanDirectory(archive, nullptr, nullptr);
    std::printf("\nNum Entrys: %" PRIu32 "\n", count);
    int status = kSuccess;
    if (argc == 2) {
        ListEntries(archive, count);
    } else if (!ExtractNamed(archive, count, argc, argv)) {
        status = kFailure;
    }
    std::fclose(archive);
    return Finish(status);
}
