#!/usr/bin/env bash
# Builds the launcher and a demo worker for Linux, lays out a demo
# installation and runs the launcher on it twice: once with a worker that
# succeeds, once with one that fails, to show what an operator sees.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
tools/install-deps.sh cmake g++ >/dev/null

# A build of its own, without the tests, so it needs nothing but the compiler.
out=$PWD/build/demo-build
cmake --preset linux -B "$out" -DLAUNCHER_TESTS=OFF >/dev/null
cmake --build "$out" -j2 --target launcher demo_worker >/dev/null

demo=$PWD/build/demo
rm -rf "$demo"
mkdir -p "$demo/svc/bins/e07" "$demo/svc/bins/e12" "$demo/elsewhere"
cp "$out/bin/launcher" "$demo/svc/"
cp "$out/bin/worker" "$demo/svc/bins/e07/"
cp "$out/bin/worker" "$demo/svc/bins/e12/"
touch "$demo/svc/bins/e07/VERIFIED"            # e07 is verified, e12 is not
echo "release notes" > "$demo/svc/bins/notes.txt"  # a stray file, passed over

echo "Demo installation:"
(cd "$demo/svc" && find . | sort | sed 's/^/  /')
cd "$demo/elsewhere"

echo
echo "\$ ../svc/launcher --verbose"
status=0
../svc/launcher --verbose 2>&1 || status=$?
echo "(exit status $status)"

echo
echo "\$ ../svc/launcher --fail 'two words'    # the demo worker fails on request"
status=0
../svc/launcher --fail 'two words' 2>&1 || status=$?
echo "(exit status $status)"
