// cdfpack OUT FILE...: packs files into a CDF archive, each under the last
// component of its path, in the order given.
#include <cstdio>
#include <string>
#include <vector>

#include "cdf_builder.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: cdfpack OUT.cdf FILE...\n");
        return 2;
    }
    // Files are read whole before the output is touched, so a bad input returns with an existing
    // OUT as it was. With OUT alone the loop is skipped and an archive without entries is written.
    std::vector<cdftest::File> files;
    for (int arg = 2; arg < argc; ++arg) {
        std::string path = argv[arg];
        std::string data;
        if (!cdftest::ReadBytes(path, data)) {
            std::fprintf(stderr, "cdfpack: cannot read %s\n", argv[arg]);
            return 1;
        }
        std::size_t slash = path.find_last_of('/');
        std::string name =
            slash == std::string::npos ? path : path.substr(slash + 1);
        // The name field holds 13 bytes, so 12 leave room for a zero byte at the end:
        // `dir/README.TXT` packs as the 10 bytes `README.TXT`.
        if (name.empty() || name.size() > 12) {
            std::fprintf(stderr, "cdfpack: %s: names hold 1 to 12 bytes\n",
                         argv[arg]);
            return 1;
        }
        files.push_back({name, data});
    }
    if (!cdftest::WriteBytes(argv[1], cdftest::PackFiles(files))) {
        std::fprintf(stderr, "cdfpack: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
