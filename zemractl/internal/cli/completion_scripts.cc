/*
 * Builds bash, zsh and fish completion scripts for a given program name by substituting that name
 * into fixed templates. Each script calls the program back with the words typed so far and the
 * current word. It reads one candidate per line, then a final ":<number>" directive, and acts on
 * the directive's bits: 1 means an error and no candidates, 2 asks for no trailing space, and 4
 * turns off file completion.
 */
#include "zemractl/internal/cli/completion_scripts.h"

namespace zemractl::cli {
namespace {

std::string Fill(std::string tmpl, const std::string& program) {
  const std::string key = "@PROG@";
  // Every "@PROG@" is replaced, and the next search starts after the inserted name, so a name that
  // itself contains "@PROG@" is not expanded again. Example: "__@PROG@_complete" with program
  // "ctl" becomes "__ctl_complete".
  for (size_t p = tmpl.find(key); p != std::string::npos; p = tmpl.find(key, p + program.size())) {
    tmpl.replace(p, key.size(), program);
  }
  return tmpl;
}

// The bash script uses the request without descriptions. When bash-completion's
// _get_comp_words_by_ref exists, "=" and ":" are kept inside words. A failed call, empty output,
// or a last line that is not ":" plus digits gives no candidates. When there are no candidates and
// bit 4 is clear, it falls back to compgen -f file names.
const char kBash[] = R"SH(# bash completion for @PROG@                                -*- shell-script -*-
#
# Candidates come from "@PROG@ __completeNoDesc <words> <current word>": one
# per line, then ":<directive>" (1 error, 2 no space, 4 no file completion).

__@PROG@_complete()
{
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n "=:" cur words cword
    else
        cur="${COMP_WORDS[COMP_CWORD]}"
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local out
    out=$("${words[0]}" __completeNoDesc "${words[@]:1:cword-1}" "$cur" 2>/dev/null) || return 0

    local -a lines=()
    local line
    while IFS='' read -r line; do
        lines+=("$line")
    done <<< "$out"
    (( ${#lines[@]} > 0 )) || return 0
    local last="${lines[${#lines[@]}-1]}"
    [[ $last == :* ]] || return 0
    local directive="${last:1}"
    [[ $directive =~ ^[0-9]+$ ]] || return 0
    unset 'lines[${#lines[@]}-1]'

    COMPREPLY=()
    (( directive & 1 )) && return 0
    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( directive & 4 )); then
        compopt +o default 2>/dev/null
    fi
    for line in "${lines[@]}"; do
        [[ -n $line ]] && COMPREPLY+=("$line")
    done
    if (( ${#COMPREPLY[@]} == 0 )) && (( (directive & 4) == 0 )); then
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
    return 0
}

complete -o default -F __@PROG@_complete @PROG@
)SH";

// The zsh script splits each line at its first tab into value and description. It escapes ":" in
// the value because _describe uses ":" to separate value from description. The last block runs the
// function directly when the file is executing as _@PROG@, and otherwise registers it with
// compdef.
const char kZsh[] = R"SH(#compdef @PROG@
# zsh completion for @PROG@
#
# Candidates come from "@PROG@ __complete <words> <current word>": one per
# line as value<TAB>description, then ":<directive>" (1 error, 2 no space,
# 4 no file completion).

_@PROG@()
{
    local cur out directive line name desc
    local -a lines completions
    cur="${words[CURRENT]}"
    out=$("${words[1]}" __complete "${(@)words[2,CURRENT-1]}" "$cur" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    (( ${#lines} > 0 )) || return 1
    directive="${lines[-1]#:}"
    [[ $directive == <-> ]] || return 1
    lines=("${(@)lines[1,-2]}")
    (( directive & 1 )) && return 1

    for line in "${lines[@]}"; do
        [[ -n $line ]] || continue
        name="${line%%$'\t'*}"
        desc=""
        [[ $line == *$'\t'* ]] && desc="${line#*$'\t'}"
        completions+=("${name//:/\\:}${desc:+:$desc}")
    done

    if (( ${#completions} > 0 )); then
        if (( directive & 2 )); then
            _describe -t values 'completions' completions -S ''
        else
            _describe -t values 'completions' completions
        fi
        return 0
    fi
    if (( (directive & 4) == 0 )); then
        _files
    fi
}

if [ "$funcstack[1]" = "_@PROG@" ]; then
    _@PROG@ "$@"
else
    compdef _@PROG@ @PROG@
fi
)SH";

// The fish script reruns the request on every call and keeps the directive and candidates in
// globals. The directive starts as 1, so no output or a malformed last line counts as an error.
// Files are offered only when there is no error, no candidate, and bit 4 (computed as
// floor(d/4)%2) is clear. The first complete line drops earlier completions registered for the
// program.
const char kFish[] = R"SH(# fish completion for @PROG@
#
# Candidates come from "@PROG@ __complete <words> <current word>": one per
# line as value<TAB>description, then ":<directive>" (1 error, 2 no space,
# 4 no file completion).

function __@PROG@_perform
    set -l tokens (commandline -opc)
    set -l cur (commandline -ct)
    set -l out ($tokens[1] __complete $tokens[2..-1] $cur 2>/dev/null)
    set -g __@PROG@_directive 1
    set -g __@PROG@_candidates
    if test (count $out) -eq 0
        return
    end
    set -l last $out[-1]
    if not string match -qr '^:[0-9]+$' -- $last
        return
    end
    set -g __@PROG@_directive (string sub -s 2 -- $last)
    set -e out[-1]
    for line in $out
        if test -n "$line"
            set -g -a __@PROG@_candidates $line
        end
    end
end

function __@PROG@_candidates_list
    __@PROG@_perform
    if test (math "$__@PROG@_directive % 2") -eq 1
        return
    end
    for c in $__@PROG@_candidates
        echo $c
    end
end

function __@PROG@_requires_files
    __@PROG@_perform
    if test (math "$__@PROG@_directive % 2") -eq 1
        return 1
    end
    if test (count $__@PROG@_candidates) -gt 0
        return 1
    end
    test (math "floor($__@PROG@_directive / 4) % 2") -eq 0
end

complete -c @PROG@ -e
complete -c @PROG@ -n '__@PROG@_requires_files' -F
complete -c @PROG@ -f -a '(__@PROG@_candidates_list)'
)SH";

}  // namespace

// Each function returns its template with the program name filled in verbatim, with no shell
// quoting.
std::string BashCompletionScript(const std::string& program) { return Fill(kBash, program); }
std::string ZshCompletionScript(const std::string& program) { return Fill(kZsh, program); }
std::string FishCompletionScript(const std::string& program) { return Fill(kFish, program); }

}  // namespace zemractl::cli
