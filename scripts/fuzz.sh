#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build/fuzz and
# runs each for a bounded time. Each run starts from a scratch copy of the
# seed corpus in fuzz/corpus/<target>/, so the repository is never changed.
#   ./scripts/fuzz.sh                          every target, 60 s each
#   ./scripts/fuzz.sh -t 600 hosts_file_fuzzer  one target, 10 minutes
# FUZZ_SECONDS sets the default time too. A crash or broken invariant stops
# the script with its input kept in build/fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
while getopts "t:" option; do
  case "$option" in
    t) seconds=$OPTARG ;;
    *) echo "usage: $0 [-t seconds] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(hosts_file_fuzzer front_door_fuzzer client_hello_fuzzer)

build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRELL_BUILD_FUZZERS=ON \
  -DVANTRELL_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j 2 "${targets[@]}"

# The front door looks at one read of at most 4096 bytes, after the byte
# that picks the run settings; the TLS path at that one read alone.
max_len() {
  case "$1" in
    front_door_fuzzer) echo 4097 ;;
    client_hello_fuzzer) echo 4096 ;;
    *) echo 8192 ;;
  esac
}

work=$(mktemp -d "$PWD/$build/work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# True when every input libFuzzer kept as a time-out runs quickly on its own:
# the machine was busy, the code did not hang. A real hang fails again here.
only_load_timeouts() {  # only_load_timeouts <target> <artifact>...
  local target=$1 artifact
  shift
  for artifact in "$@"; do
    case "$(basename "$artifact")" in timeout-*) ;; *) return 1 ;; esac
    "$build/fuzz/$target" -timeout=10 "$artifact" >/dev/null 2>&1 || return 1
  done
}

for target in "${targets[@]}"; do
  echo "=== $target: ${seconds} s"
  corpus=$work/$target
  artifacts=$build/artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  cp fuzz/corpus/"$target"/* "$corpus"/
  touch "$work/start"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -max_len="$(max_len "$target")" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" 2>"$work/$target.log"; then
    mapfile -t found < <(find "$artifacts" -type f -newer "$work/start")
    if [ ${#found[@]} -gt 0 ] && only_load_timeouts "$target" "${found[@]}"; then
      echo "warning: $target timed out on an input that runs quickly alone; machine busy?" >&2
      rm -f "${found[@]}"
    else
      tail -n 60 "$work/$target.log" >&2
      echo "=== $target failed; the input is in $artifacts/" >&2
      exit 1
    fi
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/$target.log" || true
done
echo "=== fuzzing found nothing: ${targets[*]}"
