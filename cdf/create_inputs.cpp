#include "create_inputs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "common.h"

namespace cdfcli {

namespace {

std::string Reason(const char *what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// The paths of one list, one per line (or per NUL); empty ones are skipped.
bool ReadList(const std::string &list, char separator,
              std::vector<std::string> &paths) {
    std::FILE *in = list == "-" ? stdin : std::fopen(list.c_str(), "rb");
    if (in == nullptr) {
        Complain(list, Reason("cannot read the list", errno));
        return false;
    }
    char *line = nullptr;
    std::size_t capacity = 0;
    ssize_t length;
    while ((length = getdelim(&line, &capacity, separator, in)) >= 0) {
        if (length > 0 && line[length - 1] == separator) {
            --length;
        }
        if (length > 0) {
            paths.emplace_back(line, static_cast<std::size_t>(length));
        }
    }
    int error = errno;
    bool failed = std::ferror(in) != 0;
    std::free(line);
    if (in != stdin) {
        std::fclose(in);
    }
    if (failed) {
        Complain(list, Reason("cannot read the list", error));
    }
    return !failed;
}

void StatAt(int folder, const char *name, Candidate &candidate) {
    if (fstatat(folder, name, &candidate.info, 0) != 0) {
        candidate.error = errno;
    }
}

// The entries directly inside the folder `path`, sorted by name. Folders
// and special files among them are kept, to be refused with the others.
bool AddFolder(const std::string &subject, int base, const std::string &path,
               std::vector<Candidate> &candidates) {
    int fd = openat(base, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *folder = fd < 0 ? nullptr : fdopendir(fd);
    if (folder == nullptr) {
        ComplainAboutName(subject, path.c_str(), Reason("cannot read the folder", errno));
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent *item = readdir(folder)) {
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) {
            names.emplace_back(item->d_name);
        }
    }
    int error = errno;
    std::sort(names.begin(), names.end());
    std::string prefix = path.back() == '/' ? path : path + "/";
    for (const std::string &name : names) {
        Candidate candidate{prefix + name};
        StatAt(dirfd(folder), name.c_str(), candidate);
        candidates.push_back(std::move(candidate));
    }
    closedir(folder);
    if (error != 0) {
        ComplainAboutName(subject, path.c_str(), Reason("cannot read the folder", error));
        return false;
    }
    return true;
}

} // namespace

bool GatherCandidates(const std::string &subject, const InputSources &sources,
                      int base, std::vector<Candidate> &candidates) {
    std::vector<std::string> paths = sources.files;
    bool ok = true;
    for (const std::string &list : sources.lists) {
        ok = ReadList(list, sources.null_separated ? '\0' : '\n', paths) && ok;
    }
    candidates.reserve(paths.size());
    for (std::string &path : paths) {
        Candidate candidate{std::move(path)};
        StatAt(base, candidate.path.c_str(), candidate);
        if (candidate.error == 0 && S_ISDIR(candidate.info.st_mode)) {
            ok = AddFolder(subject, base, candidate.path, candidates) && ok;
        } else {
            candidates.push_back(std::move(candidate));
        }
    }
    return ok;
}

void AddInputOptions(CLI::App *command, InputSources &sources, const char *verb) {
    command->add_option("files", sources.files,
                        "The files; each becomes an entry named by its base name. A "
                        "folder stands for the files directly inside it, by name");
    command->add_option("-T,--files-from", sources.lists,
                        std::string("Also ") + verb +
                            " the paths listed in this file (- for standard input), one a line")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    command->add_flag("--null", sources.null_separated,
                      "The -T lists end each path with a NUL byte, not a line end");
    command->add_option("-C,--directory", sources.directory,
                        "Take the files' paths relative to this folder");
}

bool OpenInputFolder(const InputSources &sources, int &base) {
    base = AT_FDCWD;
    if (sources.directory.empty()) {
        return true;
    }
    base = open(sources.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) {
        Complain(sources.directory,
                 std::string("cannot change to the directory: ") + std::strerror(errno));
        return false;
    }
    return true;
}

void CloseInputFolder(int base) {
    if (base != AT_FDCWD) {
        close(base);
    }
}

} // namespace cdfcli
