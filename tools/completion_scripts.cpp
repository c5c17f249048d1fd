/*
 * Builds the text of the bash and zsh completion scripts from a command table and a list of center
 * names. The anonymous helpers turn flags, positional arguments and command names into
 * blank-separated word lists for bash, or into `_arguments` specs for zsh. `bashCompletion` writes
 * those lists as shell variables and a per-command `_vexa_cloud_grammar` case, then appends the
 * fixed `bashBody`, whose functions read those variables at completion time. `zshCompletion`
 * writes the center array and the described command list, appends `zshBody`, and then generates
 * `_vexa_cloud` with one `_arguments` call per command. `centerNames` supplies the center list
 * that both generators take.
 */
#include "tools/completion_scripts.h"

#include <algorithm>
#include <string_view>
#include <variant>

#include "base/text.h"

namespace vexa::tools {

namespace {

using Kind = cli::Completion;

// These words are the kinds that `_vexa_cloud_complete` in `bashBody` switches on. "none" matches
// no branch there, so `COMPREPLY` stays empty. The return after the switch covers a value outside
// the listed enumerators.
std::string_view kindWord(Kind kind) {
  switch (kind) {
    case Kind::None:
      return "none";
    case Kind::Path:
      return "path";
    case Kind::Destination:
      return "dest";
    case Kind::Operand:
      return "operand";
    case Kind::Command:
      return "command";
  }
  return "none";
}

// Word lists in the scripts: one blank between words.
std::string join(const std::vector<std::string>& words) {
  return base::join(words, " ");
}

// The short form comes first, then the long one: a flag named identity with short name i gives "-i
// --identity". Bash offers these words, filtered by prefix, when the current word starts with "-".
std::vector<std::string> flagWords(const std::vector<cli::FlagSpec>& flags) {
  std::vector<std::string> words;
  for (const auto& flag : flags) {
    if (flag.shortName) words.push_back(std::string("-") + flag.shortName);
    words.push_back("--" + std::string(flag.name));
  }
  return words;
}

// "-i=path --identity=path": the flags that take a value word, and its kind.
std::vector<std::string> valueWords(const std::vector<cli::FlagSpec>& flags) {
  std::vector<std::string> words;
  for (const auto& flag : flags) {
    // A boolean flag gets no entry, so `_vexa_cloud_value_kind` fails for it and the word after it
    // is read as a command or positional word rather than as a value.
    if (flag.isBool()) continue;
    std::string kind(kindWord(flag.completion));
    // Bash splits each entry with `${entry%=*}` and `${entry##*=}`, so the kind word after the
    // last "=" must itself contain no "=".
    if (flag.shortName) words.push_back(std::string("-") + flag.shortName + "=" + kind);
    words.push_back("--" + std::string(flag.name) + "=" + kind);
  }
  return words;
}

// "dest none*": the kind of each positional argument; "*" marks one that
// takes every remaining word.
std::vector<std::string> argWords(const cli::CommandSpec& command) {
  std::vector<std::string> words;
  for (const auto& arg : command.args) {
    std::string word(kindWord(arg.completion));
    // Once the positional count passes the end of this list, bash reuses the last kind only if it
    // ends in "*", and strips the "*" before completing. Any other kind past the end becomes none.
    if (arg.repeatable()) word += '*';
    words.push_back(word);
  }
  return words;
}

// The names stay in table order. Bash filters them by prefix for the command word; any word before
// the command that starts with "-" is skipped as a flag.
std::vector<std::string> commandNames(const cli::AppSpec& app) {
  std::vector<std::string> names;
  for (const auto& command : app.commands)
    names.emplace_back(command.name);
  return names;
}

constexpr std::string_view bashHead =
    R"(# bash completion for vexa_cloud                          -*- shell-script -*-
# Generated at build time from the program's command table and center
# catalog; change those, not this file.
)";

// The parts that do not depend on the table. The aliases come from the
// user's ~/.ssh/config and the files it includes, read at each completion so
// that a new Host block is offered at once.
constexpr std::string_view bashBody = R"BASH(
# _vexa_cloud_ssh_hosts FILE: the Host names (no patterns) of an OpenSSH
# client configuration file and of the files it includes, one per line.
_vexa_cloud_ssh_hosts() {
  local file=$1 depth=${2:-0} line key value word found
  local -a words
  [[ -f $file && -r $file ]] && ((depth < 16)) || return 0
  while IFS= read -r line || [[ -n $line ]]; do
    line=${line#"${line%%[![:space:]]*}"}
    [[ -z $line || $line == '#'* ]] && continue
    key=${line%%[[:space:]=]*}
    value=${line#"$key"}
    value=${value#"${value%%[![:space:]=]*}"}
    value=${value//\"/}
    read -ra words <<<"$value"
    case ${key,,} in
      host)
        for word in "${words[@]}"; do
          [[ $word == *[\*\?\!]* ]] || printf '%s\n' "$word"
        done
        ;;
      include)
        for word in "${words[@]}"; do
          case $word in
            '~/'*) word=$HOME/${word#'~/'} ;;
            /*) ;;
            *) word=$HOME/.ssh/$word ;;
          esac
          while IFS= read -r found; do
            _vexa_cloud_ssh_hosts "$found" $((depth + 1))
          done < <(compgen -G "$word")
        done
        ;;
    esac
  done <"$file"
}

# _vexa_cloud_value_kind FLAG: sets kind to what FLAG's value is completed
# from; fails for a flag that takes no value.
_vexa_cloud_value_kind() {
  local entry
  for entry in $_vexa_cloud_global_values $values; do
    if [[ ${entry%=*} == "$1" ]]; then
      kind=${entry##*=}
      return 0
    fi
  done
  return 1
}

# _vexa_cloud_complete KIND WORD [KEEP]: fills COMPREPLY with what WORD may
# become; KEEP is text of the same shell word before WORD (--identity=).
_vexa_cloud_complete() {
  local kind=$1 word=$2 keep=${3-} suffix= name found
  local -a candidates=()
  case $kind in
    command)
      for name in $_vexa_cloud_commands; do
        [[ $name == "$word"* ]] && candidates+=("$name")
      done
      ;;
    path)
      if [[ -z $keep ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$word")
        return 0
      fi
      mapfile -t candidates < <(compgen -f -- "$word")
      ;;
    dest | operand)
      [[ $kind == operand ]] && suffix=:
      if [[ $word == *@* ]]; then
        for name in $_vexa_cloud_centers; do
          [[ $name == "${word#*@}"* ]] && candidates+=("${word%%@*}@$name$suffix")
        done
      else
        while IFS= read -r name; do
          [[ $name == "$word"* ]] && candidates+=("$name$suffix")
        done < <(_vexa_cloud_ssh_hosts "$HOME/.ssh/config" | sort -u)
        if [[ $kind == operand ]]; then
          if ((${#candidates[@]} == 0)); then
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$word")
            return 0
          fi
          while IFS= read -r found; do
            [[ -d $found ]] && found+=/
            candidates+=("$found")
          done < <(compgen -f -- "$word")
        fi
      fi
      ;;
  esac
  for found in "${candidates[@]}"; do
    if [[ $found == *[:/] ]]; then
      compopt -o nospace 2>/dev/null
      break
    fi
  done
  COMPREPLY=("${candidates[@]/#/$keep}")
}

_vexa_cloud() {
  local cur=${COMP_WORDS[COMP_CWORD]} word command= flags= values= args=
  local kind= pending= glue= dashes= positional=0 i j
  local -a kinds
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ -n $pending ]]; then
      # bash splits --flag=value at "=": the "=" comes first, then the value.
      [[ $word == = ]] || pending=
      continue
    fi
    # bash splits user@center:path at ":"; the pieces are one argument.
    if [[ $word == : ]]; then
      glue=1
      continue
    fi
    if [[ -n $glue ]]; then
      glue=
      continue
    fi
    if [[ -z $dashes && $word == -- ]]; then
      dashes=1
    elif [[ -z $dashes && $word == --* ]]; then
      [[ $word != *=* ]] && _vexa_cloud_value_kind "$word" && pending=$kind
    elif [[ -z $dashes && $word == -?* ]]; then
      # Grouped letters: the first one that takes a value ends the group.
      for ((j = 1; j < ${#word}; j++)); do
        if _vexa_cloud_value_kind "-${word:j:1}"; then
          ((j == ${#word} - 1)) && pending=$kind
          break
        fi
      done
    elif [[ -z $command ]]; then
      command=$word
      _vexa_cloud_grammar "$command"
    else
      ((positional++))
    fi
  done

  if [[ -n $pending ]]; then
    [[ $cur == = ]] && cur=
    _vexa_cloud_complete "$pending" "$cur"
    return 0
  fi
  # The remote path after user@center: is the center's to know.
  [[ -n $glue || $cur == : ]] && return 0

  if [[ -z $dashes && $cur == -* ]]; then
    if [[ $cur == --*=* ]]; then
      _vexa_cloud_value_kind "${cur%%=*}" && _vexa_cloud_complete "$kind" "${cur#*=}" "${cur%%=*}="
      return 0
    fi
    if [[ $cur == -[!-]?* ]]; then
      for ((j = 1; j < ${#cur} - 1; j++)); do
        if _vexa_cloud_value_kind "-${cur:j:1}"; then
          _vexa_cloud_complete "$kind" "${cur:j+1}" "${cur:0:j+1}"
          return 0
        fi
      done
    fi
    for word in $_vexa_cloud_global_flags $flags; do
      [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
    done
    return 0
  fi

  if [[ -z $command ]]; then
    _vexa_cloud_complete command "$cur"
    return 0
  fi
  read -ra kinds <<<"$args"
  if ((positional < ${#kinds[@]})); then
    kind=${kinds[positional]}
  elif ((${#kinds[@]} > 0)) && [[ ${kinds[-1]} == *'*' ]]; then
    kind=${kinds[-1]}
  else
    kind=none
  fi
  _vexa_cloud_complete "${kind%'*'}" "$cur"
}

complete -F _vexa_cloud vexa_cloud
)BASH";

// `#compdef vexa_cloud` has to stay the first line, so that compinit, finding the file in fpath,
// autoloads it as the completer for vexa_cloud.
constexpr std::string_view zshHead = R"(#compdef vexa_cloud
# zsh completion for vexa_cloud. Generated at build time from the program's
# command table and center catalog; change those, not this file.
)";

// The host reader matches bash's. Recursion stops at depth 16, and Host words holding "*", "?" or
// "!" are skipped. An Include path is taken as absolute, as "~/"-relative, or else as relative to
// ~/.ssh, and the (N) qualifier makes an Include that matches nothing add nothing. `compset -P
// '*@'` removes the typed "user@" so that only center names are matched after it.
constexpr std::string_view zshBody = R"ZSH(
# _vexa_cloud_ssh_hosts FILE: the Host names (no patterns) of an OpenSSH
# client configuration file and of the files it includes, one per line.
_vexa_cloud_ssh_hosts() {
  emulate -L zsh
  setopt extendedglob
  local file=$1 line key value word found
  integer depth=${2:-0}
  local -a words
  [[ -f $file && -r $file ]] && (( depth < 16 )) || return 0
  while IFS= read -r line || [[ -n $line ]]; do
    line=${line##[[:space:]]#}
    [[ -z $line || $line == '#'* ]] && continue
    key=${line%%[[:space:]=]*}
    value=${line#"$key"}
    value=${value##[[:space:]=]#}
    value=${value//\"/}
    words=(${=value})
    case ${key:l} in
      (host)
        for word in $words; do
          [[ $word == *[*?!]* ]] || print -r -- $word
        done
        ;;
      (include)
        for word in $words; do
          case $word in
            ('~/'*) word=$HOME/${word#'~/'} ;;
            (/*) ;;
            (*) word=$HOME/.ssh/$word ;;
          esac
          for found in ${~word}(N); do
            _vexa_cloud_ssh_hosts $found $(( depth + 1 ))
          done
        done
        ;;
    esac
  done < $file
}

# _vexa_cloud_destinations [SUFFIX]: aliases, or user@center once an "@" is
# typed; SUFFIX (":" for a file operand) follows the choice.
_vexa_cloud_destinations() {
  local suffix=$1 expl
  local -a names
  if compset -P '*@'; then
    names=($_vexa_cloud_centers)
    _wanted centers expl center compadd ${suffix:+-S$suffix} -a names
  else
    names=(${(f)"$(_vexa_cloud_ssh_hosts $HOME/.ssh/config)"})
    _wanted hosts expl 'ssh config alias' compadd ${suffix:+-S$suffix} -a names
  fi
}

# A local path, or alias: and user@center: for the remote side; the remote
# path itself is the center's to know.
_vexa_cloud_operands() {
  if [[ $PREFIX == [^/]#:* ]]; then
    _message 'remote path'
    return 1
  fi
  _alternative 'files:local file:_files' 'remote:remote side:_vexa_cloud_destinations :'
}

_vexa_cloud_commands() {
  local -a commands
  commands=($_vexa_cloud_command_list)
  _describe -t commands command commands
}
)ZSH";

// The first sentence of a help text, fit for a one-line description.
std::string summary(std::string_view help) {
  // Leading newlines and blanks are skipped, the text up to the next newline is kept, and that is
  // cut just after the first ". ". For example, "Copy files. Uses scp.\nMore" gives "Copy files.".
  // Help that is empty or all blanks gives "", and a line whose only period ends it is kept whole.
  std::size_t start = help.find_first_not_of("\n ");
  if (start == std::string_view::npos) return "";
  // When there is no newline, find returns npos, so the length stays huge and substr clamps it to
  // the end of the text.
  std::string_view line = help.substr(start, help.find('\n', start) - start);
  std::size_t stop = line.find(". ");
  if (stop != std::string_view::npos) line = line.substr(0, stop + 1);
  return std::string(line);
}

// A description inside an _arguments "[...]".
std::string zshDescription(std::string_view help) {
  std::string out;
  for (char c : summary(help)) {
    // Inside `_arguments`' "[...]", a "]" would end the description and a backslash escapes, so
    // each of these three characters gets a backslash before it.
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// None maps to a single space, which `_arguments` takes as showing the argument's message without
// offering matches.
std::string zshAction(Kind kind) {
  switch (kind) {
    case Kind::Path:
      return "_files";
    case Kind::Destination:
      return "_vexa_cloud_destinations";
    case Kind::Operand:
      return "_vexa_cloud_operands";
    case Kind::Command:
      return "_vexa_cloud_commands";
    case Kind::None:
      return " ";
  }
  return " ";
}

// One _arguments word per flag: exclusion group, forms, description, value.
std::vector<std::string> zshFlagSpecs(const std::vector<cli::FlagSpec>& flags) {
  std::vector<std::string> specs;
  for (const auto& flag : flags) {
    // For a valued flag named identity, with short name i, placeholder PATH and kind Path, this
    // yields '(-i --identity)'{-i+,--identity=}'[desc]:path:_files'.
    std::string longForm = "--" + std::string(flag.name);
    // Appended, not added to a literal: GCC 12 warns falsely (-Wrestrict) on
    // "literal" + temporary once optimising.
    std::string describe = "[";
    describe += zshDescription(flag.help);
    describe += ']';
    if (!flag.isBool()) {
      std::string placeholder = flag.placeholder();
      // The lower-casing is ASCII only; going through unsigned char keeps bytes above 127 from
      // turning negative. The lower-cased placeholder becomes the message zsh shows for the value.
      std::ranges::transform(placeholder, placeholder.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      });
      describe += ":" + placeholder + ":" + zshAction(flag.completion);
      // With "=" after the long form, `_arguments` accepts the value either as "--identity=v" or
      // as the next word.
      longForm += "=";
    }
    if (flag.shortName) {
      // With "+" after the short form, the value may follow in the same word ("-ik") or in the
      // next one; a boolean short flag gets no suffix.
      std::string shortForm = std::string("-") + flag.shortName + (flag.isBool() ? "" : "+");
      // The exclusion group is quoted on its own so that the braces stay unquoted. Zsh brace
      // expansion in the generated array then gives two specs sharing one group and description,
      // and using either form removes both from later offers.
      specs.push_back(base::shellQuote("(-" + std::string(1, flag.shortName) + " --" +
                                       std::string(flag.name) + ")") +
                      "{" + shortForm + "," + longForm + "}" + base::shellQuote(describe));
    } else {
      specs.push_back(base::shellQuote(longForm + describe));
    }
  }
  return specs;
}

}  // namespace

// Each entry adds its short name, then its long name, both ASCII lower-cased. Empty names and
// names already present are skipped by a linear search, which keeps the first occurrence in
// catalog order: entries ("JC", "jichuan") and ("jc", "jc") give "jc jichuan".
std::vector<std::string> centerNames(const std::vector<access::cluster>& catalog) {
  std::vector<std::string> names;
  auto add = [&names](std::string name) {
    std::ranges::transform(name, name.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    if (!name.empty() && std::ranges::find(names, name) == names.end()) names.push_back(name);
  };
  for (const auto& entry : catalog) {
    add(entry.Short);
    add(entry.Long);
  }
  return names;
}

std::string bashCompletion(const cli::AppSpec& app, const std::vector<std::string>& centers) {
  std::string out(bashHead);
  // The bash body expands these variables unquoted, to split them on blanks, so a name holding a
  // blank would become two candidates. `shellQuote` only keeps each list a single assignment.
  out += "\n_vexa_cloud_commands=" + base::shellQuote(join(commandNames(app))) + "\n";
  out += "_vexa_cloud_centers=" + base::shellQuote(join(centers)) + "\n";
  out += "_vexa_cloud_global_flags=" + base::shellQuote(join(flagWords(app.flags))) + "\n";
  out += "_vexa_cloud_global_values=" + base::shellQuote(join(valueWords(app.flags))) + "\n";
  out +=
      "\n# _vexa_cloud_grammar COMMAND: sets flags (the command's own), values (those\n"
      "# that take a value word, with what it is completed from) and args (what each\n"
      "# positional argument is completed from; \"*\" takes every remaining word).\n"
      "_vexa_cloud_grammar() {\n  case $1 in\n";
  // `_vexa_cloud` calls this grammar at the first word that is not a flag, and the flags, values
  // and args it sets drive every later lookup. The "*)" branch clears them for an unknown command,
  // leaving only the global flags and no positional kinds.
  for (const auto& command : app.commands) {
    out += "    " + std::string(command.name) + ")\n";
    out += "      flags=" + base::shellQuote(join(flagWords(command.flags))) + "\n";
    out += "      values=" + base::shellQuote(join(valueWords(command.flags))) + "\n";
    out += "      args=" + base::shellQuote(join(argWords(command))) + "\n";
    out += "      ;;\n";
  }
  out += "    *) flags= values= args= ;;\n  esac\n}\n";
  out += bashBody;
  return out;
}

std::string zshCompletion(const cli::AppSpec& app, const std::vector<std::string>& centers) {
  std::string out(zshHead);
  // The names go in unquoted, so zsh splits the joined list on blanks into one array element per
  // center.
  out += "\n_vexa_cloud_centers=(" + join(centers) + ")\n";
  out += "_vexa_cloud_command_list=(\n";
  for (const auto& command : app.commands)
    out += "  " + base::shellQuote(std::string(command.name) + ":" + summary(command.help)) + "\n";
  out += ")\n";
  out += zshBody;
  out += "\n_vexa_cloud() {\n";
  out += "  local curcontext=$curcontext state state_descr line ret=1\n";
  out += "  local -A opt_args\n";
  out += "  local -a global=(\n";
  for (const auto& spec : zshFlagSpecs(app.flags))
    out += "    " + spec + "\n";
  out += "  )\n";
  // With -C, `_arguments` sets state instead of changing context. The "*::" form narrows `$words`
  // to the words after the global flags, so `$words[1]` below is the command; -s lets short flags
  // be grouped.
  out += "  _arguments -C -s $global ': :_vexa_cloud_commands' '*:: :->args' && ret=0\n";
  out += "  [[ $state == args ]] || return ret\n";
  // This replaces the last two fields of the context with vexa_cloud-COMMAND, so zstyle settings
  // can address one command.
  out += "  curcontext=${curcontext%:*:*}:vexa_cloud-$words[1]:\n";
  out += "  case $words[1] in\n";
  for (const auto& command : app.commands) {
    // Each branch repeats the global specs, so global flags are still offered after the command.
    // -S makes "--" end option parsing, as it does in the bash script.
    out += "    (" + std::string(command.name) + ")\n      _arguments -s -S $global";
    for (const auto& spec : zshFlagSpecs(command.flags))
      out += " \\\n        " + spec;
    // Only non-repeatable arguments take a number. Args dest, then a repeatable none, give
    // '1:name:_vexa_cloud_destinations' and '*:name: '.
    int position = 1;
    for (const auto& arg : command.args) {
      std::string label(arg.name);
      std::string where = arg.repeatable() ? "*" : std::to_string(position++);
      out +=
          " \\\n        " + base::shellQuote(where + ":" + label + ":" + zshAction(arg.completion));
    }
    out += " && ret=0\n      ;;\n";
  }
  out += "  esac\n  return ret\n}\n\n";
  // Autoloaded from fpath, the file is the function's first call; sourced, it
  // only defines the functions (and registers them when compinit has run).
  out +=
      "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then\n"
      "  _vexa_cloud \"$@\"\n"
      "elif (( $+functions[compdef] )); then\n"
      "  compdef _vexa_cloud vexa_cloud\n"
      "fi\n";
  return out;
}

}  // namespace vexa::tools
