#include "archive_change.h"

#include <cerrno>
#include <new>

#include "archive_source.h"
#include "cdf_archive.h"
#include "cdf_format.h"

namespace cdf_new {

namespace {

// Opens the change's stream and checks that the archive may be changed.
cdf_status_t OpenStream(const ChangeAccess &access, ArchiveChange &change) {
    cdf_status_t status = OpenArchiveFile(change.target.c_str(), change.stream);
    if (status != CDF_OK) {
        return status;
    }
    change.info = cdf_files::FactsOf(fileno(change.stream));
    if (change.info.error != 0 || change.info.kind != cdf_files::FileKind::kRegular) {
        errno = change.info.error;
        return CDF_ERR_NOT_REGULAR;
    }
    if (!access.force && !cdf_files::MayReplace(change.target, change.info)) {
        errno = 0;
        return CDF_ERR_READ_ONLY;
    }
    return CDF_OK;
}

// The problems of `report` that block a change.
std::uint64_t BlockingProblems(const cdf_check::CheckReport &report) {
    std::uint64_t problems = 0;
    for (int kind = 0; kind < cdf_check::kFindingKinds; ++kind) {
        if (BlocksChange(static_cast<cdf_check::FindingKind>(kind))) {
            problems += report.kind_counts[kind];
        }
    }
    return problems;
}

struct Reader {
    std::vector<Member> *members;
    bool out_of_memory = false;
};

void AddMember(const CdfEntry &entry, void *context) {
    auto *reader = static_cast<Reader *>(context);
    if (reader->out_of_memory) {
        return;
    }
    try {
        Member member;
        member.name = entry.name;
        member.offset = entry.offset;
        member.size = entry.size;
        reader->members->push_back(std::move(member));
    } catch (const std::bad_alloc &) {
        reader->out_of_memory = true;
    }
}

// Reads the directory of the sound archive into `change.members`.
cdf_status_t ReadMembers(ArchiveChange &change, std::uint32_t entries) {
    Reader reader{&change.members};
    try {
        // Room for a few added ones is made now, when it costs no copy of
        // all the others.
        change.members.reserve(entries + entries / 64 + 16);
    } catch (const std::bad_alloc &) {
        return CDF_ERR_NO_MEMORY;
    }
    cdf_source::Source source{change.stream};
    std::uint32_t count = 0;
    if (!cdf_source::Scan(source, AddMember, &reader, count)) {
        return CDF_ERR_READ;
    }
    if (reader.out_of_memory) {
        return CDF_ERR_NO_MEMORY;
    }
    if (count != entries) {
        errno = 0;
        return CDF_ERR_ARCHIVE_CHANGED;
    }
    return CDF_OK;
}

} // namespace

cdf_status_t TakeLock(const std::string &target, const ChangeAccess &access,
                      const Waiting &waiting, cdf_files::ChangeLock &lock) {
    using cdf_files::LockOutcome;
    LockOutcome outcome = cdf_files::LockArchive(target, false, lock);
    if (outcome == LockOutcome::kBusy && access.wait) {
        if (waiting) {
            waiting();
        }
        outcome = cdf_files::LockArchive(target, true, lock);
    }
    switch (outcome) {
    case LockOutcome::kHeld:
        return CDF_OK;
    case LockOutcome::kBusy:
        errno = 0;
        return CDF_ERR_LOCKED;
    case LockOutcome::kUnsupported:
        errno = 0;
        return CDF_ERR_NO_LOCKS;
    case LockOutcome::kFailed:
        break;
    }
    return CDF_ERR_LOCK;
}

bool BlocksChange(cdf_check::FindingKind kind) {
    using cdf_check::FindingKind;
    return kind == FindingKind::kDataPastEnd || kind == FindingKind::kOverlapsDirectory ||
           kind == FindingKind::kOverlapsEntry || kind == FindingKind::kNamesEqual;
}

namespace {

// Opens the locked archive and reads it; the same once it is open.
cdf_status_t OpenLocked(const ChangeAccess &access, ArchiveChange &change);
cdf_status_t ReadLocked(ArchiveChange &change);

} // namespace

cdf_status_t OpenChange(const std::string &path, const ChangeAccess &access,
                        const Waiting &waiting, ArchiveChange &change) {
    change.target = cdf_files::ReplacedFile(path);
    change.exists = true;
    // Opened first for what makes it no archive to change. A change that
    // waits for the lock holds it closed, and then opens what the name
    // holds: the archive of the change before. Windows replaces no file
    // that is open, not even for a moment's look: there the lock (a file
    // of its own beside the archive) comes first, so that a change that
    // is to wait never has the archive open while another replaces it.
    cdf_status_t status = CDF_OK;
    if (!cdf_files::kOpenFilesCanBeReplaced && access.lock) {
        status = TakeLock(change.target, access, waiting, change.lock);
        return status == CDF_OK ? OpenLocked(access, change) : status;
    }
    status = OpenStream(access, change);
    if (status == CDF_OK && access.lock) {
        std::fclose(change.stream);
        change.stream = nullptr;
        status = TakeLock(change.target, access, waiting, change.lock);
        if (status == CDF_OK) {
            status = OpenStream(access, change);
        }
    }
    return status == CDF_OK ? ReadLocked(change) : status;
}

namespace {

cdf_status_t OpenLocked(const ChangeAccess &access, ArchiveChange &change) {
    cdf_status_t status = OpenStream(access, change);
    return status == CDF_OK ? ReadLocked(change) : status;
}

cdf_status_t ReadLocked(ArchiveChange &change) {
    change.report = cdf_check::AnalyzeArchive(change.stream, true, change.info.size);
    // Whatever is asked, a file that is no archive is never replaced.
    if (!CdfIsArchiveShape(change.report.entries, change.info.size)) {
        errno = 0;
        return CDF_ERR_NOT_AN_ARCHIVE;
    }
    if (BlockingProblems(change.report) > 0) {
        errno = 0;
        return CDF_ERR_NOT_SOUND;
    }
    // The analysis' memory goes before the members take theirs.
    std::uint32_t entries = change.report.entries;
    change.report = cdf_check::CheckReport{};
    return ReadMembers(change, entries);
}

} // namespace

void StartNewArchive(const std::string &path, ArchiveChange &change) {
    change.target = cdf_files::ReplacedFile(path);
    change.exists = false;
}

void CloseChange(ArchiveChange &change) {
    if (change.stream != nullptr) {
        std::fclose(change.stream);
        change.stream = nullptr;
    }
    cdf_files::UnlockArchive(change.lock);
}

std::size_t FindMember(const std::vector<Member> &members, const char *name) {
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (NamesEqualNoCase(members[i].name.c_str(), name)) {
            return i;
        }
    }
    return kNoMember;
}

cdf_status_t CommitChange(ArchiveChange &change, const std::vector<Member> &members,
                          const cdf_files::Folder &base, const MemberWritten &written,
                          WriteFailure &failure) {
    Sources sources{base, change.stream != nullptr ? fileno(change.stream) : -1};
    NewArchive how{change.exists ? &change.info : nullptr, true, true};
    cdf_files::NewFile file;
    cdf_status_t status = WriteBeside(change.target, sources, members, how, written, file, failure);
    if (status != CDF_OK) {
        return status;
    }
    // Windows replaces no file that is open: there the stream is closed
    // first. The lock is held until the new archive has the name.
    if (!cdf_files::kOpenFilesCanBeReplaced && change.stream != nullptr) {
        std::fclose(change.stream);
        change.stream = nullptr;
    }
    if (!cdf_files::NameNewFile(file, change.target, change.exists)) {
        failure = WriteFailure{!change.exists && errno == EEXIST ? CDF_ERR_EXISTS : CDF_ERR_REPLACE,
                               kNoMember, errno};
        return failure.status;
    }
    CloseChange(change);
    return CDF_OK;
}

} // namespace cdf_new
