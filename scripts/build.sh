#!/usr/bin/env bash
# build.sh FOLDER TARGET [CMAKE OPTION...]
# Sets the machine up, configures FOLDER and builds TARGET there. Only a failure shows the build's output.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
target=$2
shift 2

mkdir -p "$build"
exec 9>"$build/.lock"
flock 9

"$root/scripts/install.sh" 9>&-

# Each setting comes from the environment or goes back to its default: none lingers from an earlier build.
options=("$@")
while read -r name; do
  if [ -n "${!name:-}" ]; then options+=("-D$name=${!name}"); else options+=("-U$name"); fi
done < <(sed -n 's/^setting(\([A-Z_]*\).*/\1/p' "$root/cmake/settings.cmake")

# A terminal gets one line of progress, which is wiped at the end.
progress() {
  if [ -t 2 ]; then
    while read -r line; do [[ $line != \[* ]] || printf '\r\033[K%.72s' "$line" >&2; done
    printf '\r\033[K' >&2
  else
    cat >/dev/null
  fi
}

log=$build/build.log
if ! { cmake -S "$root" -B "$build" -G Ninja "${options[@]}" && cmake --build "$build" --target "$target" ${JOBS:+--parallel "$JOBS"}; } 2>&1 |
  tee "$log" | progress; then
  grep -v '^\[[0-9]*/[0-9]*\] ' "$log" >&2
  exit 1
fi
