// Checks for the Windows test programs, which run under Wine without a test
// framework: a failed check is reported on standard error with its place,
// and the program's exit status tells whether any check failed.
#ifndef CDF_WIN_CHECK_H
#define CDF_WIN_CHECK_H

#include <concepts>
#include <cstdio>
#include <map>
#include <source_location>
#include <string>
#include <vector>

namespace wincheck {

inline int g_failures = 0;
inline std::string g_context; // the case being checked, shown with a failure

// Bytes as a C string literal, so that control bytes and line ends show.
inline std::string Quoted(const std::string &bytes) {
    std::string out = "\"";
    for (char byte : bytes) {
        unsigned char c = static_cast<unsigned char>(byte);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

inline std::string Shown(const std::string &value) { return Quoted(value); }
inline std::string Shown(const char *value) { return Quoted(value); }
inline std::string Shown(bool value) { return value ? "true" : "false"; }
template <std::integral Number> std::string Shown(Number value) {
    return std::to_string(value);
}

template <typename Item> std::string Shown(const std::vector<Item> &values) {
    std::string out = "{";
    for (const Item &value : values) {
        out += (out.size() > 1 ? ", " : "") + Shown(value);
    }
    return out + "}";
}

inline std::string Shown(const std::map<std::string, std::string> &files) {
    std::string out = "{";
    for (const auto &[name, bytes] : files) {
        out += (out.size() > 1 ? ", " : "") + Quoted(name) + ": " + Quoted(bytes);
    }
    return out + "}";
}

inline void Fail(const std::string &message, const std::source_location &where) {
    ++g_failures;
    std::string context = g_context.empty() ? "" : "[" + g_context + "] ";
    std::fprintf(stderr, "%s:%u: %s%s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), context.c_str(),
                 message.c_str());
}

inline bool Check(bool ok, const char *what,
                  std::source_location where = std::source_location::current()) {
    if (!ok) {
        Fail(std::string("check failed: ") + what, where);
    }
    return ok;
}

template <typename Actual, typename Expected>
bool CheckEq(const Actual &actual, const Expected &expected, const char *what,
             std::source_location where = std::source_location::current()) {
    if (actual == expected) {
        return true;
    }
    Fail(std::string(what) + "\n    is:       " + Shown(actual) +
             "\n    expected: " + Shown(expected),
         where);
    return false;
}

// The exit status of a test program.
inline int Finish(const char *program) {
    if (g_failures != 0) {
        std::fprintf(stderr, "%s: %d check(s) failed\n", program, g_failures);
        return 1;
    }
    std::printf("%s: all checks passed\n", program);
    return 0;
}

} // namespace wincheck

#endif
