# Restarts a running snmpd through the init system in charge, so that it reads
# its drop-ins again; says so when that cannot be done. Without snmpd there is
# nothing to do.
restart_snmpd() {
	command -v snmpd >/dev/null || return 0
	if [ -d /run/systemd/system ]; then
		deb-systemd-invoke try-restart snmpd.service && return 0
	elif [ -x /etc/init.d/snmpd ]; then
		invoke-rc.d snmpd try-restart && return 0
	fi
	echo "@DEB_PACKAGE@: could not restart snmpd; restart it $1" >&2
}
