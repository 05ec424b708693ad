#include "new_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "cdf_format.h"
#ifndef CDF_NO_FILE_OUTPUT
#include "extract_pool.h"
#endif

namespace cdf_new {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
#ifndef CDF_NO_FILE_OUTPUT
// Runs of data at least this large are copied in the kernel, not through
// the buffer: small files cost one read each and share the writes.
constexpr std::uint64_t kKernelCopy = 256 * 1024;
#endif

// The failure of a member's source (kNoMember: the old archive's).
cdf_status_t FailWith(WriteFailure &failure, cdf_status_t status, std::size_t member,
                      int error, bool while_read = false) {
    failure = WriteFailure{status, member, error, while_read};
    return status;
}

// Collects the archive's bytes and writes them in blocks of kBufferSize.
// Whether a failure was the output's own is kept: a copy fails on either
// side.
class Writer {
public:
    // With `write_behind` the file's pages are sent to the disk while it
    // is written, so that a sync at the end has little left to wait for.
    Writer(const Output &out, bool write_behind) : out_(out), write_behind_(write_behind) {}

    bool Ready() {
        buffer_.reset(new (std::nothrow) char[kBufferSize]);
        return buffer_ != nullptr;
    }

    bool Put(const void *data, std::size_t n) {
        if (n == 0) {
            return true; // (an empty file's bytes may be null)
        }
        const char *bytes = static_cast<const char *>(data);
        if (used_ + n > kBufferSize && !Flush()) {
            return false;
        }
        if (n >= kBufferSize) {
            return Emit(bytes, n);
        }
        std::memcpy(buffer_.get() + used_, bytes, n);
        used_ += n;
        return true;
    }

    // Copies `size` bytes of `in` from `*at`, or from its position when `at`
    // is null, advancing either; `in` is the archive that the new one
    // replaces when `replaced`.
    bool Copy(int in, std::uint64_t *at, std::uint64_t size, bool replaced = false) {
#ifndef CDF_NO_FILE_OUTPUT
        if (size >= kKernelCopy && out_.fd >= 0) {
            if (!Flush()) {
                return false;
            }
            bool sending_failed = false;
            if (!cdf_files::CopyInKernel(in, at, out_.fd, size, write_behind_, replaced,
                                         sending_failed)) {
                output_failed_ = sending_failed;
                return false;
            }
        }
#else
        (void)replaced;
#endif
        while (size > 0) {
            if (used_ == kBufferSize && !Flush()) {
                return false;
            }
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize - used_, size));
            long long got = cdf_files::ReadFrom(in, buffer_.get() + used_, want, at);
            if (got <= 0) {
                return false;
            }
            used_ += static_cast<std::size_t>(got);
            if (at != nullptr) {
                *at += static_cast<std::uint64_t>(got);
            }
            size -= static_cast<std::uint64_t>(got);
        }
        return true;
    }

    // Copies `size` bytes of the archive `source` from `at`; false on a
    // failed or short read (`short_read` then), or a failed write.
    bool CopyEntry(const cdf_source::Source &source, std::uint64_t at, std::uint64_t size,
                   bool &short_read) {
        short_read = false;
        while (size > 0) {
            if (used_ == kBufferSize && !Flush()) {
                return false;
            }
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize - used_, size));
            long long got = cdf_source::Read(source, buffer_.get() + used_, want, at);
            if (got < 0 || static_cast<std::size_t>(got) < want) {
                short_read = got >= 0;
                return false;
            }
            used_ += want;
            at += want;
            size -= want;
        }
        return true;
    }

    bool Flush() {
        bool ok = Emit(buffer_.get(), used_);
        used_ = 0;
        return ok;
    }

    // Whether the last failure was the output's.
    bool output_failed() const { return output_failed_; }

private:
    bool Emit(const char *data, std::size_t n) {
        if (n == 0) {
            return true;
        }
        bool ok;
        if (out_.output != nullptr) {
            ok = out_.output(out_.context, data, n) == 0;
            cancelled_ = !ok;
            if (!ok) {
                errno = 0;
            }
        } else {
#ifndef CDF_NO_FILE_OUTPUT
            ok = cdf_files::WriteAll(out_.fd, data, n);
#else
            ok = false;
#endif
        }
        output_failed_ = !ok;
        return ok;
    }

public:
    bool cancelled() const { return cancelled_; }

private:
    Output out_;
    [[maybe_unused]] bool write_behind_; // (a build without files copies nothing)
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    bool output_failed_ = false;
    bool cancelled_ = false;
};

// The failure of the output.
cdf_status_t OutputFailed(const Writer &writer, WriteFailure &failure) {
    return FailWith(failure, writer.cancelled() ? CDF_ERR_CANCELLED : CDF_ERR_WRITE, kNoMember,
                    errno);
}

// True when the file `in`, read up to `size`, has bytes beyond it: it grew
// while it was read, or its size told nothing (as files of /proc). A file
// that shrank has already failed the copy. One positioned read, not a look
// at its size too: it is a system call of the five or six that each small
// file costs.
bool HoldsMore(int in, std::uint64_t size) {
    char byte;
    return cdf_files::ReadFrom(in, &byte, 1, &size) > 0;
}

// What became of the copy of a source file's bytes.
struct CopyOutcome {
    cdf_status_t status = CDF_OK;
    int error = 0;
    bool while_read = false;
};

// Opens the file of `member` (or takes its descriptor), makes sure it is
// the one looked at, has `copy(fd)` copy its bytes and makes sure that it
// did not grow meanwhile. Tells nothing: on any thread.
template <class Copy>
CopyOutcome CopyChecked(const Sources &sources, const Member &member, Copy copy) {
    bool by_path = member.file->from == From::kPath;
    cdf_files::Folder folder = sources.base;
#ifndef _WIN32
    if (by_path && member.file->fd != -1) {
        folder.fd = member.file->fd;
    }
#endif
    int in = by_path ? cdf_files::OpenInput(folder, member.path()) : member.file->fd;
    if (in < 0) {
        return {CDF_ERR_INPUT_READ, errno, false};
    }
    cdf_files::FileFacts info = cdf_files::FactsOf(in);
    bool same = info.error == 0 && info.kind == cdf_files::FileKind::kRegular &&
                info.id == member.file->id && info.size == member.size;
    if (!same) {
        if (by_path) {
            cdf_files::CloseFile(in);
        }
        return {CDF_ERR_INPUT_CHANGED, 0, false};
    }
    errno = 0;
    bool copied = copy(in);
    int error = errno;
    bool grew = copied && HoldsMore(in, member.size);
    if (by_path) {
        cdf_files::CloseFile(in);
    }
    if (!copied && error != 0) {
        return {CDF_ERR_INPUT_READ, error, true};
    }
    if (!copied || grew) {
        return {CDF_ERR_INPUT_CHANGED, 0, true};
    }
    return {};
}

// Copies the bytes of a source file into the archive.
cdf_status_t CopyFile(const Sources &sources, const std::vector<Member> &members,
                      std::size_t index, Writer &writer, WriteFailure &failure) {
    const Member &member = members[index];
    std::uint64_t start = 0;
    bool by_path = member.file->from == From::kPath;
    CopyOutcome outcome = CopyChecked(sources, member, [&](int in) {
        // A descriptor is read by position, from its start; a file opened
        // here from where it was opened.
        return writer.Copy(in, by_path ? nullptr : &start, member.size);
    });
    if (outcome.status != CDF_OK && writer.output_failed()) {
        return OutputFailed(writer, failure);
    }
    return outcome.status == CDF_OK ? CDF_OK
                                    : FailWith(failure, outcome.status, index, outcome.error,
                                               outcome.while_read);
}

#ifndef CDF_NO_FILE_OUTPUT
// Source files up to this size are read ahead on threads, whole, into
// memory of their own; larger ones are copied on this thread.
constexpr std::uint32_t kReadAheadLimit = 64 * 1024;
// Files read ahead at most: with kReadAheadLimit, 16 MB at worst.
constexpr std::size_t kReadAheadWindow = 256;
// Fewer small files than this are not worth the threads.
constexpr std::size_t kReadAheadMinimum = 64;

bool ReadAhead(const Member &member) {
    return !member.from_archive() && member.file->from == From::kPath &&
           member.size <= kReadAheadLimit;
}

// Copies the source files members[first..end) into the archive in order,
// their small ones read on the pool's threads meanwhile: a small file's
// open, look and read cost far more than its bytes, and threads overlap
// them. `started` false, with nothing done, when the threads cannot be had.
cdf_status_t CopyFilesInPool(const Sources &sources, const std::vector<Member> &members,
                             std::size_t first, std::size_t end, Writer &writer,
                             const MemberWritten &written, WriteFailure &failure,
                             bool &started) {
    struct Slot {
        CopyOutcome outcome;
        std::vector<char> data;
    };
    std::vector<Slot> slots(kReadAheadWindow);
    auto prepare = [](std::size_t) {};
    auto read = [&](std::FILE *, std::size_t item) {
        const Member &member = members[first + item];
        Slot &slot = slots[item % kReadAheadWindow];
        if (ReadAhead(member)) {
            slot.data.resize(member.size);
            slot.outcome = CopyChecked(sources, member, [&slot, &member](int in) {
                for (std::uint64_t done = 0; done < member.size;) {
                    long long got = cdf_files::ReadFrom(in, slot.data.data() + done,
                                                        member.size - done, nullptr);
                    if (got <= 0) {
                        return false;
                    }
                    done += static_cast<std::uint64_t>(got);
                }
                return true;
            });
        }
        return cdf_pool::ItemOutcome{kCdfExtracted, 0};
    };
    cdf_status_t status = CDF_OK;
    auto write = [&](std::size_t item, cdf_pool::ItemOutcome) {
        std::size_t index = first + item;
        const Member &member = members[index];
        Slot &slot = slots[item % kReadAheadWindow];
        if (!ReadAhead(member)) {
            status = CopyFile(sources, members, index, writer, failure);
        } else if (slot.outcome.status != CDF_OK) {
            status = FailWith(failure, slot.outcome.status, index, slot.outcome.error,
                              slot.outcome.while_read);
        } else if (!writer.Put(slot.data.data(), slot.data.size())) {
            status = OutputFailed(writer, failure);
        }
        if (status == CDF_OK && written && !written(member.size)) {
            status = FailWith(failure, CDF_ERR_CANCELLED, kNoMember, 0);
        }
        return status == CDF_OK;
    };
    started = cdf_pool::ExtractInPool(nullptr, cdf_pool::DefaultPoolThreads(), end - first,
                                      prepare, read, write, kReadAheadWindow);
    return status;
}
#endif

// Writes the preamble and the directory of `members`, a block of records at
// a time: the directory is never held whole.
bool WriteDirectory(const std::vector<Member> &members, Writer &writer) {
    constexpr std::size_t kBlock = 2048;
    unsigned char preamble[kCdfDirectoryOffset] = {};
    if (!writer.Put(preamble, sizeof preamble)) {
        return false;
    }
    std::unique_ptr<CdfEntry[]> entries(new (std::nothrow) CdfEntry[kBlock]);
    std::unique_ptr<unsigned char[]> records(new (std::nothrow)
                                                 unsigned char[kBlock * kCdfRecordSize]);
    if (entries == nullptr || records == nullptr) {
        errno = ENOMEM;
        return false;
    }
    std::uint64_t at = CdfRecordPosition(members.size()); // the first data byte
    for (std::size_t first = 0; first < members.size(); first += kBlock) {
        std::size_t count = std::min(kBlock, members.size() - first);
        for (std::size_t k = 0; k < count; ++k) {
            const Member &member = members[first + k];
            entries[k] = CdfEntry{};
            std::memcpy(entries[k].name, member.name.data(),
                        std::min(member.name.size(), sizeof entries[k].name - 1));
            entries[k].size = member.size;
        }
        at = CdfPlaceDataFrom(entries.get(), count, at);
        for (std::size_t k = 0; k < count; ++k) {
            CdfEncodeRecord(entries[k], records.get() + k * kCdfRecordSize);
        }
        if (!writer.Put(records.get(), count * kCdfRecordSize)) {
            return false;
        }
    }
    return true;
}

// The data of members[i..) that are no source files: a kept run of the old
// archive (entries whose data lie back to back there are copied as one:
// removing one entry of 100,000 small ones then copies twice instead of
// 99,999 times), bytes of memory, or an entry of another archive. `end` is
// set behind what was written.
cdf_status_t PutOthers(const Sources &sources, const std::vector<Member> &members,
                       std::size_t i, Writer &writer, WriteFailure &failure, std::size_t &end) {
    const Member &member = members[i];
    end = i + 1;
    if (member.from_archive()) {
        std::uint64_t size = member.size;
        while (end < members.size() && members[end].from_archive() &&
               members[end].offset == member.offset + size) {
            size += members[end++].size;
        }
        std::uint64_t at = member.offset;
        errno = 0;
        if (writer.Copy(sources.old_archive, &at, size, true)) {
            return CDF_OK;
        }
        if (writer.output_failed()) {
            return OutputFailed(writer, failure);
        }
        return FailWith(failure, errno != 0 ? CDF_ERR_READ : CDF_ERR_SHRUNK, kNoMember, errno);
    }
    if (member.file->from == From::kMemory) {
        return member.size == 0 || writer.Put(member.file->data, member.size)
                   ? CDF_OK
                   : OutputFailed(writer, failure);
    }
    bool short_read = false;
    errno = 0;
    if (writer.CopyEntry(*member.file->archive, member.file->offset, member.size, short_read)) {
        return CDF_OK;
    }
    if (writer.output_failed()) {
        return OutputFailed(writer, failure);
    }
    return FailWith(failure, short_read ? CDF_ERR_DATA_OUTSIDE : CDF_ERR_READ, i,
                    short_read ? 0 : errno);
}

bool IsSourceFile(const Member &member) {
    return !member.from_archive() && (member.file->from == From::kPath ||
                                      member.file->from == From::kDescriptor);
}

// The data of the source files members[i..): a run with enough small ones
// among them read on threads, else the one at `i`.
cdf_status_t PutSourceFiles(const Sources &sources, const std::vector<Member> &members,
                            std::size_t i, Writer &writer, const MemberWritten &written,
                            WriteFailure &failure, std::size_t &end, bool &told) {
    end = i + 1;
    told = false;
#ifndef CDF_NO_FILE_OUTPUT
    // (A build without files has no threads for the pool.)
    std::size_t run_end = i + 1;
    while (run_end < members.size() && IsSourceFile(members[run_end])) {
        ++run_end;
    }
    std::size_t small = 0;
    for (std::size_t k = i; k < run_end && small < kReadAheadMinimum; ++k) {
        small += ReadAhead(members[k]) ? 1u : 0u;
    }
    if (small >= kReadAheadMinimum) {
        bool started = false;
        cdf_status_t status = CopyFilesInPool(sources, members, i, run_end, writer, written,
                                              failure, started);
        if (started || status != CDF_OK) {
            end = run_end;
            told = true;
            return status;
        }
    }
#else
    (void)written;
#endif
    return CopyFile(sources, members, i, writer, failure);
}

// Members of one hash compared in turn at most; more of them (which names
// chosen to share a hash could make) are sorted by their folded names
// instead, so that no run costs more than its sort.
constexpr std::size_t kNamesComparedInTurn = 32;

// EqualNames' pairs of the run keys[run..end) of one hash, by a sort.
void SortedEqualNames(const std::vector<Member> &members, const std::vector<std::uint64_t> &keys,
                      std::size_t run, std::size_t end,
                      std::vector<std::pair<std::size_t, std::size_t>> &pairs) {
    std::vector<std::pair<std::string, std::size_t>> folded;
    folded.reserve(end - run);
    for (std::size_t k = run; k < end; ++k) {
        std::size_t i = keys[k] & 0xFFFFFFFFu;
        folded.emplace_back(CdfFoldedName(members[i].name.c_str()), i);
    }
    std::sort(folded.begin(), folded.end());
    // Each member is paired with the first of its equal ones: the lowest
    // index.
    for (std::size_t first = 0, k = 1; k < folded.size(); ++k) {
        if (folded[k].first != folded[first].first) {
            first = k;
        } else {
            pairs.emplace_back(folded[k].second, folded[first].second);
        }
    }
}

} // namespace

std::uint64_t ArchiveSize(const std::vector<Member> &members) {
    std::uint64_t end = CdfRecordPosition(members.size());
    for (const Member &member : members) {
        end += member.size;
    }
    return end;
}

// Eight bytes a member: a key of the folded name's hash (its high half) and
// the index, sorted; members of equal keys compare their names.
std::vector<std::pair<std::size_t, std::size_t>>
EqualNames(const std::vector<Member> &members, const std::vector<bool> &refused) {
    std::vector<std::uint64_t> keys;
    keys.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (!refused[i]) {
            std::uint64_t hash = CdfFoldedNameHash(members[i].name.c_str());
            keys.push_back((hash >> 32) << 32 | i);
        }
    }
    std::sort(keys.begin(), keys.end());
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t run = 0; run < keys.size();) {
        std::size_t end = run + 1;
        while (end < keys.size() && keys[end] >> 32 == keys[run] >> 32) {
            ++end;
        }
        if (end - run > kNamesComparedInTurn) {
            SortedEqualNames(members, keys, run, end, pairs);
            run = end;
            continue;
        }
        // Within a run, in index order: each member's first equal one.
        for (std::size_t k = run + 1; k < end; ++k) {
            std::size_t i = keys[k] & 0xFFFFFFFFu;
            for (std::size_t e = run; e < k; ++e) {
                std::size_t j = keys[e] & 0xFFFFFFFFu;
                if (NamesEqualNoCase(members[i].name.c_str(), members[j].name.c_str())) {
                    pairs.emplace_back(i, j);
                    break;
                }
            }
        }
        run = end;
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

cdf_status_t WriteMembers(const Sources &sources, const std::vector<Member> &members,
                          const Output &out, bool durable, const MemberWritten &written,
                          WriteFailure &failure) {
    failure = WriteFailure{};
    Writer writer(out, durable);
    if (!writer.Ready()) {
        return FailWith(failure, CDF_ERR_NO_MEMORY, kNoMember, 0);
    }
    if (!WriteDirectory(members, writer)) {
        return OutputFailed(writer, failure);
    }
    for (std::size_t i = 0; i < members.size();) {
        std::size_t end = i + 1;
        bool told = false;
        cdf_status_t status =
            IsSourceFile(members[i])
                ? PutSourceFiles(sources, members, i, writer, written, failure, end, told)
                : PutOthers(sources, members, i, writer, failure, end);
        if (status != CDF_OK) {
            return status;
        }
        for (; !told && written && i < end; ++i) {
            if (!written(members[i].size)) {
                return FailWith(failure, CDF_ERR_CANCELLED, kNoMember, 0);
            }
        }
        i = end;
    }
    return writer.Flush() ? CDF_OK : OutputFailed(writer, failure);
}

#ifndef CDF_NO_FILE_OUTPUT
cdf_status_t WriteBeside(const std::string &target, const Sources &sources,
                         const std::vector<Member> &members, const NewArchive &how,
                         const MemberWritten &written, cdf_files::NewFile &file,
                         WriteFailure &failure) {
    failure = WriteFailure{};
    if (!cdf_files::CreateBeside(target, true, file)) {
        return FailWith(failure, errno == ENAMETOOLONG ? CDF_ERR_PATH_TOO_LONG : CDF_ERR_CREATE,
                        kNoMember, errno);
    }
    // A replaced archive keeps its permission bits, as a replaced file of
    // extraction does; a new one has 0666 less the umask.
    cdf_status_t status = CDF_OK;
    if (how.replaced != nullptr &&
        !(how.keep_owner ? cdf_files::KeepOwnerAndModeOf(file, *how.replaced)
                         : cdf_files::KeepModeOf(file, *how.replaced))) {
        status = FailWith(failure, CDF_ERR_CREATE, kNoMember, errno);
    }
    if (status == CDF_OK) {
        status = WriteMembers(sources, members, Output{file.fd}, how.sync, written, failure);
    }
    // A replaced archive must never be lost to a crash: its successor is on
    // disk before it takes the name.
    if (status == CDF_OK && how.sync && !cdf_files::SyncNewFile(file)) {
        status = FailWith(failure, CDF_ERR_SYNC, kNoMember, errno);
    }
    if (status != CDF_OK) {
        int error = errno;
        cdf_files::AbandonNewFile(file);
        errno = error;
    }
    return status;
}
#endif

} // namespace cdf_new
