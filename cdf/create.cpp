// cdf create [-f] ARCHIVE [FILE|FOLDER...] [-T LIST [--null]] [-C DIR]:
// writes an archive that the directory scan reads back exactly: 8 zero
// bytes, one record per file (named by its base name), then the files' data
// in the order given (create_inputs.h), so that the directory ends at the
// first data byte. Every input is checked before anything is written; the
// archive is written into a new file in its folder that takes its name only
// when complete (system/system.h), or, as "-", to standard output when that
// is no terminal. A file whose size changes while it is read is refused.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cdf_archive.h"
#include "writing/change.h"
#include "commands.h"
#include "cli/common.h"
#include "writing/create_inputs.h"
#include "writing/members.h"
#include "system/system.h"
#include "text_out.h"

namespace cdfcli {

namespace {

struct CreateOptions {
    std::string archive;
    InputSources sources;
    bool force = false;
    ChangeAccess access; // of an archive that --force replaces
    // Set by RunCreate: what messages call the archive, and the folder
    // that the inputs' paths start from.
    std::string subject;
    cdf_system::Folder base;
};

ArchiveSources SourcesOf(const CreateOptions &options) {
    return ArchiveSources{options.subject, options.base, -1};
}

// The inputs, checked; false after a message for each one refused. An item
// of a folder that is the file `archive` (when not null) is left out, and
// with --skip-unstorable one that cannot be stored too, setting `skipped`.
bool TakeInputs(const CreateOptions &options, const cdf_system::FileId *archive,
                std::vector<Member> &inputs, bool &skipped) {
    std::vector<Candidate> candidates;
    bool ok = GatherCandidates(options.subject, options.sources, options.base, candidates);
    ArchiveSources sources = SourcesOf(options);
    inputs.reserve(candidates.size());
    for (const Candidate &candidate : candidates) {
        Member input;
        switch (TakeMember(sources, candidate, archive, options.sources.skip_unstorable,
                           input)) {
        case TakenMember::kMember:
            inputs.push_back(std::move(input));
            break;
        case TakenMember::kRefused:
            ok = false;
            inputs.push_back(std::move(input));
            break;
        case TakenMember::kSkipped:
            skipped = true;
            break;
        case TakenMember::kLeftOut:
            break;
        }
    }
    ok = CheckMembers(sources, inputs) && ok;
    if (ok) {
        WarnAboutNewNames(sources, inputs);
    }
    return ok;
}

// Writes the archive to standard output, which is no terminal.
int CreateOnStdout(const CreateOptions &options) {
    std::vector<Member> inputs;
    cdf_system::FileFacts out = cdf_system::FactsOf(cdf_system::kStandardOutput);
    bool regular = out.error == 0 && out.kind == cdf_system::FileKind::kRegular;
    bool skipped = false;
    if (!TakeInputs(options, regular ? &out.id : nullptr, inputs, skipped)) {
        return kStatusProblems;
    }
    if (regular) {
        for (const Member &input : inputs) {
            if (input.file->id == out.id) {
                ComplainAboutName(options.subject, input.path().c_str(),
                                  "is the file being written; nothing written");
                return kStatusProblems;
            }
        }
    }
    cdf_new::WriteFailure failure;
    if (cdf_new::WriteMembers(LibrarySources(SourcesOf(options)), inputs,
                              cdf_new::Output{cdf_system::kStandardOutput}, false, {},
                              failure) != CDF_OK) {
        ComplainAboutWrite(SourcesOf(options), inputs, failure);
        return kStatusProblems;
    }
    return skipped ? kStatusProblems : kStatusOk;
}

// Writes the archive of `inputs` under `target`, replacing the file
// `existing` there (or null).
int WriteArchive(const CreateOptions &options, const std::vector<Member> &inputs,
                 const std::string &target, const cdf_system::FileFacts *existing) {
    // A replaced archive keeps its permission bits, as a replaced file of
    // extraction does, and is on disk before it takes the name; a new one
    // has 0666 less the umask.
    cdf_new::NewArchive how{existing, false, existing != nullptr};
    cdf_new::WriteFailure failure;
    cdf_system::NewFile file;
    switch (cdf_new::WriteBeside(target, LibrarySources(SourcesOf(options)), inputs, how, {},
                                 file, failure)) {
    case CDF_OK:
        break;
    case CDF_ERR_PATH_TOO_LONG:
        Complain(options.subject, "the path is too long");
        return kStatusProblems;
    case CDF_ERR_CREATE:
        Complain(options.subject, std::string("cannot create: ") + std::strerror(failure.error));
        return kStatusProblems;
    case CDF_ERR_SYNC:
        Complain(options.subject, std::string("cannot write: ") + std::strerror(failure.error));
        return kStatusProblems;
    default:
        ComplainAboutWrite(SourcesOf(options), inputs, failure);
        return kStatusProblems;
    }
    if (!cdf_system::NameNewFile(file, target, options.force)) {
        Complain(options.subject,
                 errno == EEXIST ? std::string("exists; --force replaces it")
                                 : std::string("cannot create: ") + std::strerror(errno));
        return kStatusProblems;
    }
    return kStatusOk;
}

int CreateArchive(const CreateOptions &options) {
    // Where the archive goes: through a symbolic link, to its target.
    std::string target = cdf_system::ReplacedFile(options.subject);
    cdf_system::FileFacts existing = cdf_system::FactsAt(cdf_system::Folder{}, target);
    bool exists = existing.error == 0;

    std::vector<Member> inputs;
    bool skipped = false;
    bool inputs_ok = TakeInputs(options, exists ? &existing.id : nullptr, inputs, skipped);
    bool archive_ok = true;
    if (exists) {
        if (existing.kind != cdf_system::FileKind::kRegular) {
            Complain(options.subject, "exists and is not a regular file; not replaced");
            archive_ok = false;
        } else if (!options.force) {
            Complain(options.subject, "exists; --force replaces it");
            archive_ok = false;
        } else if (!cdf_system::MayReplace(target, existing)) {
            Complain(options.subject, "is read-only; not replaced");
            archive_ok = false;
        } else {
            for (const Member &input : inputs) {
                if (input.file->id == existing.id) {
                    ComplainAboutName(options.subject, input.path().c_str(),
                                      "is the archive to be replaced; nothing written");
                    archive_ok = false;
                    break;
                }
            }
        }
    }
    if (!inputs_ok || !archive_ok) {
        return kStatusProblems;
    }
    // Replaced, the archive is changed as add, remove and rename change it.
    cdf_system::ChangeLock lock;
    if (exists && LockForChange(options.subject, target, options.access, lock) != kStatusOk) {
        return kStatusProblems;
    }
    int status = WriteArchive(options, inputs, target, exists ? &existing : nullptr);
    cdf_system::UnlockArchive(lock);
    return status == kStatusOk && skipped ? kStatusProblems : status;
}

int RunCreate(CreateOptions &options) {
    bool to_stdout = options.archive == "-";
    options.subject = to_stdout ? "standard output" : options.archive;
    if (options.sources.files.empty() && options.sources.lists.empty()) {
        Complain("create", "nothing to pack: give files, folders or -T LIST");
        return kStatusUsage;
    }
    if (to_stdout && textout::IsTerminal(stdout)) {
        Complain(options.subject, "is a terminal; an archive is not written to it");
        return kStatusUsage;
    }
    if (!OpenInputFolder(options.sources, options.base)) {
        return kStatusUsage;
    }
    int status = to_stdout ? CreateOnStdout(options) : CreateArchive(options);
    CloseInputFolder(options.base);
    return status;
}

} // namespace

void AddCreateCommand(CLI::App &app) {
    auto options = std::make_shared<CreateOptions>();
    CLI::App *create = app.add_subcommand(
        "create", "Write an archive of the given files, in the order given.");
    create->add_flag("-f,--force", options->force, "Replace an existing archive");
    AddAccessOptions(create, options->access, false);
    Operands operands(create);
    operands.Required("archive", options->archive, "The archive to write; - for standard output");
    AddInputOptions(create, operands, options->sources, "pack");
    create->callback([options, operands] {
        operands.Take();
        EndWith(RunCreate(*options));
    });
}

} // namespace cdfcli
