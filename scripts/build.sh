#!/usr/bin/env bash
# Configures and builds everything into build/ (Release), with the engine
# optimised from a profile: a first tree (build/pgo-training) builds the
# engine instrumented with the benchmark, runs its training pass into
# build/pgo-profile, and build/ then compiles the engine with that profile.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TOVAN_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}  # TOVAN_BUILD_JOBS caps the parallel jobs
root=$PWD

cmake -S . -B build/pgo-training -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVAN_BUILD_PLUGIN=OFF \
    -DTOVAN_BUILD_TESTS=OFF -DTOVAN_PGO_GENERATE="$root/build/pgo-profile" >/dev/null
cmake --build build/pgo-training -j "$jobs" --target tovan-bench
rm -rf build/pgo-profile
build/pgo-training/bench/tovan-bench --profile-training >/dev/null

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVAN_PGO_USE="$root/build/pgo-profile" >/dev/null
# The profile is not a dependency the build tool can see: without this, an
# engine compiled before the training above would keep the older profile.
rm -rf build/engine/CMakeFiles/tovan_engine.dir
cmake --build build -j "$jobs"
