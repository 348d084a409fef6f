#!/usr/bin/env bash
# lint.sh FOLDER [FILE...]   checks the layout, then runs clang-tidy with the compile commands of the build in FOLDER
# lint.sh --format           lays every source file out
set -euo pipefail
cd "$(dirname "$0")/.."

# Build folders, whatever they are called, are left out.
mapfile -t sources < <(find . -type d -exec test -e '{}/CMakeCache.txt' \; -prune -o \
  \( -name '*.cpp' -o -name '*.h' \) -print | sort)

if [ "$1" = --format ]; then exec clang-format -i "${sources[@]}"; fi

build=$1
shift
[ $# -eq 0 ] || sources=("$@")
clang-format --dry-run --Werror "${sources[@]}"

# clang does not know all of g++'s code-generation options, and none of them matters to it.
mkdir -p "$build/lint"
gcc_only='fno-tree-[a-z-]*|mpreferred-stack-boundary=[0-9]|malign-data=[a-z]*'
gcc_only+='|fno-crossjumping|mrecord-mcount|m[a-z-]*=thunk-extern|fstack-usage|fcallgraph-info=su'
sed -E "s/ -($gcc_only)//g" "$build/compile_commands.json" >"$build/lint/compile_commands.json"
# Each run filters its own output, so that the count lines of runs side by side cannot break into others.
printf '%s\n' "${sources[@]}" | grep '\.cpp$' | xargs -d '\n' -P "$(nproc)" -n 1 bash -o pipefail -c \
  'clang-tidy --quiet -p "$0" "$1" 2>&1 | sed "/ warnings\? generated\.$/d"' "$build/lint"
echo "lint: ${#sources[@]} files are clean"
