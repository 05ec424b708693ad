/*
 * Turns name and pattern arguments into a filter over directory entries. NamePattern compiles its
 * text into case-folded tokens and matches a name against them. Selection converts the arguments
 * to stored bytes, then keeps plain names in a map by folded name and patterns in a list, each
 * with its argument position and a matched flag. Offer sets those flags as entries go by and
 * Unmatched reads them, so Unmatched gives its final answer only after the last entry has been
 * offered.
 */
#include "selection.h"

#include <algorithm>

#include "cdf_platform.h"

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
            token.kind = Kind::kSet;
        } else {
            // A '\' at the very end has no byte to take and stands for itself.
            if (pattern && c == '\\' && at + 1 < text.size()) {
                c = static_cast<unsigned char>(text[++at]);
            }
            token.byte = CdfFoldByte(c);
        }
        tokens_.push_back(token);
    }
}

// On success `at` is left on the closing ']', and the constructor's loop steps past it. On failure
// `at` and the token are untouched, so the '[' becomes an ordinary byte.
bool NamePattern::ParseSet(const std::string &text, std::size_t &at, Token &token) {
    std::size_t i = at + 1;
    bool complement = i < text.size() && (text[i] == '!' || text[i] == '^');
    if (complement) {
        ++i;
    }
    std::bitset<256> members;
    std::size_t first = i;
    // The test against first lets "[]a]" hold ']' and 'a'; "[]" alone never closes and is no set.
    while (i < text.size() && (text[i] != ']' || i == first)) {
        unsigned char low = static_cast<unsigned char>(text[i]);
        unsigned char high = low;
        // A '-' right before the closing ']' makes no range: "[a-]" holds 'a' and '-'.
        if (i + 2 < text.size() && text[i + 1] == '-' && text[i + 2] != ']') {
            high = static_cast<unsigned char>(text[i + 2]);
            i += 2;
        }
        // A range whose ends are the wrong way round holds nothing.
        for (unsigned b = low; b <= high; ++b) {
            // Stored folded because Accepts looks up the folded byte. The counter is wider than a
            // byte, so a range that ends at 255 still ends the loop.
            members.set(CdfFoldByte(static_cast<unsigned char>(b)));
        }
        ++i;
    }
    if (i >= text.size()) {
        return false;
    }
    // Complementing after folding keeps out both cases of a letter: "[!a]" refuses 'A' too.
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
    // Matches handles '*' itself before it calls Accepts.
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
    while (s[n] != '\0') {
        if (t < tokens_.size() && tokens_[t].kind == Kind::kAnyRun) {
            star = t++;
            star_n = n;
        } else if (t < tokens_.size() && Accepts(tokens_[t], s[n])) {
            ++t;
            ++n;
        } else if (star < tokens_.size()) {
            // For "*ab" against "aab", the '*' first takes nothing and 'b' fails on the second
            // 'a'; the '*' then takes one byte and "ab" matches the rest.
            t = star + 1;
            n = ++star_n;
        } else {
            return false;
        }
    }
    // The name is used up: a '*' left over may stand for nothing, but any other token left over
    // means no match.
    while (t < tokens_.size() && tokens_[t].kind == Kind::kAnyRun) {
        ++t;
    }
    return t == tokens_.size();
}

// Names and patterns are typed as text and stand for stored bytes
// (cdf_platform.h).
Selection::Selection(const std::vector<std::string> &arguments,
                     const std::vector<std::string> &exclusions) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        arguments_.push_back(cdf_platform::StoredNameOfTyped(arguments[i]));
        const std::string &argument = arguments_.back();
        if (NamePattern::IsPattern(argument)) {
            patterns_.push_back({NamePattern(argument), i});
        } else {
            // emplace keeps the slot already there, so for the arguments `A a` only position 0 is
            // recorded.
            names_.emplace(CdfFoldedName(argument.c_str()), NameSlot{i});
        }
    }
    for (const std::string &text : exclusions) {
        exclusions_.emplace_back(cdf_platform::StoredNameOfTyped(text));
    }
}

std::size_t Selection::Offer(const CdfEntry &entry) {
    // Exclusions come first and leave the matched flags alone, so a name whose only entry is
    // excluded still turns up in Unmatched.
    for (const NamePattern &exclusion : exclusions_) {
        if (exclusion.Matches(entry.name)) {
            return kNotChosen;
        }
    }
    if (arguments_.empty()) {
        return 0;
    }
    std::size_t first = kNotChosen;
    if (!names_.empty()) {
        auto it = names_.find(CdfFoldedName(entry.name));
        if (it != names_.end() && !it->second.matched) {
            it->second.matched = true;
            first = it->second.argument;
        }
    }
    // Patterns are tried even when a name has chosen the entry, since each needs its own flag:
    // with `a* *b`, the entry "ab" returns 0 but marks both.
    for (PatternSlot &slot : patterns_) {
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

std::vector<std::string> Selection::Unmatched() const {
    // Starts as false so that a repeated name, which has no slot of its own, is not reported.
    std::vector<bool> unmatched(arguments_.size(), false);
    for (const auto &[folded, slot] : names_) {
        unmatched[slot.argument] = !slot.matched;
    }
    for (const PatternSlot &slot : patterns_) {
        unmatched[slot.argument] = !slot.matched;
    }
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < arguments_.size(); ++i) {
        if (unmatched[i]) {
            texts.push_back(arguments_[i]);
        }
    }
    return texts;
}

void AddExcludeOption(CLI::App *command, std::vector<std::string> &exclusions,
                      const char *help) {
    command->add_option("--exclude", exclusions, help)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

} // namespace cdfcli
