// The C interface of cdfarchive.h over the reader: the scan, lookup and
// extraction of cdf_archive.cpp (through archive_source.h) and the rules of
// cdf_format.h. An open archive's stream is read by position only, so that
// threads may share it.
#include "cdfarchive.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "archive_source.h"
#include "cdf_format.h"
#include "cdfarchive_internal.h"
#include "platform_io.h"
#include "safe_files.h"

// The layout of the public entry is part of the ABI of libcdfarchive.so.1.
static_assert(sizeof(cdf_status_t) == 4, "cdf_status_t is an int");
// Callers compiled against the header read these fields at fixed offsets, so moving or resizing
// one breaks programs already built. The numbers also bound the fields: name has at most 14 bytes
// (20 to 34) and text at most 40 (34 to 74).
static_assert(offsetof(cdf_entry_t, refusal) == 16 && offsetof(cdf_entry_t, name) == 20 &&
                  offsetof(cdf_entry_t, text) == 34 && offsetof(cdf_entry_t, tail) == 74 &&
                  sizeof(cdf_entry_t) == 88,
              "cdf_entry_t keeps its layout within a major version");

namespace {

// Records read per block by cdf_archive_entries.
constexpr std::uint32_t kRecordsPerBlock = 2048;
// Bytes handed on per call of a cdf_output_fn_t by cdf_archive_copy from a
// file; an archive in memory is handed on in pieces of kMemoryPiece.
constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr std::size_t kMemoryPiece = 1024 * 1024;

// The strings are literals, so the pointers that cdf_strerror and cdf_status_name hand out stay
// valid for the whole run and are not to be freed.
struct StatusText {
    cdf_status_t status;
    const char *name;
    const char *text;
};

// The name comes from the code's own spelling: CDF_STATUS(CDF_OK, "no error") becomes {CDF_OK,
// "CDF_OK", "no error"}, so the two cannot drift apart.
#define CDF_STATUS(code, text) {code, #code, text}
// A new status needs a row here; without one cdf_strerror answers "unknown error" and
// cdf_status_name null. If the system gives its reason, it must be added to CarriesErrno as well.
constexpr StatusText kStatusTexts[] = {
    CDF_STATUS(CDF_OK, "no error"),
    CDF_STATUS(CDF_ERR_ARGUMENT, "invalid argument"),
    CDF_STATUS(CDF_ERR_NO_MEMORY, "out of memory"),
    CDF_STATUS(CDF_ERR_UNSUPPORTED, "not supported by this build or platform"),
    CDF_STATUS(CDF_ERR_CANCELLED, "stopped by the caller"),
    CDF_STATUS(CDF_ERR_OPEN, "the archive cannot be opened"),
    CDF_STATUS(CDF_ERR_NOT_A_FILE, "not a file that can be read by position"),
    CDF_STATUS(CDF_ERR_READ, "the archive cannot be read"),
    CDF_STATUS(CDF_ERR_INDEX, "no entry has this index"),
    CDF_STATUS(CDF_ERR_NOT_FOUND, "no entry has this name"),
    CDF_STATUS(CDF_ERR_RANGE, "the bytes asked for begin past the end of the entry"),
    CDF_STATUS(CDF_ERR_DATA_OUTSIDE, "the entry's data does not lie wholly in the archive"),
    CDF_STATUS(CDF_ERR_SHRUNK, "the archive is shorter than when it was opened"),
    CDF_STATUS(CDF_ERR_NAME_EMPTY, "the name is empty"),
    CDF_STATUS(CDF_ERR_NAME_FULL_STOPS, "the name is made of full stops alone"),
    CDF_STATUS(CDF_ERR_NAME_SLASH, "the name holds a slash"),
    CDF_STATUS(CDF_ERR_NAME_BACKSLASH, "the name holds a backslash"),
    CDF_STATUS(CDF_ERR_NAME_COLON, "the name holds a colon"),
    CDF_STATUS(CDF_ERR_NAME_RESERVED, "the name is one that Windows keeps for itself"),
    CDF_STATUS(CDF_ERR_NAME_TOO_LONG, "the name is longer than 12 bytes"),
    CDF_STATUS(CDF_ERR_NAME_START, "the name does not begin with an ASCII letter or digit"),
    CDF_STATUS(CDF_ERR_NAME_EQUAL, "the name equals another entry's, ignoring case"),
    CDF_STATUS(CDF_ERR_IS_ARCHIVE, "the name stands for the archive itself"),
    CDF_STATUS(CDF_ERR_NOT_REGULAR, "something other than a regular file has the name"),
    CDF_STATUS(CDF_ERR_NOT_WRITABLE, "the existing file may not be written"),
    CDF_STATUS(CDF_ERR_EXISTS, "a file has the name"),
    CDF_STATUS(CDF_ERR_CREATE, "the file cannot be created"),
    CDF_STATUS(CDF_ERR_WRITE, "the file cannot be written"),
    CDF_STATUS(CDF_ERR_MAY_BE_ARCHIVE,
               "a file under another spelling of the archive's name may be the archive"),
    CDF_STATUS(CDF_ERR_INPUT_IS_FOLDER, "the source is a folder"),
    CDF_STATUS(CDF_ERR_INPUT_NOT_REGULAR, "the source is not a regular file"),
    CDF_STATUS(CDF_ERR_INPUT_TOO_LARGE, "the source is larger than an entry can be (4 GiB - 1)"),
    CDF_STATUS(CDF_ERR_INPUT_READ, "a source cannot be read"),
    CDF_STATUS(CDF_ERR_INPUT_CHANGED, "a source changed while the archive was being written"),
    CDF_STATUS(CDF_ERR_INPUT_IS_ARCHIVE, "the source is the archive itself"),
    CDF_STATUS(CDF_ERR_TOO_LARGE, "the archive would not fit 32-bit positions"),
    CDF_STATUS(CDF_ERR_ENTRY_EXISTS, "the archive holds an entry of this name"),
    CDF_STATUS(CDF_ERR_NOT_SOUND, "the archive is not sound"),
    CDF_STATUS(CDF_ERR_READ_ONLY, "the archive is read-only"),
    CDF_STATUS(CDF_ERR_NOT_AN_ARCHIVE, "the file is not an archive"),
    CDF_STATUS(CDF_ERR_LOCKED, "another program is changing the archive"),
    CDF_STATUS(CDF_ERR_ARCHIVE_CHANGED, "the archive changed while it was being read"),
    CDF_STATUS(CDF_ERR_SYNC, "the new archive cannot be sent to the disk"),
    CDF_STATUS(CDF_ERR_REPLACE, "the new archive cannot take the archive's name"),
    CDF_STATUS(CDF_ERR_PATH_TOO_LONG, "the path is too long"),
    CDF_STATUS(CDF_ERR_OVERLAP, "the entry's data overlaps the directory or other data"),
    CDF_STATUS(CDF_ERR_NO_LOCKS, "the archive's file system keeps no locks"),
    CDF_STATUS(CDF_ERR_LOCK, "the archive cannot be locked"),
};
#undef CDF_STATUS

// A linear search that gives null for a number not in the table, which a C caller can easily pass
// in a cdf_status_t.
const StatusText *FindStatus(cdf_status_t status) {
    for (const StatusText &known : kStatusTexts) {
        if (known.status == status) {
            return &known;
        }
    }
    return nullptr;
}

// The codes whose reason the system gave, in errno.
bool CarriesErrno(cdf_status_t status) {
    // Fail sets errno to 0 for a code that is not listed here, so leaving out one that has a
    // system reason would lose that reason on its way to the caller.
    switch (status) {
    case CDF_ERR_OPEN:
    case CDF_ERR_NOT_A_FILE:
    case CDF_ERR_READ:
    case CDF_ERR_CREATE:
    case CDF_ERR_WRITE:
    case CDF_ERR_INPUT_READ:
    case CDF_ERR_SYNC:
    case CDF_ERR_REPLACE:
        return true;
    default:
        return false;
    }
}

using cdf_c::Fail;

// Turns the reader's judgement of a name into the public code. FillEntry, Extract and both name
// checks go through it, so that they report the same problem alike.
cdf_status_t NameStatus(CdfNameProblem problem) {
    switch (problem) {
    case CdfNameProblem::kNone:
        return CDF_OK;
    case CdfNameProblem::kEmpty:
        return CDF_ERR_NAME_EMPTY;
    case CdfNameProblem::kFullStops:
        return CDF_ERR_NAME_FULL_STOPS;
    case CdfNameProblem::kSlash:
        return CDF_ERR_NAME_SLASH;
    case CdfNameProblem::kBackslash:
        return CDF_ERR_NAME_BACKSLASH;
    case CdfNameProblem::kColon:
        return CDF_ERR_NAME_COLON;
    case CdfNameProblem::kReserved:
        return CDF_ERR_NAME_RESERVED;
    }
    // Reached only by a value outside the enumerators. It counts as a refusal, so an unforeseen
    // problem is not passed on as CDF_OK.
    return CDF_ERR_NAME_EMPTY;
}

// The record head and tail of a public entry, for the reader's calls; false
// when its name is not zero-terminated within the field and one byte more.
bool ToRecord(const cdf_entry_t &entry, CdfEntry &record) {
    // The entry comes from the caller, who may have filled or changed it. The name is later read
    // as a zero-terminated string, so the zero must be found within the field first.
    if (std::memchr(entry.name, '\0', sizeof entry.name) == nullptr) {
        return false;
    }
    // This copy takes its size from the record's field, and the one in FillEntry takes it from the
    // public field. The two name fields must therefore have equal sizes, and so must the two
    // tails, or one of the copies would run past its source.
    std::memcpy(record.name, entry.name, sizeof record.name);
    record.offset = entry.offset;
    record.size = entry.size;
    std::memcpy(record.tail, entry.tail, sizeof record.tail);
    return true;
}

// Decodes one raw directory record into the public entry. The refusal is worked out here once, so
// a listing can show what is wrong with an entry without trying to extract it.
void FillEntry(const cdf_archive &archive, std::uint32_t index, const unsigned char *bytes,
               cdf_entry_t &entry) {
    CdfEntry record;
    CdfDecodeRecord(bytes, record);
    entry.index = index;
    entry.offset = record.offset;
    entry.size = record.size;
    std::size_t size = std::strlen(record.name);
    entry.name_size = static_cast<std::uint32_t>(size);
    std::memcpy(entry.name, record.name, sizeof entry.name);
    CdfPutNameAsText(record.name, size, entry.text);
    std::memcpy(entry.tail, record.tail, sizeof entry.tail);
    entry.refusal = NameStatus(CdfNameProblemOf(record.name));
    // A bad name takes precedence over data outside the archive. The sum is made in 64 bits:
    // offset 4294967000 with size 1000 would wrap to 704 in 32 bits and seem to fit. Data that
    // ends exactly at the archive's length is accepted. With an unknown length nothing is judged
    // here, and a later read has to find the data missing.
    if (entry.refusal == CDF_OK && archive.length_known &&
        std::uint64_t{record.offset} + record.size > archive.length) {
        entry.refusal = CDF_ERR_DATA_OUTSIDE;
    }
}

// An archive over `stream`, taken by it, or the failure to open one.
cdf_status_t OpenStream(std::FILE *stream, cdf_archive **archive) {
    // errno still holds the reason from the failed opening, so nothing may change it between that
    // call and this test. Both codes carry errno, which is why they are returned without Fail.
    if (stream == nullptr) {
        return errno == EISDIR || errno == ESPIPE ? CDF_ERR_NOT_A_FILE : CDF_ERR_OPEN;
    }
    cdf_archive *made = new (std::nothrow) cdf_archive{};
    if (made == nullptr) {
        // The stream belongs to this function from the call on, so it is closed on failure too;
        // callers must not close it themselves.
        std::fclose(stream);
        return Fail(CDF_ERR_NO_MEMORY);
    }
    // Serials begin at 1, which leaves 0 for "nothing kept yet" in Extract. A new archive may get
    // the address of a closed one, so the address could not tell them apart; the serial can. It is
    // atomic because threads may open archives at the same time.
    static std::atomic<std::uint64_t> opened{0};
    made->serial = ++opened;
    made->source.stream = stream;
    made->source.by_position = true;
    // Only a length found here is used for bounds checks. The one found by seeking below leaves
    // length_known false and is merely what cdf_archive_size reports.
    made->length_known = cdf_source::KnownLength(made->source, made->length);
    if (!made->length_known) {
        // A device: its length as the system tells it, found while no other
        // thread can use the stream, which is then put back where it was (a
        // descriptor handed in shares that position with its duplicate).
#ifdef _WIN32
        __int64 was = _ftelli64(stream);
        if (was >= 0 && _fseeki64(stream, 0, SEEK_END) == 0) {
            // A failed tell gives -1, which would become a huge unsigned length; the maximum turns
            // it into 0.
            made->length = static_cast<std::uint64_t>(std::max<__int64>(_ftelli64(stream), 0));
            _fseeki64(stream, was, SEEK_SET);
        }
#else
        off_t was = ftello(stream);
        if (was >= 0 && fseeko(stream, 0, SEEK_END) == 0) {
            // As on Windows, -1 from a failed tell becomes 0 and not a huge length.
            made->length = static_cast<std::uint64_t>(std::max<off_t>(ftello(stream), 0));
            fseeko(stream, was, SEEK_SET);
        }
#endif
    }
    // Without a callback the scan only counts the entries. The count is fixed from here on, and
    // later index checks rely on it.
    if (!cdf_source::Scan(made->source, nullptr, nullptr, made->count)) {
        // Closing the stream may change errno, so the scan's reason is kept across it for
        // CDF_ERR_READ. The caller's pointer is still null, as it is set only on success.
        int error = errno;
        cdf_archive_close(made);
        errno = error;
        return CDF_ERR_READ;
    }
    *archive = made;
    return CDF_OK;
}

// The public record `index`, read afresh.
cdf_status_t ReadRecord(const cdf_archive &archive, std::uint32_t index, cdf_entry_t &entry) {
    unsigned char record[kCdfRecordSize];
    // The read gives the number of bytes got, or a negative value on failure.
    long long got =
        cdf_source::Read(archive.source, record, sizeof record, CdfRecordPosition(index));
    if (got < 0) {
        return CDF_ERR_READ;
    }
    // The index was within the count taken at opening, so a record cut short means that the
    // archive has lost bytes since then. The entry is left untouched, as it is filled only from a
    // whole record.
    if (got < static_cast<long long>(sizeof record)) {
        return Fail(CDF_ERR_SHRUNK);
    }
    FillEntry(archive, index, record, entry);
    return CDF_OK;
}

#ifndef CDF_NO_FILE_OUTPUT
// The public progress callback as the reader's copy step.
struct ProgressStep {
    // This lives on the stack of Extract and is passed by address, so it may be used only while
    // that call runs.
    cdf_progress_fn_t progress;
    void *context;
    std::uint64_t total;
};

// The public callback answers 0 to go on and anything else to stop; the copy step wants true to go
// on, hence the comparison with 0.
bool TellProgress(std::uint64_t copied, void *context) {
    auto *step = static_cast<ProgressStep *>(context);
    return step->progress(step->context, copied, step->total) == 0;
}

// Has to run straight after the extraction, because it reads errno or leaves it for the caller.
// `stopped` tells a copy ended by the progress callback from a failed write, as both arrive as
// kCdfWriteFailed.
cdf_status_t ExtractStatus(CdfExtractResult result, bool stopped) {
    switch (result) {
    case kCdfExtracted:
        return CDF_OK;
    case kCdfBadName:
        return Fail(CDF_ERR_NAME_EMPTY); // names are judged before; not reached
    case kCdfDataOutside:
        return Fail(CDF_ERR_DATA_OUTSIDE);
    case kCdfIsArchive:
        return Fail(CDF_ERR_IS_ARCHIVE);
    case kCdfMayBeArchive:
        return Fail(CDF_ERR_MAY_BE_ARCHIVE);
    case kCdfNotRegular:
        return Fail(CDF_ERR_NOT_REGULAR);
    case kCdfNotWritable:
        return Fail(CDF_ERR_NOT_WRITABLE);
    case kCdfExists:
        return Fail(CDF_ERR_EXISTS);
    case kCdfCreateFailed:
        // A path that is too long has its own code, which says it all, so Fail clears errno;
        // another failure to create keeps the system's reason.
        return errno == ENAMETOOLONG ? Fail(CDF_ERR_PATH_TOO_LONG) : CDF_ERR_CREATE;
    case kCdfWriteFailed:
        return stopped ? Fail(CDF_ERR_CANCELLED) : CDF_ERR_WRITE;
    }
    return CDF_ERR_WRITE;
}
#endif

// The extraction of cdfarchive.h into `folder` ("" for the working
// directory).
cdf_status_t Extract(const cdf_archive *archive, const cdf_entry_t *entry, const char *folder,
                     unsigned flags, cdf_progress_fn_t progress, void *context) {
    CdfEntry record;
    // An unknown flag bit fails the call and is not ignored. ToRecord stands last because it
    // dereferences the entry, which must have passed the null test by then.
    if (archive == nullptr || entry == nullptr || (flags & ~CDF_EXTRACT_KEEP_EXISTING) != 0 ||
        !ToRecord(*entry, record)) {
        return Fail(CDF_ERR_ARGUMENT);
    }
#ifdef CDF_NO_FILE_OUTPUT
    (void)folder;
    (void)progress;
    (void)context;
    // The arguments are judged before this, so even a build without file output answers a wrong
    // call with CDF_ERR_ARGUMENT.
    return Fail(CDF_ERR_UNSUPPORTED);
#else
    // The name is judged afresh and the entry's refusal field is not consulted, since the caller
    // may have changed either of them. This must come before the name is used to make a file.
    cdf_status_t name = NameStatus(CdfNameProblemOf(record.name));
    if (name != CDF_OK) {
        return Fail(name);
    }
    CdfExtractMode mode =
        (flags & CDF_EXTRACT_KEEP_EXISTING) != 0 ? kCdfKeepExisting : kCdfReplaceExisting;
    ProgressStep step{progress, context, record.size};
    bool stopped = false;
    // What this thread keeps of the archive file it extracted from last
    // (many threads may extract from one archive at once, each keeping its
    // own): the file is then looked at once for many entries, and small
    // entries are read a block at a time.
    struct Kept {
        // 0 matches no archive opened over a stream, so the first extraction in a thread always
        // sets up its own state.
        std::uint64_t serial = 0;
        CdfArchiveFile file;
    };
    thread_local Kept kept;
    CdfArchiveFile *file = nullptr;
    // An archive in memory has no file to look at, so it passes null and leaves what the thread
    // keeps of another archive alone.
    if (archive->source.stream != nullptr) {
        // Another serial means that what is kept belongs to a different archive, perhaps a closed
        // one, and must be dropped before use. A thread that alternates between two archives
        // therefore starts anew at each switch.
        if (kept.serial != archive->serial) {
            kept.file = CdfArchiveFile{};
            kept.serial = archive->serial;
        }
        file = &kept.file;
    }
    // The step function is passed only when there is a progress callback, as TellProgress calls it
    // without a null test.
    CdfExtractResult result =
        cdf_source::Extract(archive->source, folder, record, mode,
                            progress != nullptr ? TellProgress : nullptr, &step, stopped, file);
    return ExtractStatus(result, stopped);
#endif
}

#ifdef _WIN32
// `text` (UTF-8) as a wide string of the system; false when it is no UTF-8.
bool WidePath(const char *text, std::unique_ptr<wchar_t[]> &wide) {
    // The length -1 makes the system count the ending zero too, so "abc" gives n = 4 and the
    // buffer needs no extra place. The flag makes malformed UTF-8 fail with 0 instead of being
    // replaced by other characters, which could name another file.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (n <= 0) {
        return false;
    }
    wide.reset(new (std::nothrow) wchar_t[static_cast<std::size_t>(n)]);
    return wide != nullptr &&
           MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.get(), n) == n;
}
#endif

} // namespace

#ifdef _WIN32
// Gives a descriptor that the caller has to close, or -1 with errno set.
int cdf_c::OpenUtf8(const char *path) {
    std::unique_ptr<wchar_t[]> wide;
    if (!WidePath(path, wide)) {
        // The conversion functions of Windows do not report through errno, so it is set here for
        // the CDF_ERR_OPEN that the caller returns.
        errno = EINVAL;
        return -1;
    }
    return _wopen(wide.get(), _O_RDONLY | _O_BINARY);
}
#endif

// Keeps the rule that errno is either the system's reason for the returned status or 0, never a
// leftover of an earlier call. For a code that carries errno it changes nothing, so it may wrap
// CDF_OK and failures alike.
cdf_status_t cdf_c::Fail(cdf_status_t status) {
    if (!CarriesErrno(status)) {
        errno = 0;
    }
    return status;
}

extern "C" {

const char *cdf_version(void) { return CDF_VERSION_STRING; }

int cdf_version_number(void) { return CDF_VERSION_NUMBER; }

// Never gives null, so the result can be printed directly; cdf_status_name gives null for an
// unknown code.
const char *cdf_strerror(cdf_status_t status) {
    const StatusText *known = FindStatus(status);
    return known != nullptr ? known->text : "unknown error";
}

const char *cdf_status_name(cdf_status_t status) {
    const StatusText *known = FindStatus(status);
    return known != nullptr ? known->name : nullptr;
}

size_t cdf_name_to_text(const char *name, char text[CDF_NAME_TEXT_SIZE]) {
    // With a null name the text still becomes an empty string, so a caller may print it without
    // looking at the result.
    if (name == nullptr || text == nullptr) {
        if (text != nullptr) {
            text[0] = '\0';
        }
        return 0;
    }
    // A name that fills the whole field may have no ending zero, so the search is bounded by the
    // field and strlen is not used. "abc" gives n = 3; without a zero n is kCdfNameSize.
    const void *end = std::memchr(name, '\0', kCdfNameSize);
    std::size_t n = end != nullptr ? static_cast<std::size_t>(static_cast<const char *>(end) - name)
                                   : kCdfNameSize;
    return CdfPutNameAsText(name, n, text);
}

// A null pointer equals nothing, not even another null.
int cdf_names_equal(const char *a, const char *b) {
    return a != nullptr && b != nullptr && NamesEqualNoCase(a, b) ? 1 : 0;
}

cdf_status_t cdf_name_check_file(const char *name) {
    if (name == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    // A good name passes through Fail as well, which leaves errno at 0.
    return Fail(NameStatus(CdfNameProblemOf(name)));
}

// Judges a name for a new entry, by other rules than those for a file to be extracted. The
// new-name rules are asked first, and the file rules only give the exact reason for a name that is
// not plain.
cdf_status_t cdf_name_check_new(const char *name) {
    if (name == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    switch (CdfNewNameProblemOf(name)) {
    case CdfNewNameProblem::kNone:
        return CDF_OK;
    case CdfNewNameProblem::kEmpty:
        return Fail(CDF_ERR_NAME_EMPTY);
    case CdfNewNameProblem::kTooLong:
        return Fail(CDF_ERR_NAME_TOO_LONG);
    case CdfNewNameProblem::kStart:
        return Fail(CDF_ERR_NAME_START);
    case CdfNewNameProblem::kNotPlain:
        // This relies on a kNotPlain name also having a problem under CdfNameProblemOf; if that
        // found none, the call below would return CDF_OK. Keep the two sets of rules in step when
        // changing either.
        break;
    }
    return Fail(NameStatus(CdfNameProblemOf(name)));
}

cdf_status_t cdf_archive_open(const char *path, cdf_archive **archive) {
    // The result is set to null before the other checks, so after a failure the caller holds null,
    // which cdf_archive_close accepts.
    if (archive == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    *archive = nullptr;
    if (path == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
#ifdef _WIN32
    int fd = cdf_c::OpenUtf8(path);
    if (fd < 0) {
        return CDF_ERR_OPEN;
    }
    std::FILE *stream = cdf_platform_io::OpenArchiveDescriptor(fd);
    // The stream has its own duplicate, so this descriptor is closed whether or not opening
    // worked. OpenStream reads errno when the stream is null, so the reason must survive the
    // close.
    int error = errno;
    _close(fd);
    errno = error;
    return OpenStream(stream, archive);
#else
    return OpenStream(cdf_platform_io::OpenArchiveStream(path), archive);
#endif
}

cdf_status_t cdf_archive_open_fd(int fd, cdf_archive **archive) {
    if (archive == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    *archive = nullptr;
    if (fd < 0) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    // The caller's descriptor is not closed here, on success or on failure; it remains the
    // caller's to close.
    return OpenStream(cdf_platform_io::OpenArchiveDescriptor(fd), archive);
}

#ifdef _WIN32
cdf_status_t cdf_archive_open_handle(void *handle, cdf_archive **archive) {
    if (archive == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    *archive = nullptr;
    HANDLE copy = nullptr;
    // INVALID_HANDLE_VALUE has the same value as the pseudo handle of the current process, which
    // DuplicateHandle would gladly copy, so it is refused before the call.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(handle), GetCurrentProcess(),
                        &copy, 0, FALSE, DUPLICATE_SAME_ACCESS) == 0) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    // From here the descriptor owns the copied handle, and closing the descriptor closes it too.
    // That is why a copy is wrapped: the caller's own handle stays open.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        // No descriptor took over the copy, so it has to be closed directly.
        CloseHandle(copy);
        return CDF_ERR_OPEN;
    }
    std::FILE *stream = cdf_platform_io::OpenArchiveDescriptor(fd);
    int error = errno;
    _close(fd);
    errno = error;
    return OpenStream(stream, archive);
}
#endif

cdf_status_t cdf_archive_open_memory(const void *data, size_t size, cdf_archive **archive) {
    if (archive == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    *archive = nullptr;
    // Null with size 0 is allowed and makes an empty archive.
    if (data == nullptr && size > 0) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    cdf_archive *made = new (std::nothrow) cdf_archive{};
    if (made == nullptr) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    // The bytes are not copied: the caller must keep them valid and unchanged until the archive is
    // closed. The stream stays null, and this is how closing, copying and extracting recognise an
    // archive in memory.
    made->source.memory = static_cast<const unsigned char *>(data);
    made->source.memory_size = size;
    made->length = size;
    made->length_known = true;
    cdf_source::Scan(made->source, nullptr, nullptr, made->count); // memory never fails
    *archive = made;
    return CDF_OK;
}

void cdf_archive_close(cdf_archive *archive) {
    if (archive == nullptr) {
        return;
    }
    // Only a stream is closed; memory handed to cdf_archive_open_memory remains the caller's. No
    // other thread may still be using the archive.
    if (archive->source.stream != nullptr) {
        std::fclose(archive->source.stream);
    }
    delete archive;
}

uint32_t cdf_archive_count(const cdf_archive *archive) {
    return archive != nullptr ? archive->count : 0;
}

uint64_t cdf_archive_size(const cdf_archive *archive) {
    // For a device this is the length found by seeking at opening, or 0 when there was none; it is
    // not used as a bound.
    return archive != nullptr ? archive->length : 0;
}

cdf_status_t cdf_archive_entry(const cdf_archive *archive, uint32_t index, cdf_entry_t *entry) {
    if (archive == nullptr || entry == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    if (index >= archive->count) {
        return Fail(CDF_ERR_INDEX);
    }
    return ReadRecord(*archive, index, *entry);
}

cdf_status_t cdf_archive_entries(const cdf_archive *archive, uint32_t first, uint32_t count,
                                 cdf_entry_t *entries, uint32_t *filled) {
    if (filled != nullptr) {
        *filled = 0;
    }
    // `filled` was set to 0 beforehand where possible, so a caller who reads it after a refused
    // call finds 0.
    if (archive == nullptr || filled == nullptr || (entries == nullptr && count > 0)) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    // Starting past the end is no error but gives no entries, so a caller may go on by adding
    // `filled` to `first` until it gets 0.
    if (first >= archive->count) {
        return CDF_OK;
    }
    // The subtraction cannot wrap, since first is below the count. With 5000 entries, first 4000
    // and count 3000, wanted is 1000.
    std::uint32_t wanted = std::min(count, archive->count - first);
    auto block = std::unique_ptr<unsigned char[]>(
        new (std::nothrow) unsigned char[std::size_t{kRecordsPerBlock} * kCdfRecordSize]);
    if (block == nullptr) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    // For 5000 wanted records the blocks have 2048, 2048 and 904. `filled` grows after each block,
    // so on a failure it still tells how many entries are valid.
    while (*filled < wanted) {
        std::uint32_t index = first + *filled;
        std::uint32_t records = std::min(wanted - *filled, kRecordsPerBlock);
        std::size_t bytes = std::size_t{records} * kCdfRecordSize;
        long long got = cdf_source::Read(archive->source, block.get(), bytes,
                                         CdfRecordPosition(index));
        if (got < 0) {
            return CDF_ERR_READ;
        }
        // Division drops a record cut off at the end, so only complete records are decoded.
        auto whole = static_cast<std::uint32_t>(static_cast<std::size_t>(got) / kCdfRecordSize);
        for (std::uint32_t i = 0; i < whole; ++i) {
            FillEntry(*archive, index + i, block.get() + std::size_t{i} * kCdfRecordSize,
                      entries[*filled + i]);
        }
        *filled += whole;
        // The wanted records lay within the count from opening, so a short block means the archive
        // has shrunk. The entries before the gap are already counted in `filled`.
        if (whole < records) {
            return Fail(CDF_ERR_SHRUNK);
        }
    }
    return CDF_OK;
}

cdf_status_t cdf_archive_find(const cdf_archive *archive, const char *name, cdf_entry_t *entry) {
    if (archive == nullptr || name == nullptr || entry == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    CdfEntry record;
    std::uint32_t index = 0;
    switch (cdf_source::Find(archive->source, archive->count, name, record, index)) {
    case cdf_source::Found::kYes:
        // Find gives the reader's own record, not the raw bytes that a public entry is made from,
        // so the record is read again by its index.
        return ReadRecord(*archive, index, *entry);
    case cdf_source::Found::kNo:
        return Fail(CDF_ERR_NOT_FOUND);
    case cdf_source::Found::kReadFailed:
        // Leads to the return below the switch, which keeps the errno of the failed read.
        break;
    }
    return CDF_ERR_READ;
}

cdf_status_t cdf_archive_read(const cdf_archive *archive, const cdf_entry_t *entry,
                              uint64_t from, void *buffer, size_t size, size_t *got) {
    if (got != nullptr) {
        *got = 0;
    }
    if (archive == nullptr || entry == nullptr || got == nullptr ||
        (buffer == nullptr && size > 0)) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    // Starting exactly at the end is allowed and gives 0 bytes, so a loop that advances by `got`
    // ends without an error.
    if (from > entry->size) {
        return Fail(CDF_ERR_RANGE);
    }
    // The amount is cut to what is left of the entry: size 100 from position 200 of a 250-byte
    // entry gives 50. It never exceeds `size`, so it fits size_t.
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, entry->size - from));
    std::uint64_t at = entry->offset + from;
    if (n == 0) {
        return CDF_OK;
    }
    // Only the bytes asked for must lie inside, not the whole entry, so the front of a cut-off
    // entry can still be read. With offset 900, size 200 and length 1000, 100 bytes from 0 are
    // read, while 100 bytes from 50 would end at 1050 and fail.
    if (archive->length_known && at + n > archive->length) {
        return Fail(CDF_ERR_DATA_OUTSIDE);
    }
    long long read = cdf_source::Read(archive->source, buffer, n, at);
    if (read < 0) {
        return CDF_ERR_READ;
    }
    // `got` stays 0 here, although the buffer may already have been written to in part.
    if (static_cast<std::size_t>(read) < n) {
        return Fail(CDF_ERR_DATA_OUTSIDE);
    }
    *got = n;
    return CDF_OK;
}

cdf_status_t cdf_archive_copy(const cdf_archive *archive, const cdf_entry_t *entry,
                              cdf_output_fn_t output, void *context) {
    if (archive == nullptr || entry == nullptr || output == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    // Only the offset and size are used, so an entry whose name is refused for extraction can
    // still be copied out this way.
    std::uint64_t at = entry->offset;
    std::uint64_t end = at + entry->size;
    // Unlike cdf_archive_read, this asks for the whole entry to lie inside before the first call
    // of the output, so a known shortfall delivers nothing.
    if (archive->length_known && end > archive->length) {
        return Fail(CDF_ERR_DATA_OUTSIDE);
    }
    if (archive->source.stream == nullptr) {
        // The output gets pointers straight into the caller's memory, without a copy. An entry of
        // 2.5 MiB goes out as 1, 1 and 0.5 MiB; an empty one makes no call at all.
        for (; at < end; at += kMemoryPiece) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kMemoryPiece, end - at));
            if (output(context, archive->source.memory + at, n) != 0) {
                return Fail(CDF_ERR_CANCELLED);
            }
        }
        return CDF_OK;
    }
    auto buffer = std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[kCopyBuffer]);
    if (buffer == nullptr) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    while (at < end) {
        // 600 KiB go out as 256, 256 and 88 KiB. The same buffer is refilled for each piece, so
        // the output must not keep the pointer after it returns.
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBuffer, end - at));
        long long got = cdf_source::Read(archive->source, buffer.get(), n, at);
        if (got < 0) {
            return CDF_ERR_READ;
        }
        // An incomplete piece is not handed on, but earlier ones have already gone out, so after a
        // failure the caller holds only the front of the entry.
        if (static_cast<std::size_t>(got) < n) {
            // A device's data is only found missing here.
            return Fail(archive->length_known ? CDF_ERR_SHRUNK : CDF_ERR_DATA_OUTSIDE);
        }
        if (output(context, buffer.get(), n) != 0) {
            return Fail(CDF_ERR_CANCELLED);
        }
        at += n;
    }
    return CDF_OK;
}

cdf_status_t cdf_archive_extract(const cdf_archive *archive, const cdf_entry_t *entry,
                                 const char *folder, unsigned flags,
                                 cdf_progress_fn_t progress, void *context) {
    if (folder == nullptr) {
        folder = "";
    }
#ifdef _WIN32
    // Output files go into the working directory only, on Windows.
    if (folder[0] != '\0') {
        // This comes before the other checks, so on Windows a named folder gives this answer even
        // with a null archive.
        return Fail(CDF_ERR_UNSUPPORTED);
    }
#endif
    return Extract(archive, entry, folder, flags, progress, context);
}

#ifndef _WIN32
cdf_status_t cdf_archive_extract_at(const cdf_archive *archive, const cdf_entry_t *entry,
                                    int folder_fd, unsigned flags, cdf_progress_fn_t progress,
                                    void *context) {
    // AT_FDCWD is a negative number, so it has to be recognised before negative descriptors are
    // refused.
    if (folder_fd == AT_FDCWD) {
        return Extract(archive, entry, "", flags, progress, context);
    }
    struct stat info;
    // The order matters: `info` is filled only when fstat succeeds, and its type is looked at only
    // then.
    if (folder_fd < 0 || fstat(folder_fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    // The folder is reached by the path that the kernel keeps for the
    // descriptor: every step of the extraction (the look at the name, the
    // new file, its rename) then runs in that folder, even if it is renamed
    // meanwhile, and the working directory is never changed.
    char folder[32];
    // The text fits: 14 characters of path, at most 10 digits of a non-negative int and the ending
    // zero make 25 of 32 bytes. The descriptor must stay open until the extraction returns, as the
    // path leads through it.
    std::snprintf(folder, sizeof folder, "/proc/self/fd/%d", folder_fd);
    if (access(folder, F_OK) != 0) {
        return Fail(CDF_ERR_UNSUPPORTED); // no /proc
    }
    return Extract(archive, entry, folder, flags, progress, context);
}
#endif

void cdf_use_private_folders(int on) {
#if !defined(_WIN32) && !defined(CDF_NO_FILE_OUTPUT)
    // Where private folders do not exist the call is accepted and does nothing, so programs can
    // make it on any platform.
    cdf_platform_io::UsePrivateFolders(on != 0);
#else
    (void)on;
#endif
}

// The writer and the change of archives are in cdfarchive_writer.cpp.

} // extern "C"
