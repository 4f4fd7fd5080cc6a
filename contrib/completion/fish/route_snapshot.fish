# SPDX-License-Identifier: MIT
# fish completion for route_snapshot: commands and each command's options
# with what they do (read from `route_snapshot --help` and `route_snapshot
# COMMAND --help`, so they follow the tool's own table), table and protocol
# names from iproute2's name files, snapshot files.
# Installed as /usr/share/fish/vendor_completions.d/route_snapshot.fish.

# `route_snapshot [COMMAND] --help`, from the tool of the line.
function __route_snapshot_help
    set -l tool (commandline -opc)[1]
    $tool $argv --help 2>/dev/null
end

# The options that take a value, as `--table T`: "--table T".
function __route_snapshot_valued
    __route_snapshot_help | string replace -rf '^  (?:-[a-z0-9], )?(--[a-z0-9-]+) ([A-Z][A-Z/]*) .*' '$1 $2'
end

# The command word of the line so far; false when there is none yet.
function __route_snapshot_command
    set -l words (commandline -opc)
    set -e words[1]
    set -l valued (__route_snapshot_valued | string replace -r ' .*' '')
    set -l skip 0
    for word in $words
        if test $skip = 1
            set skip 0
            continue
        end
        switch $word
            case '-*'
                contains -- $word $valued; and set skip 1
            case '*'
                echo $word
                return 0
        end
    end
    return 1
end

# The value name (T, P, FILE, ...) of the option before the word being
# completed; false when that word is no option's value.
function __route_snapshot_value
    set -l previous (commandline -opc)[-1]
    for line in (__route_snapshot_valued)
        set -l option (string split ' ' -- $line)
        if test "$option[1]" = "$previous"
            echo $option[2]
            return 0
        end
    end
    return 1
end

function __route_snapshot_value_is --argument-names name
    test "$(__route_snapshot_value)" = $name
end

# The names of an iproute2 name file (rt_tables, rt_protos): /etc's, its
# .d folder's and /usr/share's.
function __route_snapshot_names --argument-names name
    set -l files /etc/iproute2/$name /etc/iproute2/$name.d/*.conf /usr/share/iproute2/$name
    for file in $files
        test -r $file; and string replace -rf '^\s*[0-9a-fx]+\s+([^\s#]+).*' '$1' <$file
    end
end

function __route_snapshot_commands
    __route_snapshot_help | string replace -rf '^  ([a-z]+)(?: [A-Z]+)? +(.*)' '$1\t$2'
end

function __route_snapshot_options
    set -l command (__route_snapshot_command)
    if test -z "$command"
        printf '%s\n' -v --verbose --help --version
        return
    end
    set -l help (__route_snapshot_help $command)
    string replace -rf '^  (?:-[a-z0-9], )?(--[a-z0-9-]+)(?: [A-Z][A-Z/]*)? +(.*)' '$1\t$2' -- $help
    string replace -rf '^  (-[a-z0-9]), --[a-z0-9-]+(?: [A-Z][A-Z/]*)? +(.*)' '$1\t$2' -- $help
end

function __route_snapshot_wants_files
    if __route_snapshot_value >/dev/null
        string match -qr '^(FILE|PATH)$' -- (__route_snapshot_value)
        return
    end
    string match -qr '^(save|restore|diff|apply)$' -- (__route_snapshot_command); and not string match -q -- '-*' (commandline -ct)
end

function __route_snapshot_operand # true where the word is the command's operand, not an option or a value
    not __route_snapshot_value >/dev/null; and not string match -q -- '-*' (commandline -ct)
end

complete -c route_snapshot -f
complete -c route_snapshot -n 'not __route_snapshot_command; and __route_snapshot_operand' -a '(__route_snapshot_commands)'
complete -c route_snapshot -n 'not __route_snapshot_value >/dev/null; and string match -q -- "-*" (commandline -ct)' -a '(__route_snapshot_options)'
complete -c route_snapshot -n '__route_snapshot_value_is T' -a 'main local default (__route_snapshot_names rt_tables)'
complete -c route_snapshot -n '__route_snapshot_value_is P' -a '(__route_snapshot_names rt_protos)'
complete -c route_snapshot -n '__route_snapshot_wants_files' -F
complete -c route_snapshot -n 'test "$(__route_snapshot_command)" = show; and __route_snapshot_operand' -a 'routes nexthops rules all'
