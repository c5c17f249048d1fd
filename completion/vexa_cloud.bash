# bash completion for vexa_cloud                          -*- shell-script -*-
# shellcheck shell=bash
# The functions here are written by hand; the block of data they read (the
# commands, their flags and arguments, the centers) is generated from the
# program's command table and center catalog, and goes in at the marker.
# The data block defines these; shellcheck sees this file alone.
# shellcheck disable=SC2154
#@vexa_cloud completion data@

# _vexa_cloud_ssh_hosts FILE [DEPTH [CENTERS]]: the Host names (no patterns)
# of an OpenSSH client configuration file and of the files it includes, one
# per line; with CENTERS (a list of names), only those whose block's HostName
# is one of them.
_vexa_cloud_ssh_hosts() {
  local file=$1 depth=${2:-0} centers=${3-} line key value word found
  local -a words block=()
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
        block=()
        for word in "${words[@]}"; do
          [[ $word == *[\*\?\!]* ]] && continue
          if [[ -n $centers ]]; then
            block+=("$word")
          else
            printf '%s\n' "$word"
          fi
        done
        ;;
      match) block=() ;;
      hostname)
        # ssh keeps a block's first HostName.
        if ((${#block[@]} > 0)) && [[ " $centers " == *" ${words[0],,} "* ]]; then
          printf '%s\n' "${block[@]}"
        fi
        block=()
        ;;
      include)
        for word in "${words[@]}"; do
          # A literal "~/" in the file, which the shell would not expand.
          # shellcheck disable=SC2088
          case $word in
            '~/'*) word=$HOME/${word#'~/'} ;;
            /*) ;;
            *) word=$HOME/.ssh/$word ;;
          esac
          while IFS= read -r found; do
            _vexa_cloud_ssh_hosts "$found" $((depth + 1)) "$centers"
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
  local kind=$1 word=$2 keep=${3-} suffix='' before='' name found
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
    center)
      if [[ $word == *@* ]]; then
        for name in $_vexa_cloud_centers; do
          [[ $name == "${word#*@}"* ]] && candidates+=("${word%%@*}@$name")
        done
      else
        while IFS= read -r name; do
          [[ $name == "$word"* ]] && candidates+=("$name")
        done < <({
          for name in $_vexa_cloud_centers; do printf '%s\n' "$name"; done
          _vexa_cloud_ssh_hosts "$HOME/.ssh/config" 0 "$_vexa_cloud_centers"
        } | sort -u)
      fi
      ;;
    centers)
      # The names before the last comma stay as typed; "all" stands alone.
      [[ $word == *,* ]] && before=${word%,*},
      [[ -z $before && all == "$word"* ]] && candidates+=(all)
      for name in $_vexa_cloud_centers; do
        [[ $name == "${word##*,}"* ]] && candidates+=("$before$name")
      done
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
  local cur=${COMP_WORDS[COMP_CWORD]} word command='' flags='' values='' args=''
  local kind='' pending='' glue='' dashes='' positional=0 i j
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
