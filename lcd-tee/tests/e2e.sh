#!/usr/bin/env bash
# End-to-end tests of the lcd-tee executable with a stand-in LCD at /dev/lcd,
# inside a private mount namespace.
# Usage: e2e.sh CASE BINARY [EMULATOR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../testkit/kit.sh"

case_name=$1
bin=$2
runner=("${@:3}")
work=$(mktemp -d)
kit_private_dev

fail() {
  echo "FAIL [$case_name]: $*" >&2
  exit 1
}

# Runs lcd-tee under strace; the trace lands in $work/trace.
traced() {
  strace -qq -o "$work/trace" -s 64 -e signal=none \
    -e trace=open,openat,read,write,close,%memory -- "$bin"
}

# Input of the given length holding bytes of every value, in order, over and over.
make_input() {
  local len=$1
  local esc
  printf -v esc '\\0%03o' {0..255}
  printf '%b' "$esc" >"$work/cycle"
  while [ "$(stat -c %s "$work/cycle")" -lt "$len" ]; do
    cat "$work/cycle" "$work/cycle" >"$work/cycle2" && mv "$work/cycle2" "$work/cycle"
  done
  head -c "$len" "$work/cycle" >"$work/input"
}

same() {  # same FILE WHAT
  cmp -s "$work/input" "$1" || fail "$2 differs from the input ($(stat -c %s "$1") of $(stat -c %s "$work/input") bytes)"
}

status_zero() {
  [ "$1" = 0 ] || fail "exit status $1"
}

pieces() {  # the piece sizes from the trace, one per line
  "$here/trace-calls.sh" "$work/trace" >"$work/pieces" || fail "trace: see above"
  cut -d' ' -f1 "$work/pieces"
}

# Sizes a regular file input of LEN bytes is read in.
expected_pieces() {
  local left=$1
  while [ "$left" -gt 0 ]; do
    if [ "$left" -gt 1024 ]; then echo 1024; else echo "$left"; fi
    left=$((left > 1024 ? left - 1024 : 0))
  done
}

case "$case_name" in
  empty)
    kit_lcd file
    rc=0; traced </dev/null >"$work/out" || rc=$?
    status_zero $rc
    [ -z "$(pieces)" ] || fail "pieces written: $(pieces)"
    [ ! -s "$work/out" ] || fail "stdout got bytes"
    [ ! -s /dev/lcd ] || fail "the LCD got bytes"
    ;;
  large)
    kit_lcd file
    make_input 200000
    rc=0; traced <"$work/input" >"$work/out" || rc=$?
    status_zero $rc
    same "$work/out" stdout
    same /dev/lcd "the LCD"
    [ "$(pieces)" = "$(expected_pieces 200000)" ] || fail "pieces were: $(pieces | sort | uniq -c)"
    ;;
  slow)
    # Each piece must come out of both outputs before the next goes in.
    kit_lcd fifo
    # The reader is there before lcd-tee opens the LCD (a read-write descriptor
    # lets the read-only open go on without a writer).
    exec 9<>/dev/lcd 5</dev/lcd 9>&-
    mkfifo "$work/in" "$work/out"
    traced <"$work/in" >"$work/out" 5<&- &
    pid=$!
    exec 3>"$work/in" 4<"$work/out"
    sent=("D" "ir" "ector up" $'\n' "3 real servers" $'\n')
    for piece in "${sent[@]}"; do
      printf '%s' "$piece" >&3
      IFS= read -r -N ${#piece} -t 10 -u 4 got || fail "stdout did not pass on '$piece' at once"
      [ "$got" = "$piece" ] || fail "stdout gave '$got' for '$piece'"
      IFS= read -r -N ${#piece} -t 10 -u 5 got || fail "the LCD did not get '$piece' at once"
      [ "$got" = "$piece" ] || fail "the LCD got '$got' for '$piece'"
    done
    exec 3>&-
    rc=0; wait $pid || rc=$?
    status_zero $rc
    [ -z "$(cat <&4)$(cat <&5)" ] || fail "bytes left over after the input ended"
    want=$(for piece in "${sent[@]}"; do echo ${#piece}; done)
    [ "$(pieces)" = "$want" ] || fail "pieces were $(pieces | tr '\n' ' ')"
    ;;
  no-lcd)
    make_input 5000
    rc=0; traced <"$work/input" >"$work/out" 2>"$work/err" || rc=$?
    status_zero $rc
    same "$work/out" stdout
    [ ! -s "$work/err" ] || fail "wrote to stderr: $(cat "$work/err")"
    [ ! -e /dev/lcd ] || fail "/dev/lcd was created"
    grep -Eq '^openat\(AT_FDCWD, "/dev/lcd", O_WRONLY\|O_NONBLOCK\) += -1 ENOENT' "$work/trace" || fail "no failed open"
    [ "$(pieces)" = "$(expected_pieces 5000)" ] || fail "pieces were $(pieces | tr '\n' ' ')"
    ;;
  all-bytes)
    # Through a pipe, as in a pipeline.
    kit_lcd file
    make_input 2560
    rc=0; cat "$work/input" | "$bin" >"$work/out" || rc=$?
    status_zero $rc
    same "$work/out" stdout
    same /dev/lcd "the LCD"
    ;;
  lcd-full)
    kit_lcd file
    mount --bind /dev/full /dev/lcd
    make_input 100000
    rc=0; traced <"$work/input" >"$work/out" || rc=$?
    status_zero $rc
    same "$work/out" stdout
    pieces >/dev/null
    [ "$(wc -l <"$work/pieces")" = 98 ] || fail "$(wc -l <"$work/pieces") pieces"
    awk '$3 != -1 { exit 1 }' "$work/pieces" || fail "an LCD write succeeded"
    grep -q 'ENOSPC' "$work/trace" || fail "the LCD writes did not fail as expected"
    ;;
  stdout-full)
    kit_lcd file
    make_input 100000
    rc=0; "$bin" <"$work/input" >/dev/full || rc=$?
    status_zero $rc
    same /dev/lcd "the LCD"
    ;;
  stdout-closed)
    # open() then hands descriptor 1 to the LCD, which must still get each byte once.
    kit_lcd file
    make_input 5000
    rc=0; "$bin" <"$work/input" >&- || rc=$?
    status_zero $rc
    same /dev/lcd "the LCD"
    ;;
  read-error)
    kit_lcd file
    rc=0; "$bin" </ >"$work/out" || rc=$?  # reading a directory fails
    status_zero $rc
    if [ -s "$work/out" ] || [ -s /dev/lcd ]; then fail "bytes were written"; fi
    ;;
  lcd-fifo-no-reader)
    # Nobody reads the FIFO: no LCD, and no wait for a reader.
    kit_lcd fifo
    make_input 5000
    rc=0; timeout 10 "$bin" <"$work/input" >"$work/out" || rc=$?
    status_zero $rc
    same "$work/out" stdout
    ;;
  lcd-reader-leaves)
    # The LCD's reader leaves after the first line; stdout still gets every line.
    kit_lcd fifo
    exec 5<>/dev/lcd  # a reader that, as a writer too, never sees the end early
    mkfifo "$work/in"
    timeout 20 "$bin" <"$work/in" >"$work/out" 5<&- &
    pid=$!
    exec 3>"$work/in"
    printf 'line 1\n' >&3
    IFS= read -r -t 10 -u 5 got || fail "the LCD did not get line 1"
    [ "$got" = "line 1" ] || fail "the LCD got '$got'"
    exec 5<&-
    printf 'line %s\n' 2 3 4 5 >&3
    exec 3>&-
    rc=0; wait $pid || rc=$?
    status_zero $rc
    printf 'line %s\n' 1 2 3 4 5 >"$work/input"
    same "$work/out" stdout
    ;;
  stdout-reader-leaves)
    # stdout's reader takes one line and leaves; the LCD still gets every byte.
    kit_lcd file
    make_input 200000
    rc=0; "$bin" <"$work/input" > >(head -n 1 >/dev/null) || rc=$?
    status_zero $rc
    same /dev/lcd "the LCD"
    ;;
  smoke)
    # The target's static executable under the emulator.
    kit_lcd file
    make_input 3000
    rc=0; "${runner[@]}" "$bin" <"$work/input" >"$work/out" || rc=$?
    status_zero $rc
    same "$work/out" stdout
    same /dev/lcd "the LCD"
    ;;
  *)
    fail "no such case"
    ;;
esac
echo "ok: $case_name"
