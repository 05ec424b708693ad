// varno: lists a CDF archive, or extracts entries from it by name.
//
//   varno ARCHIVE            prints the entry count and every entry's name
//   varno ARCHIVE NAME...    extracts each named entry into the working
//                            directory
//
// Everything goes to standard output. The exit status is 0 for a run that
// completes and 1 for one that stops on an error, standard output that could
// not be written included. On a terminal, control bytes of names and paths
// are shown as '?'; into a pipe or a file every byte goes as it is.
#include <cinttypes>
#include <csignal>
#include <cstdio>

#include "cdf_archive.h"
#include "text_out.h"
#ifndef _WIN32
#include "platform_io.h"
#endif
#if defined(_WIN32)
#include "windows_names.h"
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

// Standard output, bound once at the start. On a terminal (on Windows, a
// console) names and paths are made harmless; on a Windows console a name
// shows as it reads in Windows-1252.
textout::TextOut g_out;

void PutName(const char *name) { textout::WriteName(g_out, name); }

// Prints a path as it was typed.
void PutPath(const char *path) { textout::WritePath(g_out, path); }

void PrintRefusal(const char *text, void (*put)(const char *)) {
    std::fputs("Couldn't open ", stdout);
    put(text);
    std::fputs(" file\nExiting!!!\n", stdout);
}

// Lists every entry; false when a record that the scan counted can no longer
// be read (the archive shrank): an entry never has an empty name.
bool ListEntries(std::FILE *archive, std::uint32_t count) {
    CdfEntry entry{};
    for (std::uint32_t index = 0; index < count; ++index) {
        ReadEntry(archive, index, entry);
        if (entry.name[0] == '\0') {
            return false;
        }
        PutName(entry.name);
        std::putchar('\n');
    }
    return true;
}

// True when the directory that the scan counted can still be read to its
// last record: a name that was not found was then truly not there, rather
// than lost with the end of an archive that shrank.
bool DirectoryStillWhole(std::FILE *archive, std::uint32_t count) {
    CdfEntry last{};
    if (count == 0) {
        return true;
    }
    ReadEntry(archive, count - 1, last);
    return last.name[0] != '\0';
}

// Extracts each named entry in turn; false at the first one whose output
// file cannot be made, after its message, and where the directory can no
// longer be read, as a listing then fails.
bool ExtractNamed(std::FILE *archive, std::uint32_t count, int argc,
                  char **argv) {
    CdfEntry entry{};
    for (int arg = 2; arg < argc; ++arg) {
        if (!FindEntry(archive, count, argv[arg], entry)) {
            if (!DirectoryStillWhole(archive, count)) {
                return false;
            }
            continue;
        }
        std::fputs("File: ", stdout);
        PutName(entry.name);
        std::printf(", offset: %" PRIX32 ", size: %" PRIX32 "\n", entry.offset,
                    entry.size);
        if (!ExtractEntry(archive, entry)) {
            PrintRefusal(entry.name, PutName);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    textout::ReopenClosedStandardStreams();
    g_out = textout::Bind(stdout);
#if defined(_WIN32)
    // Entry names are typed as text of the ANSI code page: each stands for
    // the stored bytes it reads as, so "café" finds the entry caf\xE9.
    for (int arg = 2; arg < argc; ++arg) {
        TextToStoredName(argv[arg]);
    }
#else
    // A closed pipe or a file size limit must surface as a failed write that
    // the run reports through its status, not as a signal that kills it.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // varno ends when its extraction ends, which removes the folder.
    cdf_platform_io::UsePrivateFolders(true);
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
        PrintRefusal(argv[1], PutPath);
        return Finish(kFailure);
    }
    std::uint32_t count = ScanDirectory(archive, nullptr, nullptr);
    std::printf("\nNum Entrys: %" PRIu32 "\n", count);
    int status = kSuccess;
    if (argc == 2) {
        if (!ListEntries(archive, count)) {
            status = kFailure;
        }
    } else if (!ExtractNamed(archive, count, argc, argv)) {
        status = kFailure;
    }
    std::fclose(archive);
    return Finish(status);
}
