// The entries a mounted archive shows as files: read from the directory once,
// when the archive is mounted, and never changed while it is mounted.
#ifndef CDF_MOUNT_NAME_TABLE_H
#define CDF_MOUNT_NAME_TABLE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cdf_archive.h"

namespace cdfcli::mount {

struct ShownEntry {
    char name[kCdfNameSize + 1];
    std::uint32_t index; // in the archive's directory
    std::uint32_t offset;
    std::uint32_t size;
};

// The shown entries in directory order, and each one's place by its exact
// name. The keys point into `entries`, so a table is never copied.
struct NameTable {
    NameTable() = default;
    NameTable(const NameTable &) = delete;
    NameTable &operator=(const NameTable &) = delete;

    std::vector<ShownEntry> entries;
    std::unordered_map<std::string_view, std::size_t> by_name;
};

// Fills the empty `table` from the directory of the archive open as
// `archive`: one entry for each name that extraction would accept; of names
// equal ignoring ASCII case, only the entry that a lookup by name finds (the
// lowest index).
void BuildNameTable(std::FILE *archive, NameTable &table);

} // namespace cdfcli::mount

#endif
