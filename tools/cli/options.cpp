// SPDX-License-Identifier: MIT
// The option parser and the help; see cli/options.h.
#include "cli/options.h"

#include <algorithm>

namespace cli {

namespace {

// Reads the program's words against a table of commands and options, and builds the usage and help
// texts from that same table. parse() walks the words once to collect options and operands, and
// only then settles version, help, errors and the command's own checks, in that order. help() and
// command_help() both lay out usage lines with usage_with() and aligned lists with item_column()
// and append_item(). A parsed result keeps pointers and views into the table, so the table must
// outlive it.
constexpr std::string_view PROGRAM = "route_snapshot";
// Usage lines wrap past this width.
constexpr size_t USAGE_WIDTH = 100;

// The words of a space-separated list, such as a command's options.
std::vector<std::string_view> words_of(std::string_view list)
{
    // The words are views into `list` and last only as long as its text; leading, trailing and
    // doubled spaces give no empty words.
    std::vector<std::string_view> out;
    while (!list.empty()) {
        const size_t start = list.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        list.remove_prefix(start);
        const size_t end = std::min(list.find(' '), list.size());
        out.push_back(list.substr(0, end));
        list.remove_prefix(end);
    }
    return out;
}

bool takes(const command& c, const option& o)
{
    if (o.everywhere)
        return true;
    const std::vector<std::string_view> names = words_of(c.options);
    return std::find(names.begin(), names.end(), o.name) != names.end();
}

// The whole name must match, dashes included: `--verb` does not find `--verbose`. Null means an
// unknown option to parse(), while usage_with() and command_help() skip such a name without a
// word.
const option* find_option(const table& t, std::string_view name)
{
    for (const option& o : t.options)
        if (o.name == name)
            return &o;
    return nullptr;
}

const option* find_letter(const table& t, char letter)
{
    // A letter of 0 means the option has no short form, so it is kept from matching. Should two
    // rows share a letter, the earlier one wins.
    for (const option& o : t.options)
        if (o.letter != 0 && o.letter == letter)
            return &o;
    return nullptr;
}

const command* find_command(const table& t, std::string_view name)
{
    for (const command& c : t.commands)
        if (c.name == name)
            return &c;
    return nullptr;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string_view>& names)
{
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

// Names the commands in table order, for example "--json belongs to show, diff, apply and watch".
std::string belongs_error(const table& t, const option& o)
{
    std::vector<std::string_view> names;
    for (const command& c : t.commands)
        if (takes(c, o))
            names.push_back(c.name);
    return std::string(o.name) + " belongs to " + listed(names);
}

// "[-v]", "[--json]", "[--table T]...".
std::string usage_word(const option& o)
{
    // The short form stands only for flags; an option with a value is shown by its long name even
    // if it has a letter.
    std::string out = "[";
    if (o.letter != 0 && o.value.empty())
        out.append("-").push_back(o.letter);
    else
        out += o.name;
    if (!o.value.empty())
        out.append(" ").append(o.value);
    out += "]";
    if (o.repeatable)
        out += "...";
    return out;
}

// "-v, --verbose", "--table T".
std::string option_label(const option& o)
{
    std::string out;
    if (o.letter != 0)
        out.append("-").append(1, o.letter).append(", ");
    out += o.name;
    if (!o.value.empty())
        out.append(" ").append(o.value);
    return out;
}

// Help items' text starts two columns after the longest label.
size_t item_column(const table& t)
{
    // The command's width must be counted as command_label() builds it: operands count only when
    // one is required, so show's optional words do not widen the column.
    size_t longest = 0;
    for (const command& c : t.commands)
        longest = std::max(longest, c.name.size() + (c.min_operands > 0 ? 1 + c.operands.size() : 0));
    for (const option& o : t.options)
        longest = std::max(longest, option_label(o).size());
    // Two columns of indent before the label and two of gap after it make the 4: a longest label
    // of 21, `--hold-down N/SECONDS`, puts the text at column 25.
    return longest + 4;
}

// "  LABEL    first line\n           next line\n".
void append_item(std::string& out, size_t column, std::string_view label, std::string_view text)
{
    out.append("  ").append(label);
    // With the text at column 25, `--json` (6) gets 25 - 6 - 2 = 17 spaces. The single space is
    // for a label too long for the column, and keeps the unsigned subtraction from wrapping round.
    out.append(column > label.size() + 2 ? column - label.size() - 2 : 1, ' ');
    bool first = true;
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        if (!first)
            out.append(column, ' ');
        out.append(text.substr(0, end)).append("\n");
        // The last line has no "\n" to skip, so the step is held to what is left of the text.
        text.remove_prefix(std::min(end + 1, text.size()));
        first = false;
    }
}

std::string command_label(const command& c)
{
    std::string out(c.name);
    if (c.min_operands > 0)
        out.append(" ").append(c.operands);
    return out;
}

// Builds the line from unbreakable parts: the program, the options every command takes, the
// command, its own options in the order it lists them, then the operands as one part.
std::string usage_with(const table& t, const command& c, std::string_view prefix)
{
    std::vector<std::string> parts{std::string(PROGRAM)};
    for (const option& o : t.options)
        if (o.everywhere)
            parts.push_back(usage_word(o));
    parts.emplace_back(c.name);
    for (const std::string_view name : words_of(c.options))
        if (const option* o = find_option(t, name); o != nullptr && !o->everywhere)
            parts.push_back(usage_word(*o));
    if (!c.operands.empty())
        parts.emplace_back(c.operands);
    std::string out(prefix);
    size_t column = prefix.size();
    const size_t indent = prefix.size() + PROGRAM.size() + 1;
    for (size_t i = 0; i < parts.size(); ++i) {
        // For show after "Usage: " the column is 80 before the operands, and 80 + 1 + 33 = 114 is
        // past 100, so they move to a new line indented by 7 + 14 + 1 = 22. A part that ends
        // exactly at 100 stays.
        if (i > 0 && column + 1 + parts[i].size() > USAGE_WIDTH) {
            out.append("\n").append(indent, ' ');
            column = indent;
        } else if (i > 0) {
            out += ' ';
            ++column;
        }
        out += parts[i];
        column += parts[i].size();
    }
    return out + "\n";
}

std::string_view exit_status_of(const table& t, const command& c)
{
    return c.exit_status.empty() ? t.exit_status : c.exit_status;
}

}  // namespace

// Tells whether the option was given at all, so it serves options with a value too, as apply's
// check does with `--confirm`.
bool arguments::flag(std::string_view name) const
{
    return std::any_of(options.begin(), options.end(), [&](const given& g) { return g.row->name == name; });
}

// Gives the first copy's value. A flag that was given yields "", which is not the same as nullopt.
std::optional<std::string> arguments::value(std::string_view name) const
{
    for (const given& g : options)
        if (g.row->name == name)
            return g.value;
    return std::nullopt;
}

std::vector<std::string> arguments::values(std::string_view name) const
{
    std::vector<std::string> out;
    for (const given& g : options)
        if (g.row->name == name)
            out.push_back(g.value);
    return out;
}

// The walk does not stop at an error but keeps the first one, since a later `--help` or
// `--version` decides the outcome before errors do. Whether the command takes an option waits
// until after the walk, because options may stand before the command word.
parsed parse(const table& t, std::span<const std::string> words)
{
    parsed p;
    const command* chosen = nullptr;
    std::string first_error;
    std::string help_word, version_word;
    bool help_after_command = false;
    bool options_done = false;
    const auto fail = [&](std::string why) {
        if (first_error.empty())
            first_error = std::move(why);
    };
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // An empty word and a lone `-` count as plain words, not as options.
        if (options_done || w.empty() || w[0] != '-' || w == "-") {
            // The first plain word must be a command. The default command applies only when there
            // is none, so `route_snapshot all` is an unknown command and not `show all`.
            if (chosen == nullptr && p.args.operands.empty()) {
                chosen = find_command(t, w);
                if (chosen == nullptr) {
                    std::string why = "unknown command '" + w + "' (commands: ";
                    for (const command& c : t.commands)
                        why.append(&c == t.commands.data() ? "" : ", ").append(c.name);
                    fail(why + ")");
                }
                continue;
            }
            p.args.operands.push_back(w);
            continue;
        }
        if (w == "--") {
            options_done = true;
            continue;
        }
        if (w == "-h" || w == "--help") {
            if (help_word.empty())
                help_word = w;
            // Remembers that a command was already chosen when help was asked for: `diff --help`
            // is diff's help, `--help diff` is a usage error.
            help_after_command = help_after_command || chosen != nullptr;
            continue;
        }
        if (w == "--version") {
            version_word = w;
            continue;
        }
        // Only long options can have a joined value. Without `=` this is npos, and the name below
        // is the whole word.
        const size_t equals = w.starts_with("--") ? w.find('=') : std::string::npos;
        const std::string name = w.substr(0, equals);
        // Short options are one letter each: `-46` is not read as `-4 -6` but refused as unknown.
        const option* o = w.size() == 2 && w[1] != '-' ? find_letter(t, w[1]) : nullptr;
        if (o == nullptr && w.starts_with("--"))
            o = find_option(t, name);
        if (o == nullptr) {
            fail("unknown option '" + name + "'");
            continue;
        }
        arguments::given g{o, ""};
        if (o->value.empty()) {
            if (equals != std::string::npos)
                fail(std::string(o->name) + " takes no value");
        } else {
            // The next word is taken as the value whatever it looks like, so in `--against --json`
            // the value is "--json". Moving `i` on keeps it from being read again as an option.
            if (equals != std::string::npos)
                g.value = w.substr(equals + 1);
            else if (i + 1 < words.size())
                g.value = words[++i];
            // An empty value is refused whether it was joined (`--table=`), separate or absent, so
            // the option's check never sees one.
            if (g.value.empty())
                fail(std::string(o->name) + " needs a " + std::string(o->value));
            else if (o->check != nullptr)
                if (std::string why = o->check(g.value); !why.empty())
                    fail(std::move(why));
            // This looks for an earlier copy, so it must come before the option is added to the
            // list below.
            if (!o->repeatable && p.args.value(o->name))
                fail(std::string(o->name) + " is given twice");
        }
        p.args.options.push_back(std::move(g));
    }

    if (!version_word.empty()) {
        if (words.size() != 1)
            return {parsed::outcome::usage_error, {}, version_word + " takes no other argument"};
        return {parsed::outcome::version, {}, ""};
    }
    // This comes before the error test, so `show --table= --help` still prints the help. `chosen`
    // cannot be null here: the mark is set only once a command is known, and it is not cleared
    // again.
    if (!help_word.empty() && help_after_command)
        return {parsed::outcome::help, {}, command_help(t, *chosen)};
    if (!help_word.empty()) {
        if (words.size() != 1)
            return {parsed::outcome::usage_error, {}, help_word + " takes no other argument"};
        return {parsed::outcome::help, {}, help(t)};
    }
    if (!first_error.empty())
        return {parsed::outcome::usage_error, {}, first_error};
    // `route_snapshot --json` runs the default command, which must therefore name a row of the
    // table.
    if (chosen == nullptr)
        chosen = find_command(t, t.default_command);
    p.args.command = chosen->name;
    for (const arguments::given& g : p.args.options)
        if (!takes(*chosen, *g.row))
            return {parsed::outcome::usage_error, {}, belongs_error(t, *g.row)};
    const size_t n = p.args.operands.size();
    if (n < chosen->min_operands || n > chosen->max_operands)
        return {parsed::outcome::usage_error, {}, std::string(chosen->operand_error)};
    // Runs last, so a command's check can count on a valid number of operands and on options that
    // belong to the command.
    if (chosen->check != nullptr)
        if (std::string why = chosen->check(p.args); !why.empty())
            return {parsed::outcome::usage_error, {}, std::move(why)};
    return p;
}

std::string usage_line(const table& t, const command& c)
{
    return usage_with(t, c, "");
}

std::string help(const table& t)
{
    std::string out;
    // The first line carries "Usage: " and the others seven spaces, so that the program's name
    // lines up.
    for (const command& c : t.commands)
        out += usage_with(t, c, out.empty() ? "Usage: " : "       ");
    out.append("       ").append(PROGRAM).append(" COMMAND --help\n");
    out.append("       ").append(PROGRAM).append(" --version | --help\n");
    out.append(t.summary);
    const size_t column = item_column(t);
    out += "Commands:\n";
    for (const command& c : t.commands)
        append_item(out, column, command_label(c), c.help);
    out += "Options:\n";
    for (const option& o : t.options)
        append_item(out, column, option_label(o), o.help);
    // parse() handles these two itself and they have no row in the table, so their lines are
    // written here by hand.
    append_item(out, column, "--version", "show the version of route_snapshot");
    append_item(out, column, "-h, --help", "show this text; after a command, that command's help");
    out.append(t.exit_status);
    return out;
}

std::string command_help(const table& t, const command& c)
{
    std::string out = usage_with(t, c, "Usage: ");
    std::string what(c.help);
    // The table's texts start in lower case and have no final full stop, as the command list shows
    // them; here the same text becomes a sentence.
    if (!what.empty() && what[0] >= 'a' && what[0] <= 'z')
        what[0] = static_cast<char>(what[0] - 'a' + 'A');
    out.append(what).append(".\n");
    const size_t column = item_column(t);
    out += "Options:\n";
    for (const option& o : t.options)
        if (o.everywhere)
            append_item(out, column, option_label(o), o.help);
    for (const std::string_view name : words_of(c.options))
        if (const option* o = find_option(t, name); o != nullptr && !o->everywhere)
            append_item(out, column, option_label(*o), o->help);
    append_item(out, column, "-h, --help", "show this text");
    out.append(exit_status_of(t, c));
    return out;
}

}  // namespace cli
