#!/usr/bin/env bash
# Builds the Windows release bundle from this source tree:
#
#   scripts/package.sh [OUT_DIR]        (default: dist/)
#
# OUT_DIR/vantrell-<version>-windows-x64.zip holds the six programs, the user
# guide 使用说明.txt, LICENSE and SHA256SUMS.txt (the SHA-256 of each of them);
# OUT_DIR/vantrell-<version>-windows-x64.zip.sha256 holds the zip's own. The
# version is the project version that CMake holds (CMakeLists.txt), the one
# that also fills the programs' version record.
#
# The zip is reproducible: the same source built with the same Debian
# toolchain gives the same bytes, in whatever folder it lies (the compiler and
# linker side is pinned in cmake/mingw-w64-x86_64.cmake). Every zip entry
# carries the time SOURCE_DATE_EPOCH when it is set; otherwise the commit time
# of HEAD, and outside a git checkout the time of the newest source file (a
# source archive keeps its files' times). The programs are built by
# scripts/windows-build.sh (preset "mingw", build/mingw).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$root/dist}
build="$root/build/mingw"
programs=(velmora dunrick sorlane keswin tavrel orlicht)
guide=使用说明.txt

# The time of the sources, for the zip entries.
source_date_epoch() {
  local top
  if top=$(git -C "$root" rev-parse --show-toplevel 2>/dev/null) && [[ $top -ef $root ]]; then
    git -C "$root" log -1 --format=%ct
    if [[ -n $(git -C "$root" status --porcelain --untracked-files=no) ]]; then
      echo "package: the working tree differs from HEAD: this zip is not the commit's" >&2
    fi
    return
  fi
  find "$root" \( -path "$root/build" -o -path "$root/dist" -o -name .git \) -prune \
    -o -type f -printf '%Ts\n' | sort -n | tail -n 1
}

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(source_date_epoch)
fi
if ! [[ $SOURCE_DATE_EPOCH =~ ^[0-9]+$ ]]; then
  echo "package: no time for the zip entries (SOURCE_DATE_EPOCH='$SOURCE_DATE_EPOCH')" >&2
  exit 1
fi
export SOURCE_DATE_EPOCH

"$root/scripts/windows-build.sh" --programs-only
command -v python3 >/dev/null || {
  echo "package: python3 is missing (scripts/install-deps.sh windows)" >&2
  exit 2
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
if [[ -z $version ]]; then
  echo "package: no project version in $build/CMakeCache.txt" >&2
  exit 1
fi
name="vantrell-$version-windows-x64"

stage="$build/package"
rm -rf "$stage"
mkdir -p "$stage" "$out"
files=()
for program in "${programs[@]}"; do
  cp "$build/dist/$program.exe" "$stage/"
  files+=("$program.exe")
done

# The guide is kept in the repository as plain UTF-8 with LF line ends, so
# that its diffs read well and no git line-end setting can change it. Notepad
# (before Windows 10 1809 it knew no LF, and it guesses the encoding of a
# file without a byte-order mark) gets a BOM and CR LF.
python3 - "$root/resources/$guide" "$stage/$guide" <<'EOF'
import sys

source, target = sys.argv[1:]
text = open(source, "rb").read()
if b"\r" in text or text.startswith(b"\xef\xbb\xbf"):
    sys.exit(f"package: {source} must be UTF-8 without a BOM, with LF line ends")
text.decode("utf-8")  # fails loudly on anything that is not UTF-8
open(target, "wb").write(b"\xef\xbb\xbf" + text.replace(b"\n", b"\r\n"))
EOF
files+=("$guide")
cp "$root/LICENSE" "$stage/LICENSE"
files+=(LICENSE)
(cd "$stage" && sha256sum -- "${files[@]}") >"$stage/SHA256SUMS.txt"
files+=(SHA256SUMS.txt)

# The zip is written entry by entry with fixed metadata: the order above, the
# source time, Unix modes 0755 for programs and 0644 for the rest, deflate at
# level 9, no extra fields. zipfile marks the non-ASCII guide name as UTF-8
# (general purpose flag bit 11).
python3 - "$out/$name.zip" "$stage" "${files[@]}" <<'EOF'
import os
import sys
import time
import zipfile

zip_path, stage, *names = sys.argv[1:]
# Zip times are MS-DOS times: local calendar fields from 1980 on, in steps of
# two seconds. UTC is the only choice that every builder agrees on.
epoch = max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800)
date_time = time.gmtime(epoch)[:6]
partial = zip_path + ".partial"
with zipfile.ZipFile(partial, "w") as archive:
    for name in names:
        entry = zipfile.ZipInfo(name, date_time)
        entry.create_system = 3
        mode = 0o755 if name.endswith(".exe") else 0o644
        entry.external_attr = (0o100000 | mode) << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        with open(os.path.join(stage, name), "rb") as f:
            archive.writestr(entry, f.read(), compresslevel=9)
os.replace(partial, zip_path)
EOF
(cd "$out" && sha256sum -- "$name.zip" >"$name.zip.sha256")

echo "package: $out/$name.zip (entry time $(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S UTC'))"
cat "$out/$name.zip.sha256"
