#!/usr/bin/env bash
# script_test.sh FUZZ_SCRIPT
# Runs the script that `make fuzz` runs over stand-ins for fuzzers, one for each way that a fuzzer may end,
# and compares what it says.
set -euo pipefail
script=$1
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
mkdir -p "$folder/tests/fuzz"

stand_in() {
  printf '#!/usr/bin/env bash\nprefix=$(printf "%%s\\n" "$@" | sed -n "s/^-artifact_prefix=//p")\n%s\n' "$2" \
    >"$folder/tests/fuzz/$1_fuzzer"
  chmod +x "$folder/tests/fuzz/$1_fuzzer"
}
stand_in quiet 'echo "Done 42 runs in 1 second(s)"'
stand_in crashing 'echo crash >"${prefix}crash-1a2b"; echo "Test unit written to ${prefix}crash-1a2b"; exit 77'
stand_in killed 'kill -KILL $$'
stand_in odd 'exit 3'

expect() {
  local jobs=$1 status=0 output
  output=$(JOBS=$jobs "$script" "$folder" 1 | sort) || status=$?
  local runs=$folder/runs
  local wanted="crashing_fuzzer: a finding, whose input is $runs/crashing_fuzzer/crash-1a2b; see $runs/crashing_fuzzer/log
killed_fuzzer: no finding, but the system stopped it with SIGKILL (SIGKILL is what it does when memory runs out); see $runs/killed_fuzzer/log
odd_fuzzer: no finding, but it ended with status 3; see $runs/odd_fuzzer/log
quiet_fuzzer: 42 inputs, no finding"
  if [ "$output" != "$wanted" ] || [ "$status" -ne 1 ]; then
    printf 'with JOBS=%s, status %s and:\n%s\n\ninstead of status 1 and:\n%s\n' "$jobs" "$status" "$output" "$wanted"
    exit 1
  fi
}
expect 1
expect 8

rm "$folder"/tests/fuzz/{crashing,killed,odd}_fuzzer
[ "$("$script" "$folder" 1)" = "quiet_fuzzer: 42 inputs, no finding" ] || { echo "a quiet fuzzer fails"; exit 1; }
echo "all four endings are told apart"
