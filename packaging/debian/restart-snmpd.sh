# Restarts a running snmpd through the init system in charge, so that it reads
# its drop-ins again; says so when that cannot be done. Without snmpd there is
# nothing to do.
restart_snmpd() {
	command -v snmpd >/dev/null || return 0
	snmpd_before=$(running_snmpd)
	if [ -d /run/systemd/system ]; then
		deb-systemd-invoke try-restart snmpd.service || snmpd_before=failed
	elif [ -x /etc/init.d/snmpd ]; then
		invoke-rc.d snmpd try-restart || snmpd_before=failed
	else
		snmpd_before=failed
	fi
	# A restart that was not done (one that policy-rc.d denies, for one)
	# also exits 0: a running snmpd must run under another pid after it.
	if [ "$snmpd_before" != failed ]; then
		[ -z "$snmpd_before" ] && return 0
		snmpd_after=$(running_snmpd)
		[ -n "$snmpd_after" ] && [ "$snmpd_after" != "$snmpd_before" ] && return 0
	fi
	echo "@DEB_PACKAGE@: could not restart snmpd; restart it $1" >&2
}

# The pid of the running snmpd, from the pid file Debian's unit and init
# script give it; nothing when it does not run.
running_snmpd() {
	pid=$(cat /run/snmpd.pid 2>/dev/null) && kill -0 "$pid" 2>/dev/null && echo "$pid"
	return 0
}
