#!/usr/bin/env bash
# Builds and runs every test: the native debug build, the same suite under
# AddressSanitizer+UBSan and ThreadSanitizer, the fuzzers for a bounded time,
# and the Windows build under Wine. Run as root: the end-to-end tests make
# private network and mount namespaces.
#   sudo ./scripts/test.sh            everything
#   sudo ./scripts/test.sh native     one stage (native asan tsan fuzz windows)
set -euo pipefail
cd "$(dirname "$0")/.."
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(native asan tsan fuzz windows)

run_suite() {  # run_suite <preset>
  echo "=== $1: build and test"
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j 2
  ctest --preset "$1" -j 2
}

for stage in "${stages[@]}"; do
  case "$stage" in
    native | asan | tsan)
      ./scripts/install-deps.sh build e2e
      preset=$stage
      [ "$stage" = native ] && preset=debug
      run_suite "$preset"
      ;;
    fuzz)
      ./scripts/install-deps.sh build fuzz
      ./scripts/fuzz.sh
      ;;
    windows)
      ./scripts/install-deps.sh build e2e windows
      ./scripts/windows-build.sh
      ./tests/wine/smoke.sh
      ;;
    *)
      echo "unknown stage: $stage" >&2
      exit 2
      ;;
  esac
done
echo "=== all stages passed: ${stages[*]}"
