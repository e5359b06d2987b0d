#!/usr/bin/env bash
# Builds the launcher for Linux and for Windows and runs every test: natively,
# then the Windows build under Wine. Installs missing Debian packages first.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

tools/install-deps.sh cmake g++ googletest libgtest-dev g++-mingw-w64-x86-64-win32 wine64 clang libclang-rt-dev strace xvfb python3 || exit 1

rc=0
step() { "$@" || { rc=1; return 1; }; }

step cmake --preset linux && step cmake --build --preset linux && step ctest --preset linux
step cmake --preset windows && step cmake --build --preset windows && step tools/wine.sh ctest
exit $rc
