// libFuzzer target: the -T lists of create, add, extract and remove
// (ReadLists, create_inputs.h), read from a file that holds the input's
// bytes after its first; that byte's lowest bit chooses --null.
//
// Checked against a plain model of the list: the lines are the pieces
// between separators, the empty ones left out, a UTF-8 byte order mark
// dropped from the first; a list whose first line begins with a UTF-16
// byte order mark, or (with line ends) that holds a NUL byte, is refused
// with one message; a list that is read says nothing but, once, that a line
// ends in CR LF when one does (with line ends), naming the first such line.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "writing/create_inputs.h"
#include "diagnostics.h"

namespace {

void Check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

std::string ListPath() {
    const char *scratch = std::getenv("CDF_FUZZ_SCRATCH");
    return std::string(scratch != nullptr ? scratch : "/tmp") + "/fuzz_lists." +
           std::to_string(getpid());
}

bool StartsWith(const std::string &text, const char *prefix) {
    return text.rfind(prefix, 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool null_separated = (data[0] & 1) != 0;
    const char separator = null_separated ? '\0' : '\n';
    const std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
    static const std::string path = ListPath();
    std::FILE *out = std::fopen(path.c_str(), "wb");
    Check(out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() &&
              std::fclose(out) == 0,
          "list written");

    // The model.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find(separator, start);
        if (end == std::string::npos) {
            end = bytes.size();
        }
        pieces.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    bool refused = false;
    std::vector<std::string> lines;
    std::size_t first_cr = 0;
    for (std::size_t i = 0; i < pieces.size() && !refused; ++i) {
        std::string line = pieces[i];
        if (i == 0 && (StartsWith(line, "\xFF\xFE") || StartsWith(line, "\xFE\xFF"))) {
            refused = true;
            break;
        }
        if (i == 0 && StartsWith(line, "\xEF\xBB\xBF")) {
            line.erase(0, 3);
        }
        if (!null_separated && line.find('\0') != std::string::npos) {
            refused = true;
            break;
        }
        if (!null_separated && first_cr == 0 && !line.empty() && line.back() == '\r') {
            first_cr = i + 1;
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
    }

    std::vector<std::string> read;
    std::vector<std::string> messages;
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    textout::KeepMessages(&messages);
    bool ok = cdfcli::ReadLists({path}, null_separated, read);
    textout::KeepMessages(nullptr);
    dup2(saved, 2);
    close(saved);
    close(null);

    Check(ok == !refused, "refused exactly as the model is");
    if (refused) {
        Check(messages.size() == 1, "one message for a refused list");
        return 0;
    }
    Check(read == lines, "the lines of the model");
    if (first_cr != 0) {
        Check(messages.size() == 1 &&
                  messages[0].find("line " + std::to_string(first_cr) + " ends in CR LF") !=
                      std::string::npos,
              "the first line that ends in CR LF is named");
    } else {
        Check(messages.empty(), "nothing said of a list that is read");
    }
    return 0;
}
