// The operands of a command: the words of its command line that are not
// options (archives, entry names, patterns, paths). They reach the command
// exactly as typed. The option parser is given only the options: it reads
// a word wholly in brackets ("[*]", "[]") as a list of words and drops the
// brackets, and "--" ends its reading of the command. Every command that
// takes operands declares them here and takes them at the start of its run.
#ifndef CDF_OPERANDS_H
#define CDF_OPERANDS_H

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace cdfcli {

// The index in `argv` of the "--" that ends the options, or `argc` when
// there is none. The first word is the command's name and is never it.
int OptionsEnd(int argc, char **argv);

// Keeps the words after that "--" for the command that runs: all of them
// are operands, whatever they look like.
void SetWordsAfterOptions(std::vector<std::string> words);

// The help formatter of cdf: as the parser's own, with operands shown as
// the command declared them (required or not, one word or many).
std::shared_ptr<CLI::FormatterBase> OperandFormatter();

class Operands {
public:
    // `command` is one of cdf's commands; its operands are declared next.
    explicit Operands(CLI::App *command);

    // One word; a missing one is the usage error "NAME is required".
    Operands &Required(const std::string &name, std::string &value, const std::string &help);
    // One word that may be left out.
    Operands &Optional(const std::string &name, std::string &value, const std::string &help);
    // All further words; at least one when `required`. Declared last.
    Operands &Rest(const std::string &name, std::vector<std::string> &values,
                   const std::string &help, bool required);

    // Fills the declared operands, in order, from the command's words that
    // are not options and then the words after "--". Throws the parser's
    // usage error for a missing operand, a word that begins with '-' but is
    // no option, or a word more than the command takes.
    void Take() const;

private:
    struct Slot {
        std::string name;
        std::string *one = nullptr;
        std::vector<std::string> *rest = nullptr;
        bool required = false;
    };
    Operands &Declare(Slot slot, const std::string &help);

    CLI::App *command_;
    std::vector<Slot> slots_;
};

} // namespace cdfcli

#endif
