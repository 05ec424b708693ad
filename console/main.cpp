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
//
// The archive is read and extracted through the library's C interface
// (cdfarchive.h), as any program of a user's would.
#include <cinttypes>
#include <csignal>
#include <cstdio>

#include "cdfarchive.h"
#include "text_out.h"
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

// Entries listed per call: the records are read in blocks.
constexpr std::uint32_t kListBlock = 2048;

// Lists every entry; false when a record that the scan counted can no longer
// be read (the archive shrank), after the names before it.
bool ListEntries(const cdf_archive *archive) {
    static cdf_entry_t entries[kListBlock];
    std::uint32_t count = cdf_archive_count(archive);
    for (std::uint32_t first = 0; first < count; first += kListBlock) {
        std::uint32_t filled = 0;
        cdf_status_t status = cdf_archive_entries(archive, first, kListBlock, entries, &filled);
        for (std::uint32_t i = 0; i < filled; ++i) {
            PutName(entries[i].name);
            std::putchar('\n');
        }
        if (status != CDF_OK) {
            return false;
        }
    }
    return true;
}

// True when the directory that the scan counted can still be read to its
// last record: a name that was not found was then truly not there, rather
// than lost with the end of an archive that shrank.
bool DirectoryStillWhole(const cdf_archive *archive) {
    std::uint32_t count = cdf_archive_count(archive);
    cdf_entry_t last;
    return count == 0 || cdf_archive_entry(archive, count - 1, &last) == CDF_OK;
}

// Extracts each named entry in turn; false at the first one whose output
// file cannot be made, after its message, and where the directory can no
// longer be read, as a listing then fails.
bool ExtractNamed(const cdf_archive *archive, int argc, char **argv) {
    cdf_entry_t entry;
    for (int arg = 2; arg < argc; ++arg) {
        cdf_status_t found = cdf_archive_find(archive, argv[arg], &entry);
        if (found != CDF_OK) {
            if (found != CDF_ERR_NOT_FOUND || !DirectoryStillWhole(archive)) {
                return false;
            }
            continue;
        }
        std::fputs("File: ", stdout);
        PutName(entry.name);
        std::printf(", offset: %" PRIX32 ", size: %" PRIX32 "\n", entry.offset,
                    entry.size);
        if (cdf_archive_extract(archive, &entry, nullptr, 0, nullptr, nullptr) != CDF_OK) {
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
#endif
    // varno ends when its extraction ends, which removes the folder.
    cdf_use_private_folders(1);
    if (argc < 2) {
        std::printf("Usage: VARNO.EXE <cdf file> \n"
                    "or     VARNO.EXE <cdf file> <file(s) to extract>\n"
                    "\n"
                    "Exiting!!!\n");
        return Finish(kFailure);
    }
    cdf_archive *archive = nullptr;
    if (cdf_archive_open(argv[1], &archive) != CDF_OK) {
        PrintRefusal(argv[1], PutPath);
        return Finish(kFailure);
    }
    std::printf("\nNum Entrys: %" PRIu32 "\n", cdf_archive_count(archive));
    int status = kSuccess;
    if (argc == 2) {
        if (!ListEntries(archive)) {
            status = kFailure;
        }
    } else if (!ExtractNamed(archive, argc, argv)) {
        status = kFailure;
    }
    cdf_archive_close(archive);
    return Finish(status);
}
