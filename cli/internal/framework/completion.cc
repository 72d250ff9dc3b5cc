/*
 * Turns a command tree into the text of a bash script. Collect walks the tree and appends to two
 * strings shared by all levels: one case arm per command path with its words, and one per flag
 * whose value has a completion hint. Both strings are then placed in a fixed shell template. When
 * completing, the shell code rebuilds the path from the typed words and looks up these arms by it,
 * so the path must be spelled the same on both sides.
 */
#include "cli/internal/framework/completion.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace kelto::cli::framework {
namespace {

// `s` as one single-quoted shell word.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped quote added
    // and the quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// `s` with every character that cannot be part of a shell function name
// replaced by "_".
std::string Identifier(std::string_view s) {
  // Works byte by byte, so "my-prog" gives "my_prog" and a character of several bytes gives
  // several underscores.
  std::string out;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

// The shell code splits these lists at blanks again, so a word that contains a blank would count
// as two.
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The flag spellings of `flags` ("--name" and "-x").
std::vector<std::string> Spellings(const Flag& flag) {
  std::vector<std::string> out{"--" + flag.name()};
  if (!flag.shorthand().empty()) out.push_back("-" + flag.shorthand());
  return out;
}

// Adds the arms of cmd first and then those of its children in sorted order, so the same tree
// gives the same script.
void Collect(Command& cmd, const std::string& prefix, std::string& specs,
             std::string& values) {
  std::vector<std::string> cmds;
  for (const Command* child : cmd.SortedChildren()) {
    cmds.push_back(child->Name());
  }
  std::vector<const Flag*> all = cmd.LocalFlags();
  // Inherited flags are repeated for every command because the shell code looks up one path only
  // and does not climb to its parents.
  for (const Flag* f : cmd.InheritedFlags()) all.push_back(f);
  std::vector<std::string> flags;
  std::vector<std::string> vflags;
  const std::string path = cmd.CommandPath();
  for (const Flag* f : all) {
    for (const std::string& s : Spellings(*f)) {
      flags.push_back(s);
      // The shell code skips the word after a flag in this list; a bool must stay out, or the
      // sub-command after it would be skipped.
      if (!f->IsBool()) vflags.push_back(s);
    }
    // The flag is already in the lists above, so its name is still offered; without an arm, its
    // value is left to the shell's default completion.
    if (f->hint() == CompletionHint::kNone) continue;
    std::vector<std::string> patterns;
    for (const std::string& s : Spellings(*f)) {
      // The bar inside the quotes is plain text, while the one added below separates alternatives:
      // 'prog grp download|--target'|'prog grp download|-t'.
      patterns.push_back(ShellQuote(path + "|" + s));
    }
    std::string pattern;
    for (const std::string& p : patterns) {
      pattern += (pattern.empty() ? "" : "|") + p;
    }
    std::string action;
    if (f->hint() == CompletionHint::kDirectory) {
      action = "__" + prefix + "_dirs \"$3\"";
    } else if (f->hint() == CompletionHint::kChoices) {
      action = "COMPREPLY=($(compgen -W " + ShellQuote(Join(f->choices())) +
               " -- \"$3\"))";
    } else {
      // Extensions follow as further arguments, as in __prog_files "$3" 'yaml' 'yml'; with none,
      // all file names are offered.
      action = "__" + prefix + "_files \"$3\"";
      for (const std::string& ext : f->extensions()) {
        action += " " + ShellQuote(ext);
      }
    }
    values += "    " + pattern + ")\n      " + action + "\n      ;;\n";
  }
  specs += "    " + ShellQuote(path) + ")\n";
  specs += "      cmds=" + ShellQuote(Join(cmds)) + "\n";
  specs += "      flags=" + ShellQuote(Join(flags)) + "\n";
  specs += "      vflags=" + ShellQuote(Join(vflags)) + "\n";
  specs += "      ;;\n";
  for (Command* child : cmd.SortedChildren()) {
    Collect(*child, prefix, specs, values);
  }
}

// The fixed part of the script; {0} is the function prefix, {1} the
// program's name as a quoted word, {2} the per-command cases, {3} the
// flag-value cases and {4} the program's name as it is.
constexpr std::string_view kScript = R"(# bash completion for {4}
#
# Load it into the current shell with:  . <({4} completion)

# Sets cmds, flags and vflags (flags that take a value) for the command
# path $1.
__{0}_spec() {{
  case "$1" in
{2}  esac
}}

# Completes the value of flag $2 of command path $1; $3 is the word so far.
__{0}_value() {{
  case "$1|$2" in
{3}  esac
}}

# File names ending in one of the extensions $2... (any when none), and
# directories to descend into.
__{0}_files() {{
  local cur=$1 f p
  shift
  compopt -o filenames 2>/dev/null
  if (($# == 0)); then
    COMPREPLY=($(compgen -f -- "$cur"))
    return 0
  fi
  COMPREPLY=($(compgen -d -- "$cur"))
  while IFS= read -r f; do
    for p in "$@"; do
      if [[ $f == *."$p" ]]; then
        COMPREPLY+=("$f")
        break
      fi
    done
  done < <(compgen -f -- "$cur")
}}

__{0}_dirs() {{
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -d -- "$1"))
}}

__{0}_has() {{
  local w=$1 x
  shift
  for x in "$@"; do
    [[ $x == "$w" ]] && return 0
  done
  return 1
}}

_{0}_complete() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} path={1} cmds flags vflags
  local i w skip=0 prev=''
  COMPREPLY=()
  __{0}_spec "$path"
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${{COMP_WORDS[i]}}
    # "--flag=value" arrives as three words; the value is no command.
    if [[ $w == '=' ]]; then
      skip=1
      continue
    fi
    if ((skip)); then
      skip=0
      continue
    fi
    case $w in
      --) return 0 ;;
      -*=*) ;;
      -*)
        if __{0}_has "$w" $vflags; then
          skip=1
          prev=$w
        fi
        ;;
      *)
        if __{0}_has "$w" $cmds; then
          path="$path $w"
          __{0}_spec "$path"
        fi
        ;;
    esac
  done
  if ((skip)); then
    __{0}_value "$path" "$prev" "$cur"
    return 0
  fi
  [[ $cur == '=' ]] && return 0
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$flags" -- "$cur"))
    return 0
  fi
  COMPREPLY=($(compgen -W "$cmds" -- "$cur"))
  return 0
}}

complete -o default -F _{0}_complete {1}
)";

}  // namespace

std::string BashCompletionScript(Command& root) {
  // Has to come before the walk, so that the built-in help command and flags are in the tree when
  // it is read.
  root.InitDefaults();
  // Only function names need this form; the command is registered under its real name, so
  // _my_prog_complete would serve my-prog.
  const std::string prefix = Identifier(root.Name());
  std::string specs;
  std::string values;
  Collect(root, prefix, specs, values);
  // Inserted text is not scanned again, so braces in it do no harm. The template is checked only
  // at run time: a single brace there, left undoubled, makes fmt throw.
  return fmt::format(fmt::runtime(kScript), prefix, ShellQuote(root.Name()),
                     specs, values, root.Name());
}

}  // namespace kelto::cli::framework
