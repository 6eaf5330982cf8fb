#!/usr/bin/env bash
# Cross-compiles the Windows programs with MinGW-w64 (CMake preset "mingw")
# and the checks that tests/wine/smoke.sh runs under Wine.
#
#   scripts/windows-build.sh
#
# The programs end up in build/mingw/variants/<platform>/<program>.exe and,
# collected, in build/mingw/dist/. Missing Debian packages are installed
# first (as root). VANTRELL_JOBS sets the parallel build jobs (default 2).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/mingw"
jobs=${VANTRELL_JOBS:-2}
programs=(velmora dunrick sorlane keswin tavrel orlicht)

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
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$jobs"
if [[ -f /usr/src/googletest/googletest/src/gtest-all.cc ]]; then
  cmake --build --preset mingw -j "$jobs" --target platform_win32_tests planted_tool core_win32_tests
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
