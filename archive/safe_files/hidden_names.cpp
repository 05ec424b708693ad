// The one form of the hidden names that our new files and folders carry
// while they are made, and their one maker, on every platform: PREFIX,
// ".cdf-" and 16 lower-case hexadecimal digits, where PREFIX is "." and the
// name that a file is to take (".NAME.cdf-0123456789abcdef"), and nothing
// for the private folder of a thread (".cdf-0123456789abcdef").
//
// The clean-up of a killed run's leftovers finds them by this form alone
// (IsHiddenTemporaryName, IsPrivateFolderName), in this build and in every
// earlier one, which removes what a later one leaves only by this form:
// the form must stay as it is.
#include "safe_files.h"

#include <atomic>
#include <cstring>
#include <ctime>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

namespace cdf_platform_io {

namespace {

constexpr char kHiddenMark[] = ".cdf-";
constexpr std::size_t kHiddenMarkLength = sizeof kHiddenMark - 1;
constexpr std::size_t kHiddenDigits = 16;
static_assert(kPrivateFolderNameSize == kHiddenMarkLength + kHiddenDigits + 1);

#ifdef _WIN32
unsigned long long ProcessId() { return GetCurrentProcessId(); }
#else
// The process's number, asked once (and again in a child after a fork):
// it is a system call, made for every hidden name otherwise.
std::atomic<pid_t> g_pid{0};
extern "C" void ForgetPid() { g_pid.store(0); }
unsigned long long ProcessId() {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const bool registered = pthread_atfork(nullptr, nullptr, ForgetPid) == 0;
        pid = getpid();
        if (registered) {
            g_pid.store(pid, std::memory_order_relaxed);
        }
    }
    return static_cast<unsigned long long>(pid);
}
#endif

// The 16 digits of a new hidden name: another for each call and each
// attempt, and of this process.
unsigned long long NewNumber(unsigned attempt) {
    static std::atomic<unsigned> counter{0}; // threads make names at once
    return (ProcessId() << 32) ^ (static_cast<unsigned long long>(std::time(nullptr)) << 12) ^
           (static_cast<unsigned long long>(++counter) * 2654435761u) ^ attempt;
}

// Writes `prefix` (and before it a full stop, with `dot`), the mark and the
// digits of a new number into `out`, of room for `size` characters with
// the terminating zero; false when they do not fit.
template <typename Char>
bool Compose(bool dot, const Char *prefix, unsigned attempt, Char *out, std::size_t size) {
    std::size_t prefix_length = 0;
    while (prefix[prefix_length] != 0) {
        ++prefix_length;
    }
    std::size_t length = (dot ? 1 : 0) + prefix_length + kHiddenMarkLength + kHiddenDigits;
    if (length >= size) {
        return false;
    }
    Char *at = out;
    if (dot) {
        *at++ = '.';
    }
    for (std::size_t i = 0; i < prefix_length; ++i) {
        *at++ = prefix[i];
    }
    for (std::size_t i = 0; i < kHiddenMarkLength; ++i) {
        *at++ = static_cast<Char>(kHiddenMark[i]);
    }
    unsigned long long number = NewNumber(attempt);
    for (int shift = static_cast<int>(4 * (kHiddenDigits - 1)); shift >= 0; shift -= 4) {
        *at++ = static_cast<Char>("0123456789abcdef"[(number >> shift) & 0xF]);
    }
    *at = 0;
    return true;
}

// Whether the 16 characters at `digits` are lower-case hexadecimal digits.
bool AreDigits(const char *digits) {
    for (std::size_t i = 0; i < kHiddenDigits; ++i) {
        char c = digits[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

} // namespace

bool HiddenTemporaryName(const char *name, unsigned attempt, char *out, std::size_t size) {
    return Compose(true, name, attempt, out, size);
}

#ifdef _WIN32
bool HiddenTemporaryName(const wchar_t *name, unsigned attempt, wchar_t *out,
                         std::size_t size) {
    return Compose(true, name, attempt, out, size);
}
#endif

bool PrivateFolderName(unsigned attempt, char *out, std::size_t size) {
    return Compose(false, "", attempt, out, size);
}

bool IsHiddenTemporaryName(const char *name) {
    std::size_t length = std::strlen(name);
    if (name[0] != '.' || length < 2 + kHiddenMarkLength + kHiddenDigits) {
        return false;
    }
    const char *digits = name + length - kHiddenDigits;
    return std::memcmp(digits - kHiddenMarkLength, kHiddenMark, kHiddenMarkLength) == 0 &&
           AreDigits(digits);
}

bool IsPrivateFolderName(const char *name) {
    return std::strlen(name) == kHiddenMarkLength + kHiddenDigits &&
           std::memcmp(name, kHiddenMark, kHiddenMarkLength) == 0 &&
           AreDigits(name + kHiddenMarkLength);
}

} // namespace cdf_platform_io
