// Which entries the names and patterns of `cdf list` and `cdf extract`
// choose. An argument holding '*', '?' or '[' is a pattern; any other is a
// name, matched exactly as lookup by name matches it. Both ignore ASCII case
// as NamesEqualNoCase does.
#ifndef CDF_SELECTION_H
#define CDF_SELECTION_H

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <CLI/CLI.hpp>

#include "cdf_archive.h"
#include "cdf_format.h"

namespace cdfcli {

// A pattern: '*' stands for any run of bytes, '?' for one byte, "[...]" for
// one byte of a set ("[a-f]" a range, "[!...]" or "[^...]" the bytes outside
// it, a ']' first in the set one of its members). A '\' takes the next byte
// as it is; a '[' without its ']' is itself. Letters match in either case.
class NamePattern {
public:
    explicit NamePattern(const std::string &text);
    bool Matches(const char *name) const;

    // True when `text` holds a byte that makes it a pattern.
    static bool IsPattern(const std::string &text);

private:
    enum class Kind { kByte, kAnyByte, kAnyRun, kSet };
    struct Token {
        Kind kind;
        unsigned char byte = 0;     // kByte, folded
        std::bitset<256> members{}; // kSet, folded bytes; complement applied
    };
    // Parses "[...]" at text[at]; false when it is no set (no closing ']').
    static bool ParseSet(const std::string &text, std::size_t &at, Token &token);
    bool Accepts(const Token &token, unsigned char c) const;

    std::vector<Token> tokens_;
};

// The entries that the arguments choose, met in directory order. No
// arguments choose every entry. A name chooses the first entry of that name
// only, as lookup finds it; a pattern chooses every entry it matches. An
// entry that an exclusion matches is never chosen, and counts as no match.
class Selection {
public:
    static constexpr std::size_t kNotChosen = static_cast<std::size_t>(-1);

    Selection(const std::vector<std::string> &arguments,
              const std::vector<std::string> &exclusions);

    // Offers the next entry of the directory: the position among the
    // arguments of the first one that chooses it, 0 when there are none, or
    // kNotChosen.
    std::size_t Offer(const CdfEntry &entry);

    // An argument that chose nothing: `excluded` when it matched entries,
    // but each of them was excluded.
    struct Miss {
        std::string text;
        bool excluded;
    };
    // The arguments that chose nothing, in the order given; names that fold
    // alike are named once.
    std::vector<Miss> Misses() const;

private:
    struct NameSlot {
        std::size_t argument; // the first argument of this folded name
        bool matched = false;
        bool excluded = false; // an entry of the name was excluded
    };
    struct PatternSlot {
        NamePattern pattern;
        std::size_t argument;
        bool matched = false;
        bool excluded = false; // it matched an excluded entry
    };
    void MarkExcluded(const CdfEntry &entry);

    std::vector<std::string> arguments_;
    std::unordered_map<std::string, NameSlot> names_; // by folded name
    std::vector<PatternSlot> patterns_;
    std::vector<NamePattern> exclusions_;
};

// Reports each argument of `selection` that chose nothing, as "no such
// entry" or, when --exclude left out all it matched, "no entry left after
// --exclude"; true when there was none.
bool ReportMisses(const std::string &archive, const Selection &selection);

// Adds the repeatable --exclude PATTERN to `command`; each use takes one
// value, so a name after it stays a name.
void AddExcludeOption(CLI::App *command, std::vector<std::string> &exclusions,
                      const char *help);

} // namespace cdfcli

#endif
