/*
 * Decides which entries the arguments and exclusions of a command choose. The Selection
 * constructor sorts the arguments into plain names, looked up by their folded form, and patterns,
 * compiled to tokens and tried one by one. Offer takes one entry at a time and marks the arguments
 * that matched it or lost it to an exclusion. Misses and ReportMisses read those marks, so they
 * give the right answer only after all entries have been offered.
 */
#include "cli/selection.h"

#include <algorithm>

#include "system/system.h"
#include "cli/common.h"

namespace cdfcli {

bool NamePattern::IsPattern(const std::string &text) {
    return text.find_first_of("*?[") != std::string::npos;
}

NamePattern::NamePattern(const std::string &text) {
    // Without pattern bytes every byte, a '\' too, stands for itself: the
    // text is a name, matched as lookup matches it.
    const bool pattern = IsPattern(text);
    for (std::size_t at = 0; at < text.size(); ++at) {
        Token token{Kind::kByte};
        unsigned char c = static_cast<unsigned char>(text[at]);
        if (pattern && c == '*') {
            token.kind = Kind::kAnyRun;
        } else if (pattern && c == '?') {
            token.kind = Kind::kAnyByte;
        } else if (pattern && c == '[' && ParseSet(text, at, token)) {
            // ParseSet has moved `at` to the closing ']', which the loop then steps over. Where no
            // ']' closes the set, it changes nothing and the '[' stands for itself: "a[b" becomes
            // three byte tokens.
            token.kind = Kind::kSet;
        } else {
            if (pattern && c == '\\' && at + 1 < text.size()) {
                c = static_cast<unsigned char>(text[++at]);
            }
            token.byte = CdfFoldByte(c);
        }
        tokens_.push_back(token);
    }
}

bool NamePattern::ParseSet(const std::string &text, std::size_t &at, Token &token) {
    std::size_t i = at + 1;
    bool complement = i < text.size() && (text[i] == '!' || text[i] == '^');
    if (complement) {
        ++i;
    }
    std::bitset<256> members;
    // A ']' in first place is a member, not the end: "[]a]" holds ']' and 'a', while "[]" is never
    // closed and so is no set.
    std::size_t first = i;
    // A '\' takes the next byte as a member, a ']' or '-' too.
    auto member = [&text](std::size_t &k) {
        if (text[k] == '\\' && k + 1 < text.size()) {
            ++k;
        }
        return static_cast<unsigned char>(text[k]);
    };
    while (i < text.size() && (text[i] != ']' || i == first)) {
        unsigned char low = member(i);
        unsigned char high = low;
        // A '-' makes a range only with an end behind it: "[a-c]" holds three bytes, "[a-]" holds
        // 'a' and '-'.
        if (i + 2 < text.size() && text[i + 1] == '-' && text[i + 2] != ']') {
            i += 2;
            high = member(i);
        }
        // A range whose ends are the wrong way round holds nothing.
        for (unsigned b = low; b <= high; ++b) {
            members.set(CdfFoldByte(static_cast<unsigned char>(b)));
        }
        ++i;
    }
    if (i >= text.size()) {
        return false;
    }
    // Members are stored folded and Accepts tests the folded byte, so "[!a]" refuses 'A' as well
    // as 'a'.
    token.members = complement ? ~members : members;
    at = i;
    return true;
}

bool NamePattern::Accepts(const Token &token, unsigned char c) const {
    switch (token.kind) {
    case Kind::kByte:
        return token.byte == CdfFoldByte(c);
    case Kind::kAnyByte:
        return true;
    case Kind::kSet:
        return token.members.test(CdfFoldByte(c));
    case Kind::kAnyRun:
        break;
    }
    return false;
}

// Left to right; on a mismatch the last '*' takes one byte more. Names are
// at most 13 bytes, so the retries cost little.
bool NamePattern::Matches(const char *name) const {
    const auto *s = reinterpret_cast<const unsigned char *>(name);
    std::size_t t = 0;
    std::size_t n = 0;
    std::size_t star = tokens_.size(); // none yet
    std::size_t star_n = 0;
    // The name must end in a zero byte. For "*ab" against "aab", the '*' first takes nothing and
    // 'a' matches, but 'b' fails on the second 'a'; the '*' then takes one byte, and "ab" matches
    // the rest. Only the last '*' needs retrying, as the tokens before it already matched at their
    // earliest place.
    while (s[n] != '\0') {
        if (t < tokens_.size() && tokens_[t].kind == Kind::kAnyRun) {
            star = t++;
            star_n = n;
        } else if (t < tokens_.size() && Accepts(tokens_[t], s[n])) {
            ++t;
            ++n;
        } else if (star < tokens_.size()) {
            t = star + 1;
            n = ++star_n;
        } else {
            return false;
        }
    }
    // A '*' left over matches an empty run, so "a*" accepts "a".
    while (t < tokens_.size() && tokens_[t].kind == Kind::kAnyRun) {
        ++t;
    }
    return t == tokens_.size();
}

// Names and patterns are typed as text and stand for stored bytes
// (system/system.h).
Selection::Selection(const std::vector<std::string> &arguments,
                     const std::vector<std::string> &exclusions) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        arguments_.push_back(cdf_system::StoredNameOfTyped(arguments[i]));
        const std::string &argument = arguments_.back();
        if (NamePattern::IsPattern(argument)) {
            patterns_.push_back({NamePattern(argument), i});
        } else {
            names_.emplace(CdfFoldedName(argument.c_str()), NameSlot{i});
        }
    }
    for (const std::string &text : exclusions) {
        exclusions_.emplace_back(cdf_system::StoredNameOfTyped(text));
    }
}

std::size_t Selection::Offer(const CdfEntry &entry) {
    for (const NamePattern &exclusion : exclusions_) {
        if (exclusion.Matches(entry.name)) {
            MarkExcluded(entry);
            return kNotChosen;
        }
    }
    if (arguments_.empty()) {
        // Without arguments each entry not excluded is chosen; this 0 is then no index into
        // arguments_.
        return 0;
    }
    std::size_t first = kNotChosen;
    if (!names_.empty()) {
        auto it = names_.find(CdfFoldedName(entry.name));
        // A plain name chooses just the first entry offered under it, whereas a pattern goes on
        // choosing each entry it matches.
        if (it != names_.end() && !it->second.matched) {
            it->second.matched = true;
            first = it->second.argument;
        }
    }
    for (PatternSlot &slot : patterns_) {
        // The result is the lowest index that chooses the entry. With `first` at 1, a matched
        // pattern at 2 is skipped, but one at 0 must still be tried.
        if (slot.matched && slot.argument >= first) {
            continue; // it could tell nothing new
        }
        if (slot.pattern.Matches(entry.name)) {
            slot.matched = true;
            first = std::min(first, slot.argument);
        }
    }
    return first;
}

// An excluded entry chooses nothing, but the arguments that would have
// chosen it learn that they were not wrong.
void Selection::MarkExcluded(const CdfEntry &entry) {
    if (!names_.empty()) {
        auto it = names_.find(CdfFoldedName(entry.name));
        if (it != names_.end()) {
            it->second.excluded = true;
        }
    }
    for (PatternSlot &slot : patterns_) {
        if (!slot.excluded && slot.pattern.Matches(entry.name)) {
            slot.excluded = true;
        }
    }
}

std::vector<Selection::Miss> Selection::Misses() const {
    std::vector<int> state(arguments_.size(), 0); // 1 unmatched, 2 excluded
    for (const auto &[folded, slot] : names_) {
        // A match outweighs an exclusion: an argument that chose one entry and lost another is no
        // miss.
        state[slot.argument] = slot.matched ? 0 : slot.excluded ? 2 : 1;
    }
    for (const PatternSlot &slot : patterns_) {
        state[slot.argument] = slot.matched ? 0 : slot.excluded ? 2 : 1;
    }
    std::vector<Miss> misses;
    for (std::size_t i = 0; i < arguments_.size(); ++i) {
        if (state[i] != 0) {
            misses.push_back({arguments_[i], state[i] == 2});
        }
    }
    return misses;
}

bool ReportMisses(const std::string &archive, const Selection &selection) {
    std::vector<Selection::Miss> misses = selection.Misses();
    for (const Selection::Miss &miss : misses) {
        ComplainAboutName(archive, miss.text.c_str(),
                          miss.excluded ? "no entry left after --exclude"
                                        : "no such entry");
    }
    return misses.empty();
}

void AddExcludeOption(CLI::App *command, std::vector<std::string> &exclusions,
                      const char *help) {
    // Each --exclude takes one word, so operands typed after it are not swallowed; repeated
    // options add up.
    command->add_option("--exclude", exclusions, help)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

} // namespace cdfcli
