#!/usr/bin/env bash
# Builds the tool and the benchmark with the default preset, then times
# extraction, listing, rebuild, extraction from a pipe, the signature scan and
# the rebuild's start scan against `cat` and `dd` of the same bytes and prints
# the tables.
#
#   bench/run.sh [--size MIB] [--small-size MIB] [--rounds N] [--dir DIR]
#
# --size is the ROM image and the random file (default 1024 MiB), and the two
# removed-data files of the start scan are a sixty-fourth and an eighth of it
# (at least 1 and 8 MiB); --small-size the second ROM image for the memory
# figures (default 64 MiB), --rounds how often each command runs (default 7).
# The files go in a fresh directory under DIR (default /dev/shm, else the
# temporary directory); it is removed at the end. On /dev/shm the figures are
# the tool's; a DIR on a disk adds the file system's, with a sync before each
# timed command. The run needs about four times --size of free space there.
set -euo pipefail
cd "$(dirname "$0")/.."

base=
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --dir)
      [ $# -ge 2 ] || { echo "bench/run.sh: --dir needs a directory" >&2; exit 2; }
      base=$2
      shift 2
      ;;
    *)
      args+=("$1")
      shift
      ;;
  esac
done
if [ -z "$base" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; else base=${TMPDIR:-/tmp}; fi
fi

cmake --preset default >/dev/null
cmake --build --preset default --target imgfsrom imgfsrom_bench >/dev/null

work=$(mktemp -d "$base/imgfsrom-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
build/default/imgfsrom_bench --dir "$work" ${args[@]+"${args[@]}"}
