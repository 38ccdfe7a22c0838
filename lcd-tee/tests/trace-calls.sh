#!/usr/bin/env bash
# Reads an strace log of lcd-tee and checks the shape of its work after it
# opened /dev/lcd: each read of fd 0 asks for 1024 bytes; each piece read is
# written whole to fd 1, then whole to the LCD (when it opened), before the
# next read; no heap or mapping calls; the LCD closed at the end.
# Prints one line per piece: its size, then the results of its writes.
set -euo pipefail
log=$1

sed -E -n \
  -e 's/^openat\(AT_FDCWD, "\/dev\/lcd", ([^)]*)\) += (-?[0-9]+).*/open \1 \2/p' \
  -e 's/^(read|write)\(([0-9]+), .*, ([0-9]+)\) += (-?[0-9]+).*/\1 \2 \3 \4/p' \
  -e 's/^close\(([0-9]+)\) += (-?[0-9]+).*/close \1 \2/p' \
  -e 's/^(brk|mmap|mmap2|munmap|mremap|mprotect)\(.*/mem \1/p' \
  "$log" |
  awk '
    function bad(why) { print "FAIL: " why " (call " NR ": " $0 ")" > "/dev/stderr"; failed = 1; exit 1 }
    $1 == "open" {
      if (opened) bad("/dev/lcd opened twice")
      if ($2 != "O_WRONLY|O_NONBLOCK") bad("/dev/lcd opened with " $2)
      opened = 1; lcd = $3 + 0; next
    }
    !opened { next }  # start-up of the C library
    $1 == "close" {
      if ($2 == lcd && lcd > 0 && ended) { closed = 1; next }
      bad("unexpected close")
    }
    ended { bad("a call after the input ended") }
    $1 == "mem" { bad("memory call " $2 " while copying") }
    $1 == "read" {
      if ($2 != 0) bad("read from fd " $2)
      if (want != "") bad("read before the piece went out")
      if ($3 != 1024) bad("read asked for " $3 " bytes")
      if ($4 <= 0) { ended = 1; next }
      size = $4; want = "out"; line = size; next
    }
    $1 == "write" {
      if ($2 == 1 && want == "out") {
        if ($3 != size) bad("stdout got " $3 " of " size)
        line = line " " $4
        if (lcd > 0) { want = "lcd" } else { want = ""; print line }
        next
      }
      if ($2 == lcd && want == "lcd") {
        if ($3 != size) bad("the LCD got " $3 " of " size)
        print line " " $4; want = ""; next
      }
      bad("write out of turn")
    }
    END {
      if (failed) exit 1
      if (!opened) { print "FAIL: /dev/lcd never opened" > "/dev/stderr"; exit 1 }
      if (!ended) { print "FAIL: the input never ended" > "/dev/stderr"; exit 1 }
      if (lcd > 0 && !closed) { print "FAIL: the LCD was not closed" > "/dev/stderr"; exit 1 }
    }'
