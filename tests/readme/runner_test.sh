#!/usr/bin/env bash
# run_blocks.sh catches what makes a guide lie when pasted: each case is a
# small guide with one fault, which must fail the run with the message
# naming it; a guide that uses every kind of block properly must pass.
# Usage: runner_test.sh RUN-BLOCKS  (needs Xvfb and xdotool)
set -u
runner=$1
fail=0
failed() { echo "FAIL: $*"; fail=1; }

# expect WANT < GUIDE: runs the guide (the only file of a source tree); WANT
# empty: it must pass, else it must fail with a line containing WANT.
expect() {
    local want=$1 dir out rc
    dir=$(mktemp -d)
    cat >"$dir/guide.md"
    out=$(README_BLOCK_TIMEOUT=60 "$runner" "$dir" guide.md 2>&1)
    rc=$?
    rm -rf "$dir"
    if [ -z "$want" ]; then
        [ $rc -eq 0 ] || failed "a sound guide failed: $out"
    elif [ $rc -eq 0 ] || ! grep -qF -- "$want" <<<"$out"; then
        failed "want a failure with '$want', got status $rc and: $out"
    fi
}

expect "" <<'EOF'
# A sound guide

```text
tool [--option N]     a synopsis, not run
```

```sh
x=1
[ "$x" = 1 ] && [ -z "${DISPLAY:-}" ]
```

<!-- readme-test: S=2 OUT=~/a -->
```sh
[ "${S:-64}" = 2 ] && [ "${OUT:-/tmp/a}" = "$HOME/a" ]
```

<!-- readme-test: display -->
```sh
xdotool getdisplaygeometry >/dev/null
```

<!-- readme-test: installed -->
```sh
case ":$PATH:" in *"/build:"*) ;; *) exit 1 ;; esac
```

<!-- readme-test: skip: it would format the disk -->
```sh
exit 1
```

```sh
apt-get install -y --no-install-recommends bash coreutils
out=$(mktemp -d) && echo made >"$out/f" && rm -r "$out"
```
EOF

expect "ended with status 1" <<'EOF'
```sh
false
echo "never here"
```
EOF

expect "ended with status 1" <<'EOF'
```sh
false | true
```
EOF

expect "ended with status 1" <<'EOF'
```sh
(false) && echo "never here"
```
EOF

expect "left processes running" <<'EOF'
```sh
sleep 300 &
```
EOF

expect "wrote into the source tree: ./shot.png" <<'EOF'
```sh
echo picture >shot.png
```
EOF

expect "leaves the shell in another folder" <<'EOF'
```sh
cd "$(mktemp -d)"
```
EOF

expect "a block says sudo" <<'EOF'
```sh
sudo true
```
EOF

expect '```bash: use ```sh' <<'EOF'
```bash
echo untested
```
EOF

expect "the marker sets W, which the block does not read" <<'EOF'
<!-- readme-test: W=8 -->
```sh
echo 600
```
EOF

expect "does not say on its first line what it needs" <<'EOF'
<!-- readme-test: ssh -->
```sh
ssh host1 true
```
EOF

expect "skip without a reason" <<'EOF'
<!-- readme-test: skip: -->
```sh
true
```
EOF

expect "no-such-package-here is not installed" <<'EOF'
```sh
apt-get install -y no-such-package-here
```
EOF

expect "is not just before a fence" <<'EOF'
<!-- readme-test: display -->

Text between the comment and the block.

```sh
true
```
EOF

expect "a fence that is never closed" <<'EOF'
```sh
true
EOF

expect "without showing the program's window" <<'EOF'
<!-- readme-test: window -->
```sh
true
```
EOF

expect "unknown word 'displya'" <<'EOF'
<!-- readme-test: displya -->
```sh
true
```
EOF

expect "has no \`\`\`sh block" <<'EOF'
Only text.
EOF

exit $fail
