#!/usr/bin/env bash
# Values longer than snmpd's answer buffer, through Debian's snmpd: each is
# served cut to 255 bytes, whole characters of a UTF-8 value kept, and the
# entries after a long one still answer (an uncut 5000-byte line came back cut
# at snmpd's buffer and its rest answered the next request).
set -euo pipefail
. "$(dirname "$0")/../../testkit/kit.sh"
agent=$(realpath "$1")
V=.1.3.6.1.4.1.61492.4.2.1.1

a254=$(printf '%254s' '' | tr ' ' a)
x5000=$(printf '%5000s' '' | tr ' ' x)
# Entry 4: 254 bytes, then an é on bytes 255 and 256.
kit_version "Product: LB-2\nLong: $x5000\nFirmware: 2.4.1\nName: ${a254}\\xc3\\xa9tail\nLast: end\n"
snmpd_start "$V" "$agent" || { fail "snmpd did not start"; finish; }

# hex TEXT: the bytes of TEXT as snmpget -Ox prints them.
hex() { printf '%s' "$1" | od -An -v -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//' | tr a-f A-F; }

want_walk="$V.1 = STRING: \"LB-2\"
$V.2 = STRING: \"${x5000:0:255}\"
$V.3 = STRING: \"2.4.1\"
$V.4 = STRING: \"$a254\"
$V.5 = STRING: \"end\""
for tool in snmpwalk snmpbulkwalk; do
  got=$(snmp $tool "$SNMPD_PEER" "$V" 2>&1) || true
  if [ "$got" = "$want_walk" ]; then pass "$tool reaches every entry"; else
    fail "$tool gave:"; printf '%s\n' "$got" | cut -c1-120
  fi
done

# One get at a time: the request after the long value's still gets its own.
for n in 2 3; do
  got=$(snmp snmpget "$SNMPD_PEER" "$V.$n" 2>&1) || true
  want=$(printf '%s\n' "$want_walk" | sed -n "${n}p")
  if [ "$got" = "$want" ]; then pass "snmpget of entry $n"; else fail "snmpget of entry $n gave: ${got:0:120}"; fi
done

# The UTF-8 value, byte for byte: cut before the é, not inside it.
got=$(snmp snmpget -Ox "$SNMPD_PEER" "$V.4" 2>&1) || true
got=$(printf '%s' "$got" | tr -s ' \n' ' ' | sed 's/ $//')
if [ "$got" = "$V.4 = Hex-STRING: $(hex "$a254")" ]; then pass "a UTF-8 value is cut at a character boundary"; else
  fail "snmpget -Ox of entry 4 gave: ${got:0:80} ... ${got: -40}"
fi
finish
