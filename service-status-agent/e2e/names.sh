#!/usr/bin/env bash
# Section and service names with shell metacharacters, leading dashes,
# format directives, tabs, carriage returns and bytes that are not ASCII (or
# not UTF-8) reach `service` exactly as listed, each as one argument, and
# come back byte for byte in the tables.
set -euo pipefail
agent=$(realpath "$1")
source "$(dirname "$0")/../../testkit/kit.sh"
kit_standins
kit_clock
kit_service '*' exit 0
B=.1.3.6.1.4.1.61492.4.2.1.2

# Section, then its services ("" for a section line alone).
sections=('net;rm' '-x' '--' '*' $'\xc3\xbcn\xc3\xafc\xc3\xb6d\xc3\xa9' $'tab\there' $'cr\r' '>' 'a' '%s%n')
services=('-rf / $(touch /tmp/pwned) `touch /tmp/pwned` |cat &&' '--help' '' '?[a] ~root {a,b}'
          $'\xff\xfe\x01bytes' $'\'quote" \\back' '' '<' ' two  spaces ' '%d%99999999s')
for i in "${!sections[@]}"; do
  if [ -n "${services[$i]}" ]; then printf '%s %s\n' "${sections[$i]}" "${services[$i]}"; else printf '%s\n' "${sections[$i]}"; fi
done >"$KIT_STANDIN/listing"

hex() { od -An -tx1 -v | tr -d ' \n'; echo; }
want_args=() requests="" want_answers=""
for i in "${!sections[@]}"; do
  s=$((i + 1)) sec=${sections[$i]} svc=${services[$i]}
  requests+="get"$'\n'"$B.1.1.2.$s"$'\n'"get"$'\n'"$B.1.1.3.$s"$'\n'
  want_answers+="$B.1.1.2.$s"$'\n'"string"$'\n'"$sec"$'\n'"$B.1.1.3.$s"$'\n'"integer"$'\n'"1"$'\n'
  want_args+=("$(printf '%s\0%s\0status\0' service "$sec" | hex)")
  if [ -n "$svc" ]; then
    requests+="get"$'\n'"$B.2.1.3.$s.1"$'\n'"get"$'\n'"$B.2.1.4.$s.1"$'\n'
    want_answers+="$B.2.1.3.$s.1"$'\n'"string"$'\n'"$svc"$'\n'"$B.2.1.4.$s.1"$'\n'"integer"$'\n'"1"$'\n'
    want_args+=("$(printf '%s\0%s\0status\0%s\0' service "$sec" "$svc" | hex)")
  fi
done

run_agent "names come back byte for byte" "$agent" 0 "$want_answers" "$requests"
got=$(for pid in $(kit_pids service); do hex <"$KIT_STANDIN/argv.$pid"; done | sort)
want=$(printf '%s\n' "${want_args[@]}" | sort)
if [ "$got" = "$want" ]; then pass "service got each name as one argument, exactly"; else
  fail "service arguments"; diff <(echo "$want") <(echo "$got") || true
fi
[ ! -e /tmp/pwned ] && pass "no name was run by a shell" || fail "a name was run by a shell"
finish
