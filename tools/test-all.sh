#!/usr/bin/env bash
# Builds the launcher for Linux and for Windows and runs every test: natively,
# then the Windows build under Wine. Installs missing Debian packages first.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

tools/install-deps.sh cmake g++ googletest libgtest-dev g++-mingw-w64-x86-64-win32 wine64 clang libclang-rt-dev strace xvfb python3 || exit 1

# The builds and the Linux tests use every core, the Windows tests as many
# as tools/wine.sh allows (at most 8 at a time). CMAKE_BUILD_PARALLEL_LEVEL
# and CTEST_PARALLEL_LEVEL give other numbers; 1 runs one at a time.
cores=$(nproc)
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$cores}
linuxTests=${CTEST_PARALLEL_LEVEL:-$cores}

rc=0
step() { "$@" || { rc=1; return 1; }; }

step cmake --preset linux && step cmake --build --preset linux --parallel "$jobs" &&
  step env CTEST_PARALLEL_LEVEL="$linuxTests" ctest --preset linux
step cmake --preset windows && step cmake --build --preset windows --parallel "$jobs" &&
  step tools/wine.sh ctest
exit $rc
