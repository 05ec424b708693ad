#include "cli/operands.h"

#include <cstring>
#include <unordered_set>
#include <utility>

namespace cdfcli {

namespace {

std::vector<std::string> &WordsAfterOptions() {
    static std::vector<std::string> words;
    return words;
}

// The operands declared required; the parser itself is told they are
// optional, since it never fills them.
std::unordered_set<const CLI::Option *> &RequiredOperands() {
    static std::unordered_set<const CLI::Option *> operands;
    return operands;
}

bool IsRequired(const CLI::Option *option) {
    return option->get_required() || RequiredOperands().count(option) != 0;
}

// A word the parser left over that would have been an option: '-' and
// at least one more character, other than a negative number, which the
// parser hands on as an operand too.
bool LooksLikeOption(const std::string &word) {
    return word.size() > 1 && word[0] == '-' &&
           !(word[1] >= '0' && word[1] <= '9');
}

class Formatter : public CLI::Formatter {
public:
    std::string make_option_usage(const CLI::Option *option) const override {
        std::string usage = make_option_name(option, true);
        if (option->get_expected_max() >= CLI::detail::expected_max_vector_size) {
            usage += "...";
        }
        return IsRequired(option) ? usage : "[" + usage + "]";
    }

    std::string make_option_opts(const CLI::Option *option) const override {
        std::string opts = CLI::Formatter::make_option_opts(option);
        if (option->get_positional() && !option->get_required() && IsRequired(option)) {
            opts += " " + get_label("REQUIRED");
        }
        return opts;
    }
};

} // namespace

int OptionsEnd(int argc, char **argv) {
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            return i;
        }
    }
    return argc;
}

void SetWordsAfterOptions(std::vector<std::string> words) {
    WordsAfterOptions() = std::move(words);
}

std::shared_ptr<CLI::FormatterBase> OperandFormatter() {
    return std::make_shared<Formatter>();
}

Operands::Operands(CLI::App *command) : command_(command) {
    // The words that no option takes are kept, in order, for Take.
    command_->allow_extras();
}

Operands &Operands::Declare(Slot slot, const std::string &help) {
    // Declared for the help alone: the parser never fills an operand, since
    // it takes no word (at least none) and no further ones.
    CLI::Option *option =
        slot.one != nullptr ? command_->add_option(slot.name, *slot.one, help)
                            : command_->add_option(slot.name, *slot.rest, help);
    option->expected(0, slot.one != nullptr ? 1 : CLI::detail::expected_max_vector_size)
        ->allow_extra_args(false);
    if (slot.required) {
        RequiredOperands().insert(option);
    }
    slots_.push_back(std::move(slot));
    return *this;
}

Operands &Operands::Required(const std::string &name, std::string &value,
                             const std::string &help) {
    return Declare(Slot{name, &value, nullptr, true}, help);
}

Operands &Operands::Optional(const std::string &name, std::string &value,
                             const std::string &help) {
    return Declare(Slot{name, &value, nullptr, false}, help);
}

Operands &Operands::Rest(const std::string &name, std::vector<std::string> &values,
                         const std::string &help, bool required) {
    return Declare(Slot{name, nullptr, &values, required}, help);
}

void Operands::Take() const {
    std::vector<std::string> words;
    std::vector<std::string> unexpected;
    for (std::string &word : command_->remaining()) {
        (LooksLikeOption(word) ? unexpected : words).push_back(std::move(word));
    }
    if (!unexpected.empty()) {
        // Told before a missing operand: "cdf list -odd.cdf" is a word
        // taken for an option, not a missing archive. The parser's message
        // lists its words from the last one.
        throw CLI::ExtrasError(std::vector<std::string>(unexpected.rbegin(), unexpected.rend()));
    }
    const std::vector<std::string> &after = WordsAfterOptions();
    words.insert(words.end(), after.begin(), after.end());

    std::size_t next = 0;
    for (const Slot &slot : slots_) {
        if (slot.one != nullptr) {
            if (next < words.size()) {
                *slot.one = words[next++];
            } else if (slot.required) {
                throw CLI::RequiredError(slot.name);
            }
        } else {
            slot.rest->assign(words.begin() + static_cast<std::ptrdiff_t>(next), words.end());
            next = words.size();
            if (slot.required && slot.rest->empty()) {
                throw CLI::RequiredError(slot.name);
            }
        }
    }
    unexpected.assign(words.begin() + static_cast<std::ptrdiff_t>(next), words.end());
    if (!unexpected.empty()) {
        throw CLI::ExtrasError(std::vector<std::string>(unexpected.rbegin(), unexpected.rend()));
    }
}

} // namespace cdfcli
