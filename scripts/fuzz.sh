#!/usr/bin/env bash
# fuzz.sh FOLDER SECONDS
# Runs the fuzzers built in FOLDER/tests/fuzz side by side, $JOBS at a time (one per processor without it).
# Each keeps its corpus, log and findings in FOLDER/runs.
set -euo pipefail
build=$(cd "$1" && pwd)
sources=$(cd "$(dirname "$0")/../tests/fuzz" && pwd)

# libFuzzer writes the input of a finding to a file and names it in its log. Without such a file the fuzzer
# found nothing: it ended some other way.
fuzz() {
  local name=$1 seconds=$2 options=() status=0 input
  local runs=$build/runs/$name
  mkdir -p "$runs/corpus"
  cd "$runs"
  [ ! -e "$sources/$name.dict" ] || options+=("-dict=$sources/$name.dict")
  # In a shell of its own, whose word on a fuzzer ended by a signal goes nowhere: the summary says it.
  ("$build/tests/fuzz/$name" -max_total_time="$seconds" -len_control=0 -timeout=20 -artifact_prefix="$runs/" \
    "${options[@]}" corpus >log 2>&1
  exit $?) 2>/dev/null || status=$?
  input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' log | tail -n 1)
  if [ "$status" -eq 0 ]; then
    echo "$name: $(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' log) inputs, no finding"
    return 0
  elif [ -n "$input" ]; then
    echo "$name: a finding, whose input is $input; see $runs/log"
  elif [ "$status" -gt 128 ]; then
    echo "$name: no finding, but the system stopped it with SIG$(kill -l "$((status - 128))")" \
      "(SIGKILL is what it does when memory runs out); see $runs/log"
  else
    echo "$name: no finding, but it ended with status $status; see $runs/log"
  fi
  return 1
}

shopt -s nullglob
programs=("$build"/tests/fuzz/*_fuzzer)
[ ${#programs[@]} -gt 0 ] || { echo "no fuzzers in $build/tests/fuzz" >&2; exit 1; }
status=0
running=0
for program in "${programs[@]}"; do
  if [ "$running" -ge "${JOBS:-$(nproc)}" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  fuzz "$(basename "$program")" "$2" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
