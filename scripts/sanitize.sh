#!/usr/bin/env bash
# Builds everything a second time with AddressSanitizer, UndefinedBehavior-
# Sanitizer and LeakSanitizer into build-sanitize/ (RelWithDebInfo) and runs
# the whole test suite there. Any report fails the run: undefined behaviour
# aborts at once, and each test process checks for leaks when it exits.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)

flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DCMAKE_MODULE_LINKER_FLAGS="$flags" >/dev/null
cmake --build build-sanitize -j "$jobs"

# The test processes (and the tovan-host runs they start) inherit these.
# The initialisation-order checks cover the tables static initialisers build.
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd build-sanitize
ctest --output-on-failure -j "$jobs"
