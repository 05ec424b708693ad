/*
 * Joins the arguments after argv[0] into one string, each quoted, with backslashes and quotes
 * escaped the Windows way.
 */
#include "winapi_qt.h"

namespace winapi {

std::string CommandLineOf(int argc, char **argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        line += i > 1 ? " \"" : "\"";
        std::size_t slashes = 0;
        for (const char *c = argv[i]; *c != '\0'; ++c) {
            if (*c == '\\') {
                ++slashes;
            } else {
                if (*c == '"') {
                    // The n backslashes are already in the line, so a\"b gains two more and
                    // becomes a\\\"b.
                    line.append(slashes + 1, '\\'); // 2n + 1 before a quote
                }
                slashes = 0;
            }
            line += *c;
        }
        line.append(slashes, '\\'); // 2n before the closing quote
        line += '"';
    }
    return line;
}

} // namespace winapi
