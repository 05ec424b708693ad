// Reader for CDF archives: an 8-byte preamble, a directory of 34-byte
// records, and the entries' data anywhere behind it.
//
// Every operation takes an archive stream that the caller opened with mode
// "rb" and closes itself; no operation keeps state between calls (but what a
// caller keeps in a CdfArchiveFile), and each
// moves the stream to an absolute position of its own before it reads.
#ifndef CDF_ARCHIVE_H
#define CDF_ARCHIVE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "cdf_format.h"
#include "cdfarchive.h"

// Called by ScanDirectory once for each entry, in directory order.
using CdfVisitor = void (*)(const CdfEntry &entry, void *context);

// Opens an archive for binary reading ("rb"). Fails, returning null, when
// the path cannot be opened or names a directory. The caller closes the
// stream with std::fclose.
std::FILE *OpenArchive(const char *path);

// Opens the archive file at `path` as OpenArchive does, and says why not:
// CDF_OK with `stream` set; CDF_ERR_NOT_REGULAR (a device, FIFO or socket,
// never opened: opening a FIFO would wait for a writer), CDF_ERR_NOT_A_FILE
// with errno EISDIR (a folder), or CDF_ERR_OPEN (errno, 0 where the system
// gave no reason). An archive is a regular file: a device or pipe has no
// length to check entries against.
cdf_status_t OpenArchiveFile(const char *path, std::FILE *&stream);

// The archive's length when it is a regular file, whose length is known in
// advance; false for a device.
bool CdfArchiveLength(std::FILE *archive, std::uint64_t &length);

// Walks the directory from its start and returns the number of entries. The
// directory ends before the first record that is not wholly in the file or
// that CdfJudgeRecord leaves out: one that does not begin with an ASCII
// letter or digit, that starts at or past the smallest data offset of the
// records before it, or that passes the 32-bit limit. `visitor` may be null.
std::uint32_t ScanDirectory(std::FILE *archive, CdfVisitor visitor,
                            void *context);

// Fills name, offset and size of `entry` from record `index`; tail is left
// as it was. A record that cannot be read whole (the archive shrank since
// the scan) yields an empty name and zero offset and size.
void ReadEntry(std::FILE *archive, std::uint32_t index, CdfEntry &entry);

// Fills name, offset and size of `entries[0..n)` from the n records from
// index `first` on, read in one call, where n is `count` but at most 2048;
// returns how many of them could be read whole (fewer when the file ends
// sooner).
std::uint32_t ReadEntries(std::FILE *archive, std::uint32_t first,
                          std::uint32_t count, CdfEntry *entries);

// Finds the first of the first `count` records whose name equals `name` by
// NamesEqualNoCase. Fills the head of `entry` with it and returns true, or
// returns false. Reads the directory from the archive on every call.
bool FindEntry(std::FILE *archive, std::uint32_t count, const char *name,
               CdfEntry &entry);

// What became of one extraction.
enum CdfExtractResult {
    kCdfExtracted,     // the file holds exactly the entry's bytes
    kCdfBadName,       // the name is not a plain file name
    kCdfDataOutside,   // the data does not lie wholly in the archive
    kCdfIsArchive,     // the name stands for the archive's own file
    kCdfMayBeArchive,  // a file under another spelling of the archive's name
                       // in its folder, where the file system cannot tell
                       // whether it is the archive (FAT or exFAT on FUSE)
    kCdfNotRegular,    // something other than a regular file has the name
    kCdfNotWritable,   // the existing file may not be written by this user
    kCdfExists,        // a file has the name, and it was to be kept
    kCdfCreateFailed,  // the file system refused to make the file
    kCdfWriteFailed,   // reading the data or writing the file failed
};

// Whether an existing file under the entry's name is replaced or kept.
enum CdfExtractMode {
    kCdfReplaceExisting,
    kCdfKeepExisting,
};

// Copies the data of `entry` into a file named after it in the working
// directory. The name takes the new file only once it holds the whole entry,
// in one step: until then it holds what it held before, and on failure it
// keeps that, with nothing left behind by this call. A replaced file keeps
// its permission bits. The archive itself, anything but a regular file under
// the name (never opened), and an existing file that this user may not write
// are refused, as are names that are not plain file names and data that
// does not lie wholly in the archive.
// After kCdfCreateFailed or kCdfWriteFailed, errno holds the system's
// reason where it gave one, and 0 where there was none (the archive ended
// inside the entry's data).
CdfExtractResult ExtractEntryWithResult(std::FILE *archive,
                                        const CdfEntry &entry,
                                        CdfExtractMode mode);

// Told how many bytes of an entry's data are in its file so far, while a
// large entry is copied (after each round of the copy, 1 MiB or less).
using CdfCopyProgress = void (*)(std::uint64_t copied, void *context);

// ExtractEntryWithResult, calling `progress` (when not null) with `context`
// as the data is copied: for a display that moves during a large entry.
CdfExtractResult ExtractEntryWithProgress(std::FILE *archive,
                                          const CdfEntry &entry,
                                          CdfExtractMode mode,
                                          CdfCopyProgress progress,
                                          void *context);

// What extracting looks at in the archive's open file, kept by a caller that
// extracts many entries through one stream: the file is then looked at once
// instead of once for each entry, and small entries whose data follow each
// other are read a block at a time. Its length is looked at again whenever
// an entry reaches past the length last seen, and an entry whose data turn
// out to be cut short is refused as lying outside, before any file is made.
// For one stream only, and one thread at a time; fresh for each stream.
struct CdfArchiveFile {
    bool looked = false;     // the fields below are filled
    bool regular = false;    // a regular file: its length is known
    bool identified = false; // device and inode are known
    std::uint64_t length = 0; // as last looked at
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    int on_fuse = -1; // on a FUSE file system: 1, 0, or -1 not yet asked
    // The block of data read last, from `window_offset` on.
    std::unique_ptr<unsigned char[]> window;
    std::uint64_t window_offset = 0;
    std::size_t window_size = 0;
    std::uint64_t next_offset = UINT64_MAX; // where the small entry read last ended
};

// ExtractEntryWithProgress for one of many entries of `archive`, with what
// `file` keeps of it.
CdfExtractResult ExtractEntryWithProgress(std::FILE *archive,
                                          const CdfEntry &entry,
                                          CdfExtractMode mode,
                                          CdfCopyProgress progress,
                                          void *context,
                                          CdfArchiveFile &file);

// ExtractEntryWithResult, replacing an existing file; true when the file
// holds exactly the entry's bytes, false when nothing was changed.
bool ExtractEntry(std::FILE *archive, const CdfEntry &entry);

#endif
