#include "new_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "cdf_format.h"
#include "check.h"
#include "common.h"
#include "extract_pool.h"
#include "progress.h"

namespace cdfcli {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
// Runs of data at least this large are copied in the kernel, not through
// the buffer: small files cost one read each and share the writes.
constexpr std::uint64_t kKernelCopy = 256 * 1024;

std::string Reason(const char *what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// Collects the archive's bytes and writes them in blocks of kBufferSize.
class Writer {
public:
    // With `write_behind` the file's pages are sent to the disk while it
    // is written, so that a sync at the end has little left to wait for.
    Writer(int fd, bool write_behind) : fd_(fd), write_behind_(write_behind) {
        buffer_.reserve(kBufferSize);
    }

    bool Put(const void *data, std::size_t n) {
        const char *bytes = static_cast<const char *>(data);
        if (buffer_.size() + n > kBufferSize && !Flush()) {
            return false;
        }
        if (n >= kBufferSize) {
            return cdf_platform::WriteAll(fd_, bytes, n);
        }
        buffer_.insert(buffer_.end(), bytes, bytes + n);
        return true;
    }

    // Copies `size` bytes of `in` from `*at`, or from its position when `at`
    // is null, advancing either.
    bool Copy(int in, std::uint64_t *at, std::uint64_t size) {
        if (size >= kKernelCopy) {
            if (!Flush() || !cdf_platform::CopyInKernel(in, at, fd_, size, write_behind_)) {
                return false;
            }
        }
        while (size > 0) {
            if (buffer_.size() == kBufferSize && !Flush()) {
                return false;
            }
            std::size_t room = kBufferSize - buffer_.size();
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, size));
            std::size_t end = buffer_.size();
            buffer_.resize(end + want);
            long long got = cdf_platform::ReadFrom(in, buffer_.data() + end, want, at);
            buffer_.resize(end + static_cast<std::size_t>(std::max<long long>(got, 0)));
            if (got <= 0) {
                return false;
            }
            if (at != nullptr) {
                *at += static_cast<std::uint64_t>(got);
            }
            size -= static_cast<std::uint64_t>(got);
        }
        return true;
    }

    bool Flush() {
        bool ok = cdf_platform::WriteAll(fd_, buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }

private:
    int fd_;
    bool write_behind_;
    std::vector<char> buffer_;
};

// True when the file `in`, read up to `size`, has bytes beyond it: it grew
// while it was read, or its size told nothing (as files of /proc). A file
// that shrank has already failed the copy. One positioned read, not a look
// at its size too: it is a system call of the five or six that each small
// file costs.
bool HoldsMore(int in, std::uint64_t size) {
    char byte;
    return cdf_platform::ReadFrom(in, &byte, 1, &size) > 0;
}

// What became of the copy of a new file's bytes.
enum class CopyFailure { kNone, kCannotRead, kChanged, kCannotCopy, kChangedSize };
struct CopyOutcome {
    CopyFailure failure = CopyFailure::kNone;
    int error = 0;
};

// Opens the file of `member`, makes sure it is the one checked, has
// `copy(fd)` copy its bytes and makes sure that it did not grow meanwhile.
// Tells nothing: on any thread.
template <class Copy>
CopyOutcome CopyChecked(const ArchiveSources &sources, const Member &member, Copy copy) {
    int in = cdf_platform::OpenInput(sources.base, member.path());
    if (in < 0) {
        return {CopyFailure::kCannotRead, errno};
    }
    cdf_platform::FileFacts info = cdf_platform::FactsOf(in);
    bool same = info.error == 0 && info.kind == cdf_platform::FileKind::kRegular &&
                info.id == member.file->id && info.size == member.size;
    if (!same) {
        cdf_platform::CloseFile(in);
        return {CopyFailure::kChanged, 0};
    }
    errno = 0;
    bool copied = copy(in);
    int error = errno;
    bool grew = copied && HoldsMore(in, member.size);
    cdf_platform::CloseFile(in);
    if (!copied && error != 0) {
        return {CopyFailure::kCannotCopy, error};
    }
    if (!copied || grew) {
        return {CopyFailure::kChangedSize, 0};
    }
    return {};
}

// Tells what became of a copy; false when it failed.
bool Told(const ArchiveSources &sources, const Member &member, CopyOutcome outcome) {
    const char *path = member.path().c_str();
    switch (outcome.failure) {
    case CopyFailure::kNone:
        return true;
    case CopyFailure::kCannotRead:
        ComplainAboutName(sources.subject, path, Reason("cannot read", outcome.error));
        break;
    case CopyFailure::kChanged:
        ComplainAboutName(sources.subject, path, "changed while the archive was being written");
        break;
    case CopyFailure::kCannotCopy:
        ComplainAboutName(sources.subject, path, Reason("cannot copy", outcome.error));
        break;
    case CopyFailure::kChangedSize:
        ComplainAboutName(sources.subject, path,
                          "changed size while it was read; nothing written");
        break;
    }
    return false;
}

// Copies the bytes of a new file; false after a message.
bool CopyFile(const ArchiveSources &sources, const Member &member, Writer &writer) {
    return Told(sources, member, CopyChecked(sources, member, [&writer, &member](int in) {
                    return writer.Copy(in, nullptr, member.size);
                }));
}

// New files up to this size are read ahead on threads, whole, into memory
// of their own; larger ones are copied on this thread, as before.
constexpr std::uint32_t kReadAheadLimit = 64 * 1024;
// Files read ahead at most: with kReadAheadLimit, 16 MB at worst.
constexpr std::size_t kReadAheadWindow = 256;
// Fewer small files than this are not worth the threads.
constexpr std::size_t kReadAheadMinimum = 64;

bool ReadAhead(const Member &member) {
    return !member.from_archive() && member.size <= kReadAheadLimit;
}

// Copies the new files members[first..end) into the archive in order,
// their small ones read on the pool's threads meanwhile: a small file's
// open, look and read cost far more than its bytes, and threads overlap
// them. False after a message; `started` false, with nothing done, when the
// threads cannot be had.
bool CopyFilesInPool(const ArchiveSources &sources, const std::vector<Member> &members,
                     std::size_t first, std::size_t end, Writer &writer, Progress *progress,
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
                    long long got = cdf_platform::ReadFrom(
                        in, slot.data.data() + done, member.size - done, nullptr);
                    if (got <= 0) {
                        return false;
                    }
                    done += static_cast<std::uint64_t>(got);
                }
                return true;
            });
        }
        return ItemOutcome{kCdfExtracted, 0};
    };
    bool ok = true;
    auto write = [&](std::size_t item, ItemOutcome) {
        const Member &member = members[first + item];
        Slot &slot = slots[item % kReadAheadWindow];
        if (!ReadAhead(member)) {
            ok = CopyFile(sources, member, writer);
        } else if ((ok = Told(sources, member, slot.outcome)) &&
                   !writer.Put(slot.data.data(), slot.data.size())) {
            Complain(sources.subject, Reason("cannot write", errno));
            ok = false;
        }
        if (ok && progress != nullptr) {
            progress->Advance(member.size);
        }
        return ok;
    };
    started = ExtractInPool(nullptr, DefaultPoolThreads(), end - first, prepare, read, write,
                            kReadAheadWindow);
    return ok;
}

} // namespace

std::string MemberRefusal(const Candidate &candidate, Member &member) {
    const cdf_platform::FileFacts &info = candidate.info;
    member = Member{};
    member.file = std::make_unique<MemberFile>();
    member.file->path = candidate.path;
    // A name that no stored name spells keeps its text, for the name rules
    // to judge with the others.
    std::string base_name = cdf_platform::BaseName(candidate.path);
    bool named = cdf_platform::StoredNameOfFile(base_name, member.name);
    if (!named) {
        member.name = base_name;
    }
    if (info.error != 0) {
        return Reason("cannot read", info.error);
    }
    if (info.kind == cdf_platform::FileKind::kDirectory) {
        return "is a directory";
    }
    if (info.kind != cdf_platform::FileKind::kRegular) {
        return "is not a regular file";
    }
    if (info.size >= kCdfPositionLimit) {
        return "is larger than an entry can be (4 GiB - 1)";
    }
    if (!named) {
        return "name has a character that Windows-1252 lacks";
    }
    member.file->id = info.id;
    member.size = static_cast<std::uint32_t>(info.size);
    return {};
}

bool FileMember(const ArchiveSources &sources, const Candidate &candidate,
                Member &member) {
    std::string refusal = MemberRefusal(candidate, member);
    if (!refusal.empty()) {
        ComplainAboutName(sources.subject, candidate.path.c_str(), refusal);
        return false;
    }
    return true;
}

TakenMember TakeMember(const ArchiveSources &sources, const Candidate &candidate,
                       const cdf_platform::FileId *archive, bool skip_unstorable,
                       Member &member) {
    const char *path = candidate.path.c_str();
    if (!candidate.in_folder) {
        return FileMember(sources, candidate, member) ? TakenMember::kMember
                                                      : TakenMember::kRefused;
    }
    std::string refusal = MemberRefusal(candidate, member);
    if (refusal.empty() && archive != nullptr && member.file->id == *archive) {
        ComplainAboutName(sources.subject, path, "file is the archive; not stored");
        return TakenMember::kLeftOut;
    }
    if (refusal.empty() && skip_unstorable) {
        if (const char *name_refusal = NameRefusal(member.name)) {
            refusal = name_refusal;
        }
    }
    if (refusal.empty()) {
        return TakenMember::kMember;
    }
    ComplainAboutName(sources.subject, path,
                      skip_unstorable ? refusal + "; skipped" : refusal);
    return skip_unstorable ? TakenMember::kSkipped : TakenMember::kRefused;
}

namespace {

// What a member is called in messages: a new file by its path, a kept
// entry by its name.
const std::string &Shown(const Member &member) {
    return member.from_archive() ? member.name : member.path();
}

// For each member whose name an earlier one that the name rules accept has
// (ignoring case), the pair (member, that earlier one), in member order.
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

} // namespace

bool CheckMembers(const ArchiveSources &sources, const std::vector<Member> &members) {
    std::vector<bool> refused(members.size());
    std::uint64_t end = CdfRecordPosition(members.size());
    bool any_refused = false;
    for (std::size_t i = 0; i < members.size(); ++i) {
        end += members[i].size;
        refused[i] = NameRefusal(members[i].name) != nullptr;
        any_refused = any_refused || refused[i];
    }
    std::vector<std::pair<std::size_t, std::size_t>> equal = EqualNames(members, refused);
    bool ok = !any_refused && equal.empty();
    // The messages in member order.
    std::size_t next_equal = 0;
    for (std::size_t i = 0; !ok && i < members.size(); ++i) {
        if (refused[i]) {
            ComplainAboutName(sources.subject, Shown(members[i]).c_str(),
                              NameRefusal(members[i].name));
        } else if (next_equal < equal.size() && equal[next_equal].first == i) {
            const Member &first = members[equal[next_equal++].second];
            ComplainAboutName(sources.subject, Shown(members[i]).c_str(),
                              "name equals that of " +
                                  (first.from_archive() ? "entry " + ShownOnErrors(first.name)
                                                        : ShownOnErrors(first.path())) +
                                  " ignoring case");
        }
    }
    if (ok && end >= kCdfPositionLimit) {
        Complain(sources.subject, "the files do not fit 32-bit positions (" +
                                      std::to_string(end) + " bytes in all, at most 4294967295)");
        ok = false;
    }
    return ok;
}

void WarnAboutNewNames(const ArchiveSources &sources, const std::vector<Member> &members) {
    for (const Member &member : members) {
        if (!member.from_archive()) {
            WarnAboutPortability(sources.subject, member.path().c_str(), member.name.c_str());
        }
    }
}

namespace {

// Writes the preamble and the directory of `members`, a block of records at
// a time: the directory is never held whole.
bool WriteDirectory(const std::vector<Member> &members, Writer &writer) {
    constexpr std::size_t kBlock = 2048;
    unsigned char preamble[kCdfDirectoryOffset] = {};
    if (!writer.Put(preamble, sizeof preamble)) {
        return false;
    }
    std::vector<CdfEntry> entries(kBlock);
    std::vector<unsigned char> records(kBlock * kCdfRecordSize);
    std::uint64_t at = CdfRecordPosition(members.size()); // the first data byte
    for (std::size_t first = 0; first < members.size(); first += kBlock) {
        std::size_t count = std::min(kBlock, members.size() - first);
        for (std::size_t k = 0; k < count; ++k) {
            const Member &member = members[first + k];
            entries[k] = CdfEntry{};
            std::memcpy(entries[k].name, member.name.data(), member.name.size());
            entries[k].size = member.size;
        }
        at = CdfPlaceDataFrom(entries.data(), count, at);
        for (std::size_t k = 0; k < count; ++k) {
            CdfEncodeRecord(entries[k], records.data() + k * kCdfRecordSize);
        }
        if (!writer.Put(records.data(), count * kCdfRecordSize)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool WriteMembers(const ArchiveSources &sources, const std::vector<Member> &members,
                  int out, bool durable, Progress *progress) {
    Writer writer(out, durable);
    if (!WriteDirectory(members, writer)) {
        Complain(sources.subject, Reason("cannot write", errno));
        return false;
    }
    for (std::size_t i = 0; i < members.size();) {
        std::size_t end = i + 1;
        if (!members[i].from_archive()) {
            // A run of new files with enough small ones among them is read
            // on threads.
            std::size_t small = 0;
            while (end < members.size() && !members[end].from_archive()) {
                ++end;
            }
            for (std::size_t k = i; k < end && small < kReadAheadMinimum; ++k) {
                if (ReadAhead(members[k])) {
                    ++small;
                }
            }
            bool started = false;
            if (small >= kReadAheadMinimum) {
                if (!CopyFilesInPool(sources, members, i, end, writer, progress, started)) {
                    return false;
                }
                if (started) {
                    i = end;
                    continue;
                }
            }
            end = i + 1;
            if (!CopyFile(sources, members[i], writer)) {
                return false;
            }
        } else {
            // Kept entries whose data lie back to back in the old archive
            // are copied as one run: removing one entry of 100,000 small
            // ones then copies twice instead of 99,999 times.
            std::uint64_t size = members[i].size;
            while (end < members.size() && members[end].from_archive() &&
                   members[end].offset == members[i].offset + size) {
                size += members[end++].size;
            }
            std::uint64_t at = members[i].offset;
            errno = 0;
            if (!writer.Copy(sources.old_archive, &at, size)) {
                Complain(sources.subject,
                         errno != 0 ? Reason("cannot copy the archive's data", errno)
                                    : std::string("ended while its data was copied"));
                return false;
            }
        }
        for (; progress != nullptr && i < end; ++i) {
            progress->Advance(members[i].size);
        }
        i = end;
    }
    if (!writer.Flush()) {
        Complain(sources.subject, Reason("cannot write", errno));
        return false;
    }
    return true;
}

} // namespace cdfcli
