#include "new_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "cdf_format.h"
#include "check.h"
#include "common.h"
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

// Copies the bytes of a new file; false after a message.
bool CopyFile(const ArchiveSources &sources, const Member &member, Writer &writer) {
    const char *path = member.path.c_str();
    int in = cdf_platform::OpenInput(sources.base, member.path);
    if (in < 0) {
        ComplainAboutName(sources.subject, path, Reason("cannot read", errno));
        return false;
    }
    cdf_platform::FileFacts info = cdf_platform::FactsOf(in);
    bool same = info.error == 0 && info.kind == cdf_platform::FileKind::kRegular &&
                info.id == member.id && info.size == member.size;
    if (!same) {
        cdf_platform::CloseFile(in);
        ComplainAboutName(sources.subject, path, "changed while the archive was being written");
        return false;
    }
    errno = 0;
    bool copied = writer.Copy(in, nullptr, member.size);
    int error = errno;
    bool grew = copied && HoldsMore(in, member.size);
    cdf_platform::CloseFile(in);
    if (!copied && error != 0) {
        ComplainAboutName(sources.subject, path, Reason("cannot copy", error));
        return false;
    }
    if (!copied || grew) {
        ComplainAboutName(sources.subject, path,
                          "changed size while it was read; nothing written");
        return false;
    }
    return true;
}

} // namespace

std::string MemberRefusal(const Candidate &candidate, Member &member) {
    const cdf_platform::FileFacts &info = candidate.info;
    member = Member{};
    member.path = candidate.path;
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
    member.id = info.id;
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
    if (refusal.empty() && archive != nullptr && member.id == *archive) {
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

bool CheckMembers(const ArchiveSources &sources, const std::vector<Member> &members) {
    bool ok = true;
    std::unordered_map<std::string, std::size_t> by_name;
    std::uint64_t end = CdfRecordPosition(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Member &member = members[i];
        // A new file is named by its path, a kept entry by its name.
        const std::string &shown = member.from_archive ? member.name : member.path;
        end += member.size;
        if (const char *refusal = NameRefusal(member.name)) {
            ComplainAboutName(sources.subject, shown.c_str(), refusal);
            ok = false;
            continue;
        }
        auto [it, added] = by_name.emplace(CdfFoldedName(member.name.c_str()), i);
        if (!added) {
            const Member &first = members[it->second];
            ComplainAboutName(sources.subject, shown.c_str(),
                              "name equals that of " +
                                  (first.from_archive ? "entry " + ShownOnErrors(first.name)
                                                      : ShownOnErrors(first.path)) +
                                  " ignoring case");
            ok = false;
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
        if (!member.from_archive) {
            WarnAboutPortability(sources.subject, member.path.c_str(), member.name.c_str());
        }
    }
}

bool WriteMembers(const ArchiveSources &sources, const std::vector<Member> &members,
                  int out, bool durable, Progress *progress) {
    std::vector<CdfEntry> entries(members.size(), CdfEntry{});
    for (std::size_t i = 0; i < members.size(); ++i) {
        std::memcpy(entries[i].name, members[i].name.data(), members[i].name.size());
        entries[i].size = members[i].size;
    }
    CdfPlaceData(entries.data(), entries.size());
    std::vector<unsigned char> directory(CdfRecordPosition(entries.size()));
    CdfEncodeDirectory(entries.data(), entries.size(), directory.data());
    Writer writer(out, durable);
    if (!writer.Put(directory.data(), directory.size())) {
        Complain(sources.subject, Reason("cannot write", errno));
        return false;
    }
    for (std::size_t i = 0; i < members.size();) {
        std::size_t end = i + 1;
        if (!members[i].from_archive) {
            if (!CopyFile(sources, members[i], writer)) {
                return false;
            }
        } else {
            // Kept entries whose data lie back to back in the old archive
            // are copied as one run: removing one entry of 100,000 small
            // ones then copies twice instead of 99,999 times.
            std::uint64_t size = members[i].size;
            while (end < members.size() && members[end].from_archive &&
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
