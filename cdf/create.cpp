// cdf create [-f] ARCHIVE FILE...: writes an archive that the directory scan
// reads back exactly: 8 zero bytes, one record per FILE (named by its base
// name), then the files' data in argument order, so that the directory ends
// at the first data byte. Every input is checked before anything is
// written; the archive is written into a new file in its folder that takes
// its name only when complete (platform_io.h).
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
#include "platform_io.h"

namespace cdfcli {

namespace {

constexpr std::uint64_t kLastPosition = 0xFFFFFFFF;
constexpr std::size_t kBufferSize = 1 << 20;
// Files at least this large are copied in the kernel, not through the buffer.
constexpr std::uint64_t kKernelCopy = 256 * 1024;

struct CreateOptions {
    std::string archive;
    std::vector<std::string> files;
    bool force = false;
};

struct Input {
    std::string path;
    std::string name;
    std::uint32_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

bool IsAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
           (c >= 'a' && c <= 'z');
}

std::string Folded(const std::string &name) {
    std::string folded(name);
    for (char &c : folded) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 0x20);
        }
    }
    return folded;
}

// Why `name` cannot be an entry's name, or null.
const char *NameRefusal(const std::string &name) {
    if (name.empty()) {
        return "has no file name to store";
    }
    if (name.size() > kCdfNameSize - 1) {
        return "name is longer than 12 bytes";
    }
    if (!IsAsciiAlnum(static_cast<unsigned char>(name[0]))) {
        return "name does not begin with an ASCII letter or digit";
    }
    if (!IsPlainFileName(name.c_str())) {
        return "name would not be extracted (it is not a plain file name)";
    }
    return nullptr;
}

void PutLe32(unsigned char *p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Checks every input; false after reporting each one that is refused.
bool CheckInputs(const CreateOptions &options, std::vector<Input> &inputs) {
    bool ok = true;
    std::unordered_map<std::string, std::size_t> by_name;
    std::uint64_t end = kCdfDirectoryOffset +
                        std::uint64_t{kCdfRecordSize} * options.files.size();
    for (const std::string &path : options.files) {
        Input input;
        input.path = path;
        input.name = std::filesystem::path(path).filename().string();
        if (const char *refusal = NameRefusal(input.name)) {
            ComplainAboutName(options.archive, path.c_str(), refusal);
            ok = false;
        } else {
            auto [it, added] = by_name.emplace(Folded(input.name), inputs.size());
            if (!added && NamesEqualNoCase(inputs[it->second].name.c_str(),
                                           input.name.c_str())) {
                ComplainAboutName(options.archive, path.c_str(),
                                  "name equals that of " + inputs[it->second].path +
                                      " ignoring case");
                ok = false;
            }
        }
        struct stat info;
        if (stat(path.c_str(), &info) != 0) {
            ComplainAboutName(options.archive, path.c_str(),
                              std::string("cannot read: ") + std::strerror(errno));
            ok = false;
        } else if (S_ISDIR(info.st_mode)) {
            ComplainAboutName(options.archive, path.c_str(), "is a directory");
            ok = false;
        } else if (!S_ISREG(info.st_mode)) {
            ComplainAboutName(options.archive, path.c_str(), "is not a regular file");
            ok = false;
        } else {
            input.device = info.st_dev;
            input.inode = info.st_ino;
            end += static_cast<std::uint64_t>(info.st_size);
            if (static_cast<std::uint64_t>(info.st_size) > kLastPosition) {
                ComplainAboutName(options.archive, path.c_str(),
                                  "is larger than an entry can be (4 GiB - 1)");
                ok = false;
            } else {
                input.size = static_cast<std::uint32_t>(info.st_size);
            }
        }
        inputs.push_back(std::move(input));
    }
    if (ok && end > kLastPosition) {
        Complain(options.archive,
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

// Writes the whole archive into `fd`; false after a message.
bool WriteArchive(const CreateOptions &options, const std::vector<Input> &inputs,
                  int fd) {
    Writer writer(fd);
    unsigned char preamble[kCdfDirectoryOffset] = {};
    bool ok = writer.Put(preamble, sizeof preamble);
    std::uint64_t offset =
        kCdfDirectoryOffset + std::uint64_t{kCdfRecordSize} * inputs.size();
    for (const Input &input : inputs) {
        unsigned char record[kCdfRecordSize] = {};
        std::memcpy(record + kCdfNameOffset, input.name.data(), input.name.size());
        PutLe32(record + kCdfOffsetOffset, static_cast<std::uint32_t>(offset));
        PutLe32(record + kCdfSizeOffset, input.size);
        ok = ok && writer.Put(record, sizeof record);
        offset += input.size;
    }
    if (!ok) {
        Complain(options.archive, std::string("cannot write: ") + std::strerror(errno));
        return false;
    }
    for (const Input &input : inputs) {
        int in = open(input.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (in < 0) {
            ComplainAboutName(options.archive, input.path.c_str(),
                              std::string("cannot read: ") + std::strerror(errno));
            return false;
        }
        struct stat info;
        bool same = fstat(in, &info) == 0 && S_ISREG(info.st_mode) &&
                    info.st_dev == input.device && info.st_ino == input.inode &&
                    static_cast<std::uint64_t>(info.st_size) == input.size;
        if (!same) {
            close(in);
            ComplainAboutName(options.archive, input.path.c_str(),
                              "changed while the archive was being written");
            return false;
        }
        errno = 0;
        bool copied = writer.Copy(in, input.size);
        int error = errno;
        close(in);
        if (!copied) {
            ComplainAboutName(options.archive, input.path.c_str(),
                              error != 0 ? std::string("cannot copy: ") + std::strerror(error)
                                         : std::string("ended before its size was read"));
            return false;
        }
    }
    if (!writer.Flush()) {
        Complain(options.archive, std::string("cannot write: ") + std::strerror(errno));
        return false;
    }
    return true;
}

// Where the archive is written before it takes its name: an unnamed file in
// its folder where the file system has them (nothing is left if the run is
// killed), else a hidden file beside it.
struct Output {
    int fd = -1;
    bool unnamed = false;
    cdf_platform_io::HiddenTemporary temporary;
};

bool OpenOutput(const std::string &folder, const std::string &name, Output &out) {
    cdf_platform_io::EnterFolder(folder.c_str());
    out.fd = cdf_platform_io::CreateUnnamedFile(folder.c_str());
    out.unnamed = out.fd >= 0;
    if (!out.unnamed &&
        cdf_platform_io::CreateHiddenTemporary(folder.c_str(), name.c_str(), out.temporary)) {
        out.fd = out.temporary.fd;
    }
    return out.fd >= 0;
}

// Gives the written archive its name: replacing an existing file only when
// asked to, and never one made since the check. Closes the file; false with
// errno set when the name was not taken, and then nothing is left.
bool NameOutput(Output &out, const std::string &folder, const std::string &name,
                const std::string &target, bool replace) {
    if (!out.unnamed) {
        if (close(out.fd) != 0) {
            int error = errno;
            cdf_platform_io::ReleaseHiddenTemporary(out.temporary, true);
            errno = error;
            return false;
        }
        return cdf_platform_io::NameHiddenTemporary(out.temporary, target.c_str(), replace);
    }
    bool named = cdf_platform_io::LinkUnnamed(out.fd, target.c_str()) ||
                 (replace && errno == EEXIST &&
                  cdf_platform_io::ReplaceWithUnnamed(out.fd, folder.c_str(), name.c_str()));
    int error = errno;
    if (close(out.fd) != 0 && named) {
        return false; // named, but its last bytes may not have been written
    }
    errno = error;
    return named;
}

// Ends an output that is not to be used.
void AbandonOutput(Output &out) {
    close(out.fd);
    if (!out.unnamed) {
        cdf_platform_io::ReleaseHiddenTemporary(out.temporary, true);
    }
}

int RunCreate(const CreateOptions &options) {
    std::vector<Input> inputs;
    inputs.reserve(options.files.size());
    bool inputs_ok = CheckInputs(options, inputs);

    // Where the archive goes: through a symbolic link, to its target.
    std::string target = options.archive;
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
            Complain(options.archive, "exists and is not a regular file; not replaced");
            archive_ok = false;
        } else if (!options.force) {
            Complain(options.archive, "exists; --force replaces it");
            archive_ok = false;
        } else {
            for (const Input &input : inputs) {
                if (input.device == existing.st_dev && input.inode == existing.st_ino) {
                    ComplainAboutName(options.archive, input.path.c_str(),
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
    std::string folder = target_path.parent_path().string();
    std::string name = target_path.filename().string();
    Output out;
    if (!OpenOutput(folder, name, out)) {
        Complain(options.archive, errno == ENAMETOOLONG
                                      ? std::string("the path is too long")
                                      : std::string("cannot create: ") + std::strerror(errno));
        return kStatusProblems;
    }
    // A replaced archive keeps its permission bits, as a replaced file of
    // extraction does; a new one has 0666 less the umask.
    bool ok = !exists || cdf_platform_io::KeepPermissions(out.fd, existing.st_mode & 0777);
    if (!ok) {
        Complain(options.archive, std::string("cannot create: ") + std::strerror(errno));
    }
    ok = ok && WriteArchive(options, inputs, out.fd);
    // A replaced archive must never be lost to a crash: its successor is on
    // disk before it takes the name.
    if (ok && exists && fsync(out.fd) != 0) {
        Complain(options.archive, std::string("cannot write: ") + std::strerror(errno));
        ok = false;
    }
    if (!ok) {
        AbandonOutput(out);
        return kStatusProblems;
    }
    if (!NameOutput(out, folder, name, target, options.force)) {
        Complain(options.archive,
                 errno == EEXIST ? std::string("exists; --force replaces it")
                                 : std::string("cannot create: ") + std::strerror(errno));
        return kStatusProblems;
    }
    return kStatusOk;
}

} // namespace

void AddCreateCommand(CLI::App &app) {
    auto options = std::make_shared<CreateOptions>();
    CLI::App *create = app.add_subcommand(
        "create", "Write an archive of the given files, in argument order.");
    create->add_flag("-f,--force", options->force, "Replace an existing archive");
    create->add_option("archive", options->archive, "The archive to write")->required();
    create->add_option("files", options->files,
                       "The files; each becomes an entry named by its base name")
        ->required();
    create->callback([options] { EndWith(RunCreate(*options)); });
}

} // namespace cdfcli
