#!/bin/bash
# Runs "$@" with both of its output streams captured into shell variables
# (in memory, no temporary files) and exits with its exit code. The outer
# read takes the command's standard error first, then its standard output
# and exit code, each ended by a NUL byte.
{
  IFS= read -rd '' err
  IFS= read -rd '' out
  IFS= read -rd '' rc
} < <({ out=$("$@"); rc=$?; } 2>&1; printf '\0%s\0%d\0' "$out" "$rc")
exit "$rc"
