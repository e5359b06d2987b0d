#!/usr/bin/env bash
# Checks that no sentence of README.md has more than 40 words: README is read
# by operators, and its sentences are kept short. Code blocks and comments
# are left out; a code span counts as one word; each table cell and list
# item is read on its own.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
limit=${1:-40}
awk -v limit="$limit" '
function flush(   text, n, i, parts, words) {
  text = para; para = ""
  if (text == "") return
  gsub(/`[^`]*`/, "X", text)
  # A sentence ends at . ? or ! followed by a blank or the end.
  gsub(/[.?!]+( |$)/, "\n", text)
  n = split(text, parts, "\n")
  for (i = 1; i <= n; i++) {
    words = split(parts[i], _w, /[ \t]+/)
    if (parts[i] ~ /^[ \t]/) words--
    if (words > limit) {
      printf "README.md:%d: a sentence of %d words (at most %d): %s\n", start, words, limit, parts[i]
      bad = 1
    }
  }
}
function add(line) {
  if (para == "") start = NR
  sub(/^[ \t]+/, "", line)
  para = para == "" ? line : para " " line
}
{
  line = $0
  if (incomment) {
    if (line ~ /-->/) { sub(/.*-->/, "", line); incomment = 0 } else next
  }
  while (line ~ /<!--/) {
    if (line ~ /<!--.*-->/) sub(/<!--[^>]*-->/, "", line)
    else { sub(/<!--.*/, "", line); incomment = 1; break }
  }
  if (line ~ /^    / || line ~ /^```/) { flush(); next }
  if (line ~ /^[ \t]*$/ || line ~ /^#/) { flush(); next }
  if (line ~ /^\|/) {
    flush()
    n = split(line, cells, "|")
    for (c = 2; c < n; c++) { if (cells[c] !~ /^[-: ]*$/) { add(cells[c]); flush() } }
    next
  }
  if (line ~ /^[ \t]*([-*]|[0-9]+\.) /) { flush(); sub(/^[ \t]*([-*]|[0-9]+\.) /, "", line) }
  add(line)
}
END { flush(); if (bad) exit 1; print "README check passed: no sentence over " limit " words" }
' README.md
