/*
 * Turns candidate paths into archive members, judges the finished set, and words whatever goes
 * wrong. MemberRefusal fills a member and gives its reason as text; FileMember and TakeMember
 * decide what that reason means for the run and print it. CheckMembers then looks at the members
 * together, since clashing names and the total size cannot be seen one file at a time. Nothing is
 * kept between calls: the subject for messages and the handles for the writer come in with
 * ArchiveSources.
 */
#include "writing/members.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cdf_format.h"
#include "check.h"
#include "cli/common.h"
#include "report/progress.h"

namespace cdfcli {

// The first reason that applies wins, so a folder with an unspellable name is reported as a
// folder. The path and name are set even on refusal, but the id and size only on acceptance.
std::string MemberRefusal(const Candidate &candidate, Member &member) {
    const cdf_system::FileFacts &info = candidate.info;
    member = Member{};
    member.file = std::make_unique<MemberFile>();
    member.file->path = candidate.path;
    // A name that no stored name spells keeps its text, for the name rules
    // to judge with the others.
    std::string base_name = cdf_system::BaseName(candidate.path);
    bool named = cdf_system::StoredNameOfFile(base_name, member.name);
    if (!named) {
        member.name = base_name;
    }
    if (info.error != 0) {
        return SystemReason("cannot read", info.error);
    }
    if (info.kind == cdf_system::FileKind::kDirectory) {
        return "is a directory";
    }
    if (info.kind != cdf_system::FileKind::kRegular) {
        return "is not a regular file";
    }
    // This bound keeps the narrowing to 32 bits below lossless: 4294967295 bytes pass, one more is
    // refused.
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
                       const cdf_system::FileId *archive, bool skip_unstorable,
                       Member &member) {
    const char *path = candidate.path.c_str();
    // A path given by itself is never skipped: skip_unstorable has no effect here, and a refusal
    // fails the run.
    if (!candidate.in_folder) {
        return FileMember(sources, candidate, member) ? TakenMember::kMember
                                                      : TakenMember::kRefused;
    }
    std::string refusal = MemberRefusal(candidate, member);
    // The id is compared only without a refusal, because a refused member's id was never filled
    // in.
    if (refusal.empty() && archive != nullptr && member.file->id == *archive) {
        ComplainAboutName(sources.subject, path, "file is the archive; not stored");
        return TakenMember::kLeftOut;
    }
    // Without skip_unstorable a bad name still passes here as kMember; CheckMembers refuses it
    // later, and with it the whole archive.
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

} // namespace

bool CheckMembers(const ArchiveSources &sources, const std::vector<Member> &members) {
    std::vector<bool> refused(members.size());
    // The sum starts where a record after the last one would stand, so the directory's own size
    // counts. It is 64 bits wide so that adding 32-bit sizes does not wrap before the limit is
    // tested.
    std::uint64_t end = CdfRecordPosition(members.size());
    bool any_refused = false;
    for (std::size_t i = 0; i < members.size(); ++i) {
        end += members[i].size;
        refused[i] = NameRefusal(members[i].name) != nullptr;
        any_refused = any_refused || refused[i];
    }
    std::vector<std::pair<std::size_t, std::size_t>> equal = cdf_new::EqualNames(members, refused);
    bool ok = !any_refused && equal.empty();
    // The messages in member order.
    std::size_t next_equal = 0;
    // One cursor walks the pairs alongside the members, so they must come in ascending order of
    // their first index and name no refused member, or the cursor would stick. With pairs (2,0)
    // and (5,1), member 2 is reported against 0, then member 5 against 1.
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
    // The total is judged only once the names pass.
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

void ComplainAboutWrite(const ArchiveSources &sources, const std::vector<Member> &members,
                        const cdf_new::WriteFailure &failure) {
    // Must come before the lookup below, since kNoMember is no index into the members.
    if (failure.member == cdf_new::kNoMember) {
        switch (failure.status) {
        case CDF_ERR_READ:
            Complain(sources.subject,
                     SystemReason("cannot copy the archive's data", failure.error));
            break;
        case CDF_ERR_SHRUNK:
            Complain(sources.subject, "ended while its data was copied");
            break;
        // The reason comes from the status here, so ENOMEM is passed in place of the failure's own
        // error.
        case CDF_ERR_NO_MEMORY:
            Complain(sources.subject, SystemReason("cannot write", ENOMEM));
            break;
        default:
            Complain(sources.subject, SystemReason("cannot write", failure.error));
            break;
        }
        return;
    }
    const char *path = members[failure.member].path().c_str();
    // Only this status carries a system error to show; the remaining cases mean that the file
    // itself changed, and while_read picks the wording.
    if (failure.status == CDF_ERR_INPUT_READ) {
        ComplainAboutName(sources.subject, path,
                          SystemReason(failure.while_read ? "cannot copy" : "cannot read",
                                       failure.error));
    } else if (failure.while_read) {
        ComplainAboutName(sources.subject, path, "changed size while it was read; nothing written");
    } else {
        ComplainAboutName(sources.subject, path, "changed while the archive was being written");
    }
}

cdf_new::Sources LibrarySources(const ArchiveSources &sources) {
    return cdf_new::Sources{sources.base, sources.old_archive};
}

cdf_new::MemberWritten CountOn(Progress *progress) {
    if (progress == nullptr) {
        return {};
    }
    // The callback holds the bare pointer, so the Progress must outlive the write.
    return [progress](std::uint64_t size) {
        progress->Advance(size);
        return true;
    };
}

} // namespace cdfcli
