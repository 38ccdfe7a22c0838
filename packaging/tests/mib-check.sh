#!/usr/bin/env bash
# The MIB module: smilint at level 4 says nothing, and Net-SNMP resolves
# every object to the OID that the agents serve, and back.
set -euo pipefail
mib=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
base_mibs=$here/base-mibs
module=APPLIANCE-STATUS-MIB
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

lint=$(SMIPATH=$base_mibs smilint -l 4 "$mib" 2>&1) || fail "smilint exit status $?"
[ -z "$lint" ] || fail "smilint: $lint"

# snmptranslate with only the module's folder and the base stand-ins; its
# messages become part of the result, so that they fail the comparison.
SNMP_PERSISTENT_DIR=$(mktemp -d)
export SNMP_PERSISTENT_DIR
trap 'rm -rf "$SNMP_PERSISTENT_DIR"' EXIT
mkdir "$SNMP_PERSISTENT_DIR/cert_indexes"
translate() {
  local out err
  err=$(mktemp)
  out=$(snmptranslate -m "$module" -M "$(dirname "$mib"):$base_mibs" "$@" 2>"$err") || true
  [ -s "$err" ] && out="$out (stderr: $(cat "$err"))"
  rm -f "$err"
  printf '%s' "$out"
}

B=.1.3.6.1.4.1.61492.4.2.1
# name, OID: every definition of the module.
while read -r name oid; do
  got=$(translate -On "$module::$name")
  [ "$got" = "$oid" ] || fail "$name resolves to '$got', not $oid"
done <<EOT
applianceEnterprise          .1.3.6.1.4.1.61492
applianceManagement          .1.3.6.1.4.1.61492.4
applianceSubAgents           .1.3.6.1.4.1.61492.4.2
applianceStatusMIB           $B
applianceVersionValue        $B.1
applianceServices            $B.2
applianceSectionTable        $B.2.1
applianceSectionEntry        $B.2.1.1
applianceSectionIndex        $B.2.1.1.1
applianceSectionName         $B.2.1.1.2
applianceSectionStatus       $B.2.1.1.3
applianceServiceTable        $B.2.2
applianceServiceEntry        $B.2.2.1
applianceServiceSectionIndex $B.2.2.1.1
applianceServiceIndex        $B.2.2.1.2
applianceServiceName         $B.2.2.1.3
applianceServiceStatus       $B.2.2.1.4
applianceStatusConformance   $B.3
applianceStatusCompliances   $B.3.1
applianceStatusGroups        $B.3.2
applianceStatusCompliance    $B.3.1.1
applianceVersionGroup        $B.3.2.1
applianceServicesGroup       $B.3.2.2
EOT

# Every name the module defines is in the table above.
defined=$(grep -E -o '^[a-z][A-Za-z0-9]*[[:space:]]+(OBJECT-TYPE|OBJECT-IDENTITY|MODULE-IDENTITY|OBJECT IDENTIFIER|MODULE-COMPLIANCE|OBJECT-GROUP)' "$mib" | awk '{print $1}' | sort)
listed=$(sed -n '/^applianceEnterprise /,/^applianceServicesGroup /p' "$0" | awk '{print $1}' | sort)
[ "$defined" = "$listed" ] || fail "defined names differ from the checked ones: $(diff <(echo "$defined") <(echo "$listed") | tr '\n' ' ')"

# OIDs exactly as the agents answer them come back as names with instances.
while read -r oid name; do
  got=$(translate "$oid")
  [ "$got" = "$module::$name" ] || fail "$oid translates to '$got', not $module::$name"
done <<EOT
$B.1.1          applianceVersionValue.1
$B.1.12         applianceVersionValue.12
$B.2.1.1.2.2    applianceSectionName.2
$B.2.1.1.3.1    applianceSectionStatus.1
$B.2.2.1.1.2.3  applianceServiceSectionIndex.2.3
$B.2.2.1.4.1.2  applianceServiceStatus.1.2
EOT

# The status values with their meaning.
for object in applianceSectionStatus applianceServiceStatus; do
  syntax=$(translate -Td "$module::$object" | grep SYNTAX)
  case $syntax in
    *"notStarted(-1), stopped(0), running(1), other(2)"*) ;;
    *) fail "$object: $syntax" ;;
  esac
done

[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
echo "ok: smilint -l 4 quiet; every object resolves"
