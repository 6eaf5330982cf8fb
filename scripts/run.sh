#!/usr/bin/env bash
# Builds the native release programs and runs one of them, e.g.
#   sudo ./scripts/run.sh keswin
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-keswin}
case "$program" in
  velmora) folder=xboxpc ;;
  dunrick) folder=epic ;;
  sorlane) folder=ubisoft ;;
  keswin) folder=steam ;;
  tavrel) folder=riot ;;
  orlicht) folder=battlenet ;;
  *)
    echo "usage: $0 velmora|dunrick|sorlane|keswin|tavrel|orlicht" >&2
    exit 2
    ;;
esac
./scripts/install-deps.sh build
cmake --preset release >/dev/null
cmake --build --preset release --target "$program"
exec "./build/release/variants/$folder/$program"
