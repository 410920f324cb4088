#!/usr/bin/env bash
# The main job: set up, build the plug-in, show its identity as a VST2 host
# sees it, and render audio through it.
#   scripts/run.sh [input] [output]
# Input and output are WAV, AIFF or FLAC files. Without an input file a
# generated test signal is rendered.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh

plugin=build/plugin/Tovan_artefacts/Release/VST/libTovan.so
host=build/tools/tovan-host
mkdir -p out
# Keep the log file out of the system-wide documents folder unless asked.
export TOVAN_DOCUMENTS_DIR="${TOVAN_DOCUMENTS_DIR:-$PWD/out/documents}"

input="${1:-out/test-signal.wav}"
output="${2:-out/rendered.wav}"
if [ $# -lt 1 ]; then
    "$host" gen-test-signal "$input" --seconds 5
fi

"$host" info "$plugin"
"$host" render "$plugin" "$input" "$output" --block 512
echo "rendered $input -> $output"
echo "install for VST2 hosts: cmake --install build   (into ~/.vst; --prefix /usr/local for /usr/local/lib/vst)"
