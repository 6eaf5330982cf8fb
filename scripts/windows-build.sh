#!/usr/bin/env bash
# Cross-compiles the Windows programs with MinGW-w64 (CMake preset "mingw")
# and the checks that tests/wine/smoke.sh runs under Wine.
#
#   scripts/windows-build.sh [--programs-only]
#
# The programs end up in build/mingw/variants/<platform>/<program>.exe and,
# collected, in build/mingw/dist/. Missing Debian packages are installed
# first (as root). VANTRELL_JOBS sets the parallel build jobs (default 2).
# --programs-only leaves out the checks (scripts/package.sh needs only the
# programs). The build is reproducible: see cmake/mingw-w64-x86_64.cmake.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/mingw"
jobs=${VANTRELL_JOBS:-2}
programs=(velmora dunrick sorlane keswin tavrel orlicht)
with_checks=1
case "${1:-}" in
  "") ;;
  --programs-only) with_checks=0 ;;
  *)
    echo "usage: $0 [--programs-only]" >&2
    exit 2
    ;;
esac

install_missing_packages() {
  local need=()
  command -v cmake >/dev/null || need+=(cmake)
  command -v ninja >/dev/null || need+=(ninja-build)
  # The "-posix" compilers: the win32 thread model lacks std::thread.
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64)
  command -v x86_64-w64-mingw32-windres >/dev/null || need+=(binutils-mingw-w64-x86-64)
  command -v wine >/dev/null || need+=(wine)
  [[ -x /usr/lib/wine/wine64 ]] || need+=(wine64)
  # GoogleTest sources, compiled for Windows by tests/wine.
  [[ -f /usr/src/googletest/googletest/src/gtest-all.cc ]] || need+=(googletest)
  # Used by tests/wine/smoke.sh.
  command -v python3 >/dev/null || need+=(python3)
  command -v ip >/dev/null || need+=(iproute2)
  command -v unshare >/dev/null || need+=(util-linux)
  command -v script >/dev/null || need+=(bsdutils)
  ((${#need[@]} == 0)) && return
  echo "windows-build: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
}

# Only DLLs that come with every Windows 10 may be imported: the programs are
# handed around as single files.
check_imports() {
  local exe=$1 dll bad=0
  while read -r dll; do
    case "${dll,,}" in
      kernel32.dll | ws2_32.dll | dnsapi.dll | msvcrt.dll | advapi32.dll | shell32.dll | user32.dll | \
        ucrtbase.dll | api-ms-win-*.dll) ;;
      *)
        echo "windows-build: $exe needs $dll, which Windows does not ship" >&2
        bad=1
        ;;
    esac
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
  return $bad
}

install_missing_packages
cd "$root"
# The toolchain file only seeds the flags of a new build folder: one
# configured before the reproducible-build flags came in keeps its old ones
# in the cache. Such a folder is configured afresh.
cache="$build/CMakeCache.txt"
if [[ -f $cache ]] && ! { grep -q -- '^CMAKE_EXE_LINKER_FLAGS:.*--no-insert-timestamp' "$cache" &&
  grep -qF -- "-ffile-prefix-map=$root=." "$cache"; }; then
  echo "windows-build: $build lacks the reproducible-build flags: configuring it afresh"
  rm -f "$cache"
fi
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$jobs"
if ((with_checks)) && [[ -f /usr/src/googletest/googletest/src/gtest-all.cc ]]; then
  cmake --build --preset mingw -j "$jobs" --target platform_win32_tests files_win32_tests planted_tool core_win32_tests stop_signal_win32_tests driver_win32_tests
fi

mkdir -p "$build/dist"
status=0
for program in "${programs[@]}"; do
  exe=$(find "$build/variants" -name "$program.exe" -print -quit)
  if [[ -z $exe ]]; then
    echo "windows-build: $program.exe was not built" >&2
    status=1
    continue
  fi
  check_imports "$exe" || status=1
  cp "$exe" "$build/dist/"
done
((status == 0)) || exit $status
echo "windows-build: programs in $build/dist:"
ls -l "$build/dist"
