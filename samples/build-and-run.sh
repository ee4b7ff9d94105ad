#!/bin/sh
# Assembles four programs of samples/ with nasm into a scratch drive C: and runs them under
# x86run: a parent that EXECs a child with an environment of its own, a chain of EXECs three
# deep, and a parent that redirects the child's standard output into a file, as a shell does.
#   sh samples/build-and-run.sh [BUILD_DIR]     (run from the top of the tree)
build="${1:-build}"
drive="$(mktemp -d)"
for p in parent child nest redirect; do
  nasm -f bin -o "$drive/$p.com" "samples/$p.asm" || exit 1
done
cd "$drive" && ls
run="$OLDPWD/$build/bin/x86run"
"$run" parent.com CHILD.COM one two
"$run" nest.com 2; echo "nest.com returned $?"
"$run" redirect.com | tail -2
echo "out.txt: $(head -1 out.txt)"
rm -rf "$drive"
