// The table of the entries a mount shows, made from the archive's directory.
#include "mount/name_table.h"

#include <cstring>
#include <unordered_set>

namespace cdfcli::mount {
namespace {

// Hash and equality of names ignoring ASCII case: equality is the reader's
// own NamesEqualNoCase, so the clash rule is the one lookups use.
struct FoldedHash {
    std::size_t operator()(const char *name) const {
        return static_cast<std::size_t>(CdfFoldedNameHash(name));
    }
};
struct FoldedEqual {
    bool operator()(const char *a, const char *b) const {
        return NamesEqualNoCase(a, b);
    }
};

void CollectEntry(const CdfEntry &entry, void *context) {
    auto *all = static_cast<std::vector<ShownEntry> *>(context);
    ShownEntry shown{};
    std::memcpy(shown.name, entry.name, sizeof shown.name);
    shown.index = static_cast<std::uint32_t>(all->size());
    shown.offset = entry.offset;
    shown.size = entry.size;
    all->push_back(shown);
}

} // namespace

void BuildNameTable(std::FILE *archive, NameTable &table) {
    std::vector<ShownEntry> all;
    ScanDirectory(archive, CollectEntry, &all);
    std::unordered_set<const char *, FoldedHash, FoldedEqual> seen;
    seen.reserve(all.size());
    for (const ShownEntry &entry : all) {
        // A later entry whose name equals an earlier one ignoring case is
        // never found by name; it stays out, as it would in an extraction
        // by name. Names that extraction refuses stay out as well.
        if (IsPlainFileName(entry.name) && seen.insert(entry.name).second) {
            table.entries.push_back(entry);
        }
    }
    table.by_name.reserve(table.entries.size());
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
        table.by_name.emplace(table.entries[i].name, i);
    }
}

} // namespace cdfcli::mount
