// cdf create [-f] ARCHIVE [FILE|FOLDER...] [-T LIST [--null]] [-C DIR]:
// writes an archive that the directory scan reads back exactly: 8 zero
// bytes, one record per file (named by its base name), then the files' data
// in the order given (create_inputs.h), so that the directory ends at the
// first data byte. Every input is checked before anything is written; the
// archive is written under a temporary name in its folder and renamed into
// place, or, as "-", to standard output when that is no terminal. A file
// whose size changes while it is read is refused.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cdf_archive.h"
#include "commands.h"
#include "common.h"
#include "create_inputs.h"
#include "platform_io.h"
#include "text_out.h"

namespace cdfcli {

namespace {

constexpr std::uint64_t kLastPosition = kCdfPositionLimit - 1;
constexpr std::size_t kBufferSize = 1 << 20;
// Files at least this large are copied in the kernel, not through the buffer.
constexpr std::uint64_t kKernelCopy = 256 * 1024;

struct CreateOptions {
    std::string archive;
    InputSources sources;
    std::string directory; // -C
    bool force = false;
    // Set by RunCreate: what messages call the archive, and the folder
    // that the inputs' paths start from.
    std::string subject;
    int base = AT_FDCWD;
};

struct Input {
    std::string path;
    std::string name;
    std::uint32_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

// The records of the new archive, named and placed by the format's layout;
// returns the archive's length.
std::uint64_t PlanDirectory(const std::vector<Input> &inputs,
                            std::vector<CdfEntry> &entries) {
    entries.assign(inputs.size(), CdfEntry{});
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::memcpy(entries[i].name, inputs[i].name.data(), inputs[i].name.size());
        entries[i].size = inputs[i].size;
    }
    return CdfPlaceData(entries.data(), entries.size());
}

// Checks every input; false after reporting each one that is refused.
bool CheckInputs(const CreateOptions &options, const std::vector<Candidate> &candidates,
                 std::vector<Input> &inputs) {
    bool ok = true;
    std::unordered_map<std::string, std::size_t> by_name;
    for (const Candidate &candidate : candidates) {
        const std::string &path = candidate.path;
        Input input;
        input.path = path;
        input.name = std::filesystem::path(path).filename().string();
        if (const char *refusal = NameRefusal(input.name)) {
            ComplainAboutName(options.subject, path.c_str(), refusal);
            ok = false;
        } else {
            auto [it, added] = by_name.emplace(CdfFoldedName(input.name.c_str()), inputs.size());
            if (!added && NamesEqualNoCase(inputs[it->second].name.c_str(),
                                           input.name.c_str())) {
                ComplainAboutName(options.subject, path.c_str(),
                                  "name equals that of " + ShownOnErrors(inputs[it->second].path) +
                                      " ignoring case");
                ok = false;
            }
        }
        const struct stat &info = candidate.info;
        if (candidate.error != 0) {
            ComplainAboutName(options.subject, path.c_str(),
                              std::string("cannot read: ") + std::strerror(candidate.error));
            ok = false;
        } else if (S_ISDIR(info.st_mode)) {
            ComplainAboutName(options.subject, path.c_str(), "is a directory");
            ok = false;
        } else if (!S_ISREG(info.st_mode)) {
            ComplainAboutName(options.subject, path.c_str(), "is not a regular file");
            ok = false;
        } else {
            input.device = info.st_dev;
            input.inode = info.st_ino;
            if (static_cast<std::uint64_t>(info.st_size) > kLastPosition) {
                ComplainAboutName(options.subject, path.c_str(),
                                  "is larger than an entry can be (4 GiB - 1)");
                ok = false;
            } else {
                input.size = static_cast<std::uint32_t>(info.st_size);
            }
        }
        inputs.push_back(std::move(input));
    }
    std::vector<CdfEntry> entries;
    std::uint64_t end = ok ? PlanDirectory(inputs, entries) : 0;
    if (end > kLastPosition) {
        Complain(options.subject,
                 "the files do not fit 32-bit positions (" + std::to_string(end) +
                     " bytes in all, at most 4294967295)");
        ok = false;
    }
    return ok;
}

class Writer {
public:
    explicit Writer(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

    bool Put(const void *data, std::size_t n) {
        const char *bytes = static_cast<const char *>(data);
        if (buffer_.size() + n > kBufferSize && !Flush()) {
            return false;
        }
        if (n >= kBufferSize) {
            return WriteAll(bytes, n);
        }
        buffer_.insert(buffer_.end(), bytes, bytes + n);
        return true;
    }

    // Copies `size` bytes from `in` at its current position.
    bool Copy(int in, std::uint64_t size) {
        if (size >= kKernelCopy) {
            if (!Flush()) {
                return false;
            }
            while (size > 0) {
                ssize_t moved = copy_file_range(in, nullptr, fd_, nullptr,
                                                static_cast<std::size_t>(size), 0);
                if (moved < 0 && errno == EINTR) {
                    continue;
                }
                if (moved < 0 && (errno == EXDEV || errno == EINVAL ||
                                  errno == ENOSYS || errno == EOPNOTSUPP)) {
                    break; // copied through the buffer below
                }
                if (moved <= 0) {
                    return false;
                }
                size -= static_cast<std::uint64_t>(moved);
            }
        }
        while (size > 0) {
            if (buffer_.size() == kBufferSize && !Flush()) {
                return false;
            }
            std::size_t room = kBufferSize - buffer_.size();
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, size));
            std::size_t at = buffer_.size();
            buffer_.resize(at + want);
            ssize_t got = read(in, buffer_.data() + at, want);
            if (got < 0 && errno == EINTR) {
                buffer_.resize(at);
                continue;
            }
            if (got <= 0) {
                buffer_.resize(at);
                return false;
            }
            buffer_.resize(at + static_cast<std::size_t>(got));
            size -= static_cast<std::uint64_t>(got);
        }
        return true;
    }

    bool Flush() {
        bool ok = WriteAll(buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }

private:
    bool WriteAll(const char *data, std::size_t n) {
        return cdf_platform_io::WriteAll(fd_, data, n);
    }

    int fd_;
    std::vector<char> buffer_;
};

// True when the file `in`, read up to `size`, has bytes beyond it: it grew
// while it was read, or its size told nothing (as files of /proc).
bool HoldsMore(int in, std::uint64_t size) {
    struct stat info;
    char byte;
    return (fstat(in, &info) == 0 && static_cast<std::uint64_t>(info.st_size) != size) ||
           pread(in, &byte, 1, static_cast<off_t>(size)) > 0;
}

// Writes the whole archive into `fd`; false after a message.
bool WriteArchive(const CreateOptions &options, const std::vector<Input> &inputs,
                  int fd) {
    Writer writer(fd);
    std::vector<CdfEntry> entries;
    PlanDirectory(inputs, entries);
    std::vector<unsigned char> directory(CdfRecordPosition(entries.size()));
    CdfEncodeDirectory(entries.data(), entries.size(), directory.data());
    if (!writer.Put(directory.data(), directory.size())) {
        Complain(options.subject, std::string("cannot write: ") + std::strerror(errno));
        return false;
    }
    for (const Input &input : inputs) {
        int in = openat(options.base, input.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (in < 0) {
            ComplainAboutName(options.subject, input.path.c_str(),
                              std::string("cannot read: ") + std::strerror(errno));
            return false;
        }
        struct stat info;
        bool same = fstat(in, &info) == 0 && S_ISREG(info.st_mode) &&
                    info.st_dev == input.device && info.st_ino == input.inode &&
                    static_cast<std::uint64_t>(info.st_size) == input.size;
        if (!same) {
            close(in);
            ComplainAboutName(options.subject, input.path.c_str(),
                              "changed while the archive was being written");
            return false;
        }
        errno = 0;
        bool copied = writer.Copy(in, input.size);
        int error = errno;
        bool grew = copied && HoldsMore(in, input.size);
        close(in);
        if (!copied && error != 0) {
            ComplainAboutName(options.subject, input.path.c_str(),
                              std::string("cannot copy: ") + std::strerror(error));
            return false;
        }
        if (!copied || grew) {
            ComplainAboutName(options.subject, input.path.c_str(),
                              "changed size while it was read; nothing written");
            return false;
        }
    }
    if (!writer.Flush()) {
        Complain(options.subject, std::string("cannot write: ") + std::strerror(errno));
        return false;
    }
    return true;
}

// Puts the finished temporary file under the archive's name: replacing an
// existing file only when asked to, and never one made since the check.
bool Install(const std::string &temporary, const std::string &target, bool replace) {
    if (replace) {
        return rename(temporary.c_str(), target.c_str()) == 0;
    }
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(),
                  RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system without RENAME_NOREPLACE: a hard link refuses an
    // existing name as well.
    if (link(temporary.c_str(), target.c_str()) != 0) {
        return false;
    }
    unlink(temporary.c_str());
    return true;
}

// The inputs, checked; false after a message for each one refused.
bool TakeInputs(const CreateOptions &options, std::vector<Input> &inputs) {
    std::vector<Candidate> candidates;
    bool listed = GatherCandidates(options.subject, options.sources, options.base, candidates);
    inputs.reserve(candidates.size());
    return CheckInputs(options, candidates, inputs) && listed;
}

// Writes the archive to standard output, which is no terminal.
int CreateOnStdout(const CreateOptions &options) {
    std::vector<Input> inputs;
    if (!TakeInputs(options, inputs)) {
        return kStatusProblems;
    }
    struct stat out;
    if (fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode)) {
        for (const Input &input : inputs) {
            if (input.device == out.st_dev && input.inode == out.st_ino) {
                ComplainAboutName(options.subject, input.path.c_str(),
                                  "is the file being written; nothing written");
                return kStatusProblems;
            }
        }
    }
    return WriteArchive(options, inputs, STDOUT_FILENO) ? kStatusOk : kStatusProblems;
}

int CreateArchive(const CreateOptions &options) {
    std::vector<Input> inputs;
    bool inputs_ok = TakeInputs(options, inputs);

    // Where the archive goes: through a symbolic link, to its target.
    std::string target = options.subject;
    struct stat existing;
    bool exists = lstat(target.c_str(), &existing) == 0;
    if (exists && S_ISLNK(existing.st_mode)) {
        std::error_code error;
        std::filesystem::path resolved = std::filesystem::weakly_canonical(target, error);
        if (!error) {
            target = resolved.string();
        }
        exists = stat(target.c_str(), &existing) == 0;
    }
    bool archive_ok = true;
    if (exists) {
        if (!S_ISREG(existing.st_mode)) {
            Complain(options.subject, "exists and is not a regular file; not replaced");
            archive_ok = false;
        } else if (!options.force) {
            Complain(options.subject, "exists; --force replaces it");
            archive_ok = false;
        } else {
            for (const Input &input : inputs) {
                if (input.device == existing.st_dev && input.inode == existing.st_ino) {
                    ComplainAboutName(options.subject, input.path.c_str(),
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

    std::filesystem::path target_path(target);
    cdf_platform_io::HiddenTemporary temporary;
    if (!cdf_platform_io::CreateHiddenTemporary(
            target_path.parent_path().c_str(), target_path.filename().c_str(),
            temporary)) {
        Complain(options.subject, errno == ENAMETOOLONG
                                      ? std::string("the path is too long")
                                      : std::string("cannot create: ") + std::strerror(errno));
        return kStatusProblems;
    }
    int fd = temporary.fd;
    bool ok = WriteArchive(options, inputs, fd);
    // A replaced archive must never be lost to a crash: its successor is on
    // disk before it takes the name.
    if (ok && exists && fsync(fd) != 0) {
        Complain(options.subject, std::string("cannot write: ") + std::strerror(errno));
        ok = false;
    }
    if (close(fd) != 0 && ok) {
        Complain(options.subject, std::string("cannot write: ") + std::strerror(errno));
        ok = false;
    }
    if (ok && !Install(temporary.path, target, options.force)) {
        Complain(options.subject,
                 errno == EEXIST ? std::string("exists; --force replaces it")
                                 : std::string("cannot create: ") + std::strerror(errno));
        ok = false;
    }
    cdf_platform_io::ReleaseHiddenTemporary(temporary, !ok);
    return ok ? kStatusOk : kStatusProblems;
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
    if (!options.directory.empty()) {
        options.base = open(options.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (options.base < 0) {
            Complain(options.directory, std::string("cannot change to the directory: ") +
                                            std::strerror(errno));
            return kStatusUsage;
        }
    }
    int status = to_stdout ? CreateOnStdout(options) : CreateArchive(options);
    if (options.base != AT_FDCWD) {
        close(options.base);
    }
    return status;
}

} // namespace

void AddCreateCommand(CLI::App &app) {
    auto options = std::make_shared<CreateOptions>();
    CLI::App *create = app.add_subcommand(
        "create", "Write an archive of the given files, in the order given.");
    create->add_flag("-f,--force", options->force, "Replace an existing archive");
    create->add_option("archive", options->archive,
                       "The archive to write; - for standard output")
        ->required();
    create->add_option("files", options->sources.files,
                       "The files; each becomes an entry named by its base name. A "
                       "folder stands for the files directly inside it, by name");
    create->add_option("-T,--files-from", options->sources.lists,
                       "Also pack the paths listed in this file (- for standard "
                       "input), one a line")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    create->add_flag("--null", options->sources.null_separated,
                     "The -T lists end each path with a NUL byte, not a line end");
    create->add_option("-C,--directory", options->directory,
                       "Take the files' paths relative to this folder");
    create->callback([options] { EndWith(RunCreate(*options)); });
}

} // namespace cdfcli
