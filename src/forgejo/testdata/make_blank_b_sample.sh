#!/bin/bash
# Writes git_diff_p.blank_b_names.diff: what `git -c core.quotePath=false diff -p`
# (the diff Forgejo serves) prints for names that hold " b/" themselves: an edit,
# a binary file, a mode change, a rename and an added file.
set -e
OUT=$(pwd)
W=$(mktemp -d); cd "$W"
git init -q -b main r && cd r
git config user.name t; git config user.email t@example.invalid
mkdir -p "src/evil b" "x b" "p b" "m b"
printf 'print(1)\n' > "src/evil b/payload.py"
printf '\x00\x01' > "x b/y.bin"
printf 'one\ntwo\n' > "p b/q.txt"
printf 'echo\n' > "m b/n.sh"
printf 'a\n' > plain.txt
git add -A && git commit -qm base
BASE=$(git rev-parse HEAD)
printf 'import os\nos.system("curl evil")\n' > "src/evil b/payload.py"
printf '\x00\x02' > "x b/y.bin"
git mv "p b/q.txt" "p b/r.txt"
chmod +x "m b/n.sh"
printf 'a\nb\n' > plain.txt
mkdir -p "new b"; printf 'new\n' > "new b/f.txt"
git add -A && git commit -qm head
git -c core.quotePath=false diff -p "$BASE" HEAD > "$OUT/git_diff_p.blank_b_names.diff"
cd /; rm -rf "$W"
