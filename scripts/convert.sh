#!/usr/bin/env bash
# make convert: converts one document through the module and the local zn-convd that zntransfer starts,
# building only the module, zntransfer and zn-convd, and prints where the result went.
#   scripts/convert.sh BUILD_DIR INPUT [OUTPUT] [FORMAT]
set -euo pipefail

build=$1
input=${2:-}
output=${3:-}
format=${4:-}

if [ -z "$input" ]; then
  cat >&2 <<USAGE
usage: make convert INPUT=document [OUTPUT=result] [TO=format]
  Converts INPUT through the transfer module and the local zn-convd that zntransfer starts. The format is
  TO, else OUTPUT's suffix, else pdf. Without OUTPUT the result goes to $build/.
  An existing OUTPUT is left alone (zntransfer --force replaces it).
example: make convert INPUT=docs/sample.md
USAGE
  exit 2
fi
if [ -z "$format" ]; then
  suffix=${output##*/}
  case $suffix in *.*) format=${suffix##*.} ;; *) format=pdf ;; esac
fi

bash scripts/install-deps.sh

mkdir -p "$build"
log=$build/convert-build.log
# An existing build directory keeps its configuration: a test build stays a test build.
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "configuring $build" >&2
  if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZNTRANSFER_BUILD_TESTS=OFF >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
  fi
fi

# The build's own lines go to the log; a terminal sees one line of rising progress, anything
# else a single line.
progress() {
  local terminal=0
  [ -t 2 ] && terminal=1
  awk -v logfile="$log" -v terminal="$terminal" '
    BEGIN { shown = -1; if (!terminal) printf "building the module, zntransfer and zn-convd\n" > "/dev/stderr" }
    { print > logfile }
    terminal && match($0, /^\[ *[0-9]+%\]/) {
      percent = substr($0, RSTART + 1, RLENGTH - 2) + 0
      if (percent > shown) { printf "\rbuilding %d%s", percent, "%" > "/dev/stderr"; shown = percent }
    }
    END { if (terminal && shown >= 0) printf "\n" > "/dev/stderr" }'
}
if ! cmake --build "$build" --target zntransfer_cli zn-convd -j "${JOBS:-$(nproc)}" 2>&1 | progress; then
  echo "the build failed; the end of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi

force=()
if [ -z "$output" ]; then
  name=${input##*/}
  output=$build/${name%.*}.$format
  force=(--force)  # the build directory's own file, made again on every run
fi
case $output in /*) ;; *) output=$PWD/$output ;; esac
exec "$build/src/zntransfer" "$input" --to "$format" -o "$output" "${force[@]}"
