#!/bin/bash
# Runs "$@" with each output stream drained by its own `cat` into /dev/null,
# waits for the command and both cats, and exits with the command's code.
# The pipeline waits for all of its members: the command's standard error
# goes through the inner pipe, its standard output (via descriptor 3) through
# the outer one.
set -o pipefail
{ "$@" 2>&1 >&3 3>&- | cat >/dev/null; exit "${PIPESTATUS[0]}"; } 3>&1 | cat >/dev/null
