// libFuzzer target: the names and patterns of cdf (selection.h) against a
// plain model. The input is split at its 0x00 bytes: the first part is a
// name, the others are arguments, an argument after a part that begins with
// "x" an --exclude pattern.
//
// Checked: NamePattern::Matches against a matcher that reads the pattern
// text directly, by backtracking, as the manual describes it; and a
// Selection over entries made of every part, against the rules: an excluded
// entry is never chosen, a name chooses the first entry of its folded name
// only, a pattern every entry it matches, each entry by the first argument
// that chooses it; and an argument is a miss exactly when it chose nothing,
// "left after --exclude" exactly when it matched an excluded entry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cdf_format.h"
#include "cli/selection.h"

namespace {

void Check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

bool IsPatternText(const std::string &text) {
    return text.find_first_of("*?[") != std::string::npos;
}

// The byte at text[i], taken as it is after a backslash; `i` moves past it.
unsigned char SetByte(const std::string &text, std::size_t &i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
        ++i;
    }
    return static_cast<unsigned char>(text[i++]);
}

// Whether "[...]" at text[at] closes; then `end` is past its ']' and
// `accepts` tells whether it holds byte c (letters in either case).
bool SetAt(const std::string &text, std::size_t at, unsigned char c, std::size_t &end,
           bool &accepts) {
    std::size_t i = at + 1;
    bool complement = i < text.size() && (text[i] == '!' || text[i] == '^');
    if (complement) {
        ++i;
    }
    bool member = false;
    bool first = true;
    while (i < text.size() && (text[i] != ']' || first)) {
        first = false;
        unsigned char low = SetByte(text, i);
        unsigned char high = low;
        if (i + 1 < text.size() && text[i] == '-' && text[i + 1] != ']') {
            ++i;
            high = SetByte(text, i);
        }
        for (unsigned b = low; b <= high; ++b) {
            member = member || CdfFoldByte(static_cast<unsigned char>(b)) == CdfFoldByte(c);
        }
    }
    if (i >= text.size()) {
        return false;
    }
    end = i + 1;
    accepts = member != complement;
    return true;
}

// Whether text[p...] matches the name from s on, by trying each way; each
// (p, s) answer is kept in `memo` (-1 not yet known), so that runs of '*'
// cost no more than the table.
struct Matcher {
    const std::string &text;
    const unsigned char *name;
    std::size_t length;
    std::vector<signed char> memo;

    bool At(std::size_t p, std::size_t n) {
        signed char &known = memo[p * (length + 1) + n];
        if (known < 0) {
            known = Decide(p, n) ? 1 : 0;
        }
        return known == 1;
    }

    bool Decide(std::size_t p, std::size_t n) {
        if (p == text.size()) {
            return n == length;
        }
        unsigned char t = static_cast<unsigned char>(text[p]);
        if (t == '*') {
            return At(p + 1, n) || (n < length && At(p, n + 1));
        }
        if (n == length) {
            return false;
        }
        if (t == '?') {
            return At(p + 1, n + 1);
        }
        std::size_t end = 0;
        bool accepts = false;
        if (t == '[' && SetAt(text, p, name[n], end, accepts)) {
            return accepts && At(end, n + 1);
        }
        if (t == '\\' && p + 1 < text.size()) {
            t = static_cast<unsigned char>(text[++p]);
        }
        return CdfFoldByte(t) == CdfFoldByte(name[n]) && At(p + 1, n + 1);
    }
};

bool Model(const std::string &text, const unsigned char *s) {
    std::size_t length = std::strlen(reinterpret_cast<const char *>(s));
    Matcher matcher{text, s, length,
                    std::vector<signed char>((text.size() + 1) * (length + 1), -1)};
    return matcher.At(0, 0);
}

bool ModelMatches(const std::string &text, const char *name) {
    const auto *s = reinterpret_cast<const unsigned char *>(name);
    if (!IsPatternText(text)) {
        return CdfFoldedName(name) == std::string(CdfFoldedName(text.c_str())) &&
               std::strlen(name) == text.size();
    }
    return Model(text, s);
}

CdfEntry EntryNamed(const std::string &name) {
    CdfEntry entry{};
    std::memcpy(entry.name, name.data(), std::min(name.size(), sizeof entry.name - 1));
    return entry;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < size && parts.size() <= 12; ++i) {
        if (data[i] == 0) {
            parts.emplace_back();
        } else if (parts.back().size() < 40) {
            parts.back() += static_cast<char>(data[i]);
        }
    }
    // Every part as a name (at most 12 bytes, as stored) against every
    // part as a pattern.
    std::vector<std::string> names;
    for (const std::string &part : parts) {
        names.push_back(part.substr(0, 12));
    }
    for (const std::string &text : parts) {
        cdfcli::NamePattern pattern(text);
        for (const std::string &name : names) {
            Check(pattern.Matches(name.c_str()) == ModelMatches(text, name.c_str()),
                  "a pattern matches as the model does");
        }
    }

    std::vector<std::string> arguments;
    std::vector<std::string> exclusions;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (!parts[i - 1].empty() && parts[i - 1][0] == 'x') {
            exclusions.push_back(parts[i]);
        } else {
            arguments.push_back(parts[i]);
        }
    }
    cdfcli::Selection selection(arguments, exclusions);
    // Arguments that are names stand for their folded name; a later one of
    // the same folded name stands for nothing more.
    std::vector<bool> second_name(arguments.size(), false);
    std::set<std::string> named;
    for (std::size_t a = 0; a < arguments.size(); ++a) {
        second_name[a] = !IsPatternText(arguments[a]) &&
                         !named.insert(CdfFoldedName(arguments[a].c_str())).second;
    }
    std::vector<bool> chose(arguments.size(), false);
    std::vector<bool> excluded(arguments.size(), false);
    for (const std::string &name : names) {
        CdfEntry entry = EntryNamed(name);
        bool is_excluded = std::any_of(exclusions.begin(), exclusions.end(),
                                       [&entry](const std::string &text) {
                                           return ModelMatches(text, entry.name);
                                       });
        std::size_t expected = arguments.empty() && !is_excluded
                                   ? 0
                                   : cdfcli::Selection::kNotChosen;
        std::vector<std::size_t> choosing;
        for (std::size_t a = 0; a < arguments.size(); ++a) {
            if (second_name[a] || !ModelMatches(arguments[a], entry.name)) {
                continue;
            }
            if (is_excluded) {
                excluded[a] = true;
            } else if (IsPatternText(arguments[a]) || !chose[a]) {
                // A name chooses the first entry of its name alone.
                choosing.push_back(a);
                expected = std::min(expected, a);
            }
        }
        for (std::size_t a : choosing) {
            chose[a] = true;
        }
        Check(selection.Offer(entry) == expected,
              "the entry is chosen by the first argument that the rules give");
    }
    // The misses: each argument that chose nothing, once per folded name,
    // in the order given.
    std::vector<cdfcli::Selection::Miss> misses = selection.Misses();
    std::size_t m = 0;
    for (std::size_t a = 0; a < arguments.size(); ++a) {
        if (second_name[a] || chose[a]) {
            continue;
        }
        Check(m < misses.size() && misses[m].text == arguments[a],
              "a miss for each argument that chose nothing");
        Check(misses[m].excluded == excluded[a],
              "left after --exclude exactly when it matched an excluded entry");
        ++m;
    }
    Check(m == misses.size(), "no other misses");
    return 0;
}
