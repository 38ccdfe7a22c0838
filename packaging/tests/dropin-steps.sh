# shellcheck shell=bash
# The instructions in the comment of the appliance's snmpd drop-in, as the
# tests follow them (sourced).

# dropin_step FILE N: the lines of step N ("# N. ..."), without "#   ".
dropin_step() {
  awk -v n="$2" '/^# [0-9]\. / { step = $2 + 0 } /^# SNMPv2c instead/ { step = 0 }
    step == n && /^#   [^ ]/ { print substr($0, 5) }' "$1"
}

# dropin_v2c FILE: the SNMPv2c alternative's line.
dropin_v2c() { sed -n '/^# SNMPv2c instead/,$ s/^#   \(rocommunity .*\)/\1/p' "$1"; }
