#!/bin/sh
# Every shell script of the checkout (by its first line, tracked by git)
# passes shellcheck at every severity; a deliberate exception is a
# `# shellcheck disable=...` line with its reason beside the code.
set -eu
cd "$(dirname "$0")/../.."
list="$(mktemp)"
trap 'rm -f "$list"' EXIT
# The tree's file names are plain words; git quotes any other.
git ls-files | while IFS= read -r file; do
  [ -f "$file" ] || continue
  case "$(head -c 64 "$file" | head -n 1)" in
    '#!/bin/sh'* | '#!/bin/bash'* | '#!/usr/bin/env sh'* | '#!/usr/bin/env bash'*) printf '%s\n' "$file" ;;
  esac
done >"$list"
# The bash completion script is sourced, not run, so it has no first line to
# find it by; it names its shell in a directive.
printf '%s\n' completion/vexa_cloud.bash >>"$list"
[ -s "$list" ] || { echo "shellcheck_tree: found no shell scripts" >&2; exit 1; }
echo "shellcheck_tree: $(wc -l <"$list") scripts"
tr '\n' '\0' <"$list" | xargs -0 shellcheck -f gcc
