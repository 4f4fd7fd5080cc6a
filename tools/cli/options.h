// SPDX-License-Identifier: MIT
// route_snapshot's one option parser. A table of commands and a table of
// options say everything: which command takes which option, which option
// takes a value, and the words of --help and of each command's help. The
// parser reads the arguments the same way for every command:
//   - options may stand anywhere before `--`; after it every word is an operand;
//   - a value follows its option (`--table 100`) or is joined to it (`--table=100`);
//   - a flag given a value (`--json=yes`), an unknown option, an option the
//     command does not take, a value refused by its check, a second copy of
//     an option that is not repeatable, and the wrong number of operands are
//     usage errors, one line each;
//   - `--help` alone, or after a command word, prints the help; `--version`
//     stands alone.
#ifndef ROUTE_SNAPSHOT_CLI_OPTIONS_H
#define ROUTE_SNAPSHOT_CLI_OPTIONS_H

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct arguments;

// One option. `value` names its value in the help ("T", "FILE"); empty for a
// flag. `check`, when set, gives "" for a value it accepts, else the whole
// reason ("--table takes a table name or number, not 'x'").
struct option {
    std::string_view name;   // "--table"
    char letter = 0;         // 'v' for -v, 0 for none
    std::string_view value;  // "" for a flag
    bool repeatable = false;
    bool everywhere = false;  // taken by every command
    std::string_view help;    // one line or more, "\n" between them
    std::string (*check)(std::string_view value) = nullptr;
};

// One command. `options` lists the names of the options it takes, in the
// order of its usage line (options marked `everywhere` come first on their
// own). `operands` is the usage's words after the options.
struct command {
    std::string_view name;
    std::string_view options;   // "--dry-run --confirm --table"
    std::string_view operands;  // "FILE", "[routes | nexthops | rules | all]"
    size_t min_operands = 0;
    size_t max_operands = 0;
    std::string_view operand_error;  // "apply takes exactly one FILE"
    std::string_view help;           // what it does, one line or more
    // "" or a usage error that needs more than one option or operand to see.
    std::string (*check)(const arguments& given) = nullptr;
    std::string_view exit_status;  // its own exit statuses for its help, "" for the common ones
};

struct table {
    std::span<const command> commands;
    std::span<const option> options;
    std::string_view default_command;  // run when no command is named
    std::string_view summary;          // the lines under the usage lines of --help
    std::string_view exit_status;      // the last lines of --help
};

// What a command is given.
struct arguments {
    struct given {
        const option* row;
        std::string value;  // "" for a flag
    };
    std::string_view command;
    std::vector<std::string> operands;
    std::vector<given> options;  // in the order given

    bool flag(std::string_view name) const;
    // The value of a single option, if given.
    std::optional<std::string> value(std::string_view name) const;
    // The values of a repeatable option, in the order given.
    std::vector<std::string> values(std::string_view name) const;
};

struct parsed {
    enum class outcome { run, help, version, usage_error };
    outcome what = outcome::run;
    arguments args;    // for run
    std::string text;  // for help: the whole text; for usage_error: the reason, one line
};

// Reads the words after the program's name.
parsed parse(const table& t, std::span<const std::string> words);

// The whole --help: every usage line, the summary, the commands and the options.
std::string help(const table& t);

// `route_snapshot COMMAND --help`: the command's usage line, what it does
// and each of its options.
std::string command_help(const table& t, const command& c);

// The usage line of one command ("route_snapshot [-v] diff [--json] FILE"),
// wrapped under itself past 100 columns.
std::string usage_line(const table& t, const command& c);

}  // namespace cli

#endif
