#!/usr/bin/env bash
# fuzz.sh FOLDER SECONDS
# Runs all the fuzzers built in FOLDER side by side. Each keeps its corpus, log and findings in FOLDER/runs.
set -euo pipefail
build=$(cd "$1" && pwd)
sources=$(cd "$(dirname "$0")/../tests/fuzz" && pwd)

fuzz() {
  local name=$1 seconds=$2 options=()
  mkdir -p "$build/runs/$name/corpus"
  cd "$build/runs/$name"
  [ ! -e "$sources/$name.dict" ] || options+=("-dict=$sources/$name.dict")
  if "$build/tests/fuzz/$name" -max_total_time="$seconds" -len_control=0 -timeout=20 "${options[@]}" corpus >log 2>&1; then
    echo "$name: $(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' log) inputs, no finding"
  else
    echo "$name: a finding; see $PWD/log"
    return 1
  fi
}

jobs=()
for source in "$sources"/*_fuzzer.cpp; do
  fuzz "$(basename "$source" .cpp)" "$2" &
  jobs+=($!)
done
status=0
for job in "${jobs[@]}"; do wait "$job" || status=1; done
exit $status
