// Preloaded into cdf by cdf_change_test: sync_file_range, the call that
// sends a new archive's pages to the disk while they are copied, fails with
// EIO as a disk that fails a write makes it fail. With
// CDFTEST_FAIL_WRITE_BEHIND=thread only the calls made on threads other
// than the process's first fail; with any other value every call does.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int sync_file_range(int fd, off_t offset, off_t count, unsigned int flags) {
    const char *fail = std::getenv("CDFTEST_FAIL_WRITE_BEHIND");
    if (fail != nullptr && (std::strcmp(fail, "thread") != 0 || gettid() != getpid())) {
        errno = EIO;
        return -1;
    }
    using Call = int (*)(int, off_t, off_t, unsigned int);
    auto next = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "sync_file_range"));
    return next(fd, offset, count, flags);
}
