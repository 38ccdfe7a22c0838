# Sourced at the top of a script: runs the rest of that script inside a
# private mount namespace that holds stand-ins for the appliance, so that the
# real binaries meet the real fixed paths without touching this machine:
#   /etc/init.d/functions  the section lister, printing /tmp/appliance/listing
#   service (first in PATH) exits as /tmp/appliance/status says
#   /tmp                   a private tmpfs (so /tmp/snmpstat.dbg is ours)
# Works as root (unshare --mount) and as a user (unshare -r -m).

if [ -z "${APPLIANCE_NS:-}" ]; then
  export APPLIANCE_NS=1
  if [ "$(id -u)" = 0 ]; then
    exec unshare --mount --propagation private -- bash "$0" "$@"
  else
    exec unshare -r -m -- bash "$0" "$@"
  fi
fi

APPLIANCE_E2E=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
APPLIANCE=/tmp/appliance

. "$APPLIANCE_E2E/../../scripts/private-tmp.sh"

_appliance_setup() {
  # Its scripts, its arguments and the working directory stay visible.
  private_tmp "$APPLIANCE_E2E" "$(cd "$(dirname "$0")" && pwd)" "$PWD" "$@"

  [ -d /etc/init.d ] || { echo "appliance.sh: /etc/init.d is missing" >&2; exit 1; }
  mount -t tmpfs appliance-initd /etc/init.d
  install -m 755 "$APPLIANCE_E2E/standin-functions" /etc/init.d/functions
  mkdir -p "$APPLIANCE/bin"
  install -m 755 "$APPLIANCE_E2E/standin-service" "$APPLIANCE/bin/service"
  export PATH="$APPLIANCE/bin:$PATH"

  # /usr/share with a writable layer on top, for /usr/share/factory/version.
  mkdir -p "$APPLIANCE/share-upper/factory" "$APPLIANCE/share-work"
  mount -t overlay appliance-share \
    -o "lowerdir=/usr/share,upperdir=$APPLIANCE/share-upper,workdir=$APPLIANCE/share-work" /usr/share
}
_appliance_setup "$@"

# appliance_listing TEXT: what the section lister prints (printf %b).
appliance_listing() { printf '%b' "$1" > "$APPLIANCE/listing"; }

# appliance_version TEXT: the factory version file's content (printf %b).
appliance_version() { printf '%b' "$1" > /usr/share/factory/version; }

# appliance_status KEY CODE: `service` run for KEY ("section" or
# "section/service") exits with CODE; "hang" makes it sleep for an hour.
appliance_status() { printf '%s %s\n' "$2" "$1" >> "$APPLIANCE/status"; }

# The worked example: section 1 net with dns and ntp, section 2 web without
# services; statuses net 1 (running), web 0, dns 2, ntp 1.
appliance_example() {
  : > "$APPLIANCE/status"
  appliance_listing 'net dns\nnet ntp\nweb\n'
  appliance_status net 0
  appliance_status web 1
  appliance_status net/dns 3
  appliance_status net/ntp 0
}
