#!/bin/bash
# The whole unit with the library in /etc/ld.so.preload, as docs/deploy.md
# turns it on, and the driver loaded at boot on a standby unit: the unit
# boots and re-executes PID 1 with the library in every process, the
# programs that ask get the mark, and systemd's own view of the name
# (hostnamectl, the journal's host field) stays the unmarked one.
# shellcheck source-path=SCRIPTDIR source=../../dev/units/debian-unit/guest/lib.sh
. "$QC_LIB"

lib=/usr/lib/x86_64-linux-gnu/libquilcustom.so

if [ "$QC_STAGE" = 1 ]; then
	install_packages
	dpkg -L libquilcustom | grep -qx "$lib" ||
		fail "the package does not ship $lib: $(dpkg -L libquilcustom | grep '\.so')"
	extra=/lib/modules/$(uname -r)/extra
	mkdir -p "$extra"
	cp "$QC_IN/redun.ko" "$extra/"
	depmod -a
	echo redun >/etc/modules-load.d/redun.conf
	echo 'options redun role=standby' >/etc/modprobe.d/redun.conf
	echo "$lib" >>/etc/ld.so.preload
	qc_reboot
fi

# What the boot left behind that concerns the library: the dynamic linker's
# line for a library it cannot preload, the library's diagnostic line for a
# failed query, any line naming it (a service with PrivateDevices= has no
# /dev/redun, and would say so here if it asked for the name).
library_lines() {
	journalctl -b --no-pager -o short-monotonic |
		grep -E 'ld\.so: |ld\.so\.preload|libquilcustom|redun_get_status' || true
}

# Whole boot: nothing failed. No failed unit is expected on this unit, so
# "degraded" is never explained here: each failed unit is shown with its log.
state=$(timeout 300 systemctl is-system-running --wait) || true
if [ "$state" != running ]; then
	echo "failed units:"
	systemctl --failed --no-legend --plain --no-pager
	for u in $(systemctl --failed --no-legend --plain | awk '{print $1}'); do
		echo "--- $u:"
		journal_of "$u" | tail -20
	done
	echo "lines about the library:"
	library_lines
	fail "the unit boots to '$state', not 'running', with $lib preloaded"
fi
grep -q libquilcustom /proc/1/maps ||
	fail "PID 1 did not load the library: ld.so.preload is '$(cat /etc/ld.so.preload)'"

# The driver came up at boot as standby, and every program that asks gets
# the mark; the kernel's name is left alone.
name=$(hostname)
[ "$name" = "unit-a(standby)" ] ||
	fail "hostname prints '$name' on a standby unit (redun-role: $(redun-role 2>&1);" \
		"lsmod: $(lsmod | grep redun); modules-load: $(journal_of systemd-modules-load.service | tail -3))"
[ "$(uname -n)" = unit-a ] || fail "the kernel's name became '$(uname -n)'"

# Re-executing PID 1 loads the library afresh; systemd still answers, and
# a service it starts after that gets the mark.
check "systemctl daemon-reexec" systemctl daemon-reexec
wait_for 60 "PID 1 answers after daemon-reexec" systemctl is-system-running -q
grep -q libquilcustom /proc/1/maps || fail "PID 1 lost the library at daemon-reexec"
name=$(timeout 60 systemd-run --wait --pipe --quiet hostname 2>&1) || true
[ "$name" = "unit-a(standby)" ] ||
	fail "a service started after daemon-reexec gets '$name'"

# hostnamectl reads /etc/hostname for the static name and the kernel for
# the transient one: both unmarked, and equal, so no "Transient hostname"
# line.
status=$(timeout 60 hostnamectl 2>&1) || fail "hostnamectl: $status"
static=$(timeout 60 hostnamectl --static 2>&1) || true
transient=$(timeout 60 hostnamectl --transient 2>&1) || true
if ! { [ "$static" = unit-a ] && [ "$transient" = unit-a ] &&
	grep -qx ' *Static hostname: unit-a' <<<"$status" &&
	! grep -q 'Transient hostname' <<<"$status"; }; then
	fail "hostnamectl: static '$static', transient '$transient'; it shows:"$'\n'"$status"
fi

# journald takes _HOSTNAME from the kernel. logger's default format on the
# local socket carries no host name, so the identifier is the tag alone;
# --rfc3164 writes the name it gets into the text, which journald keeps
# as the message, marked, with no identifier of its own.
logger -t qc-unit-wide "plain line"
logger --rfc3164 "rfc3164 line"
field() { grep -o "\"$1\":\"[^\"]*\"" || true; }
entry_of() {
	journalctl -b --no-pager -o json -g "$1" \
		--output-fields=_HOSTNAME,SYSLOG_IDENTIFIER,MESSAGE
}
wait_for 30 "journald has logger's lines" sh -c \
	'journalctl -b -q -g "plain line|rfc3164 line" -o cat | grep -c line | grep -qx 2'
plain=$(entry_of "plain line")
rfc=$(entry_of "rfc3164 line")
if ! { [ "$(field _HOSTNAME <<<"$plain")" = '"_HOSTNAME":"unit-a"' ] &&
	[ "$(field SYSLOG_IDENTIFIER <<<"$plain")" = '"SYSLOG_IDENTIFIER":"qc-unit-wide"' ]; }; then
	fail "logger's plain line in the journal: $plain"
fi
if ! { [ "$(field _HOSTNAME <<<"$rfc")" = '"_HOSTNAME":"unit-a"' ] &&
	[ "$(field MESSAGE <<<"$rfc")" = '"MESSAGE":"unit-a(standby) root: rfc3164 line"' ] &&
	[ -z "$(field SYSLOG_IDENTIFIER <<<"$rfc")" ]; }; then
	fail "logger --rfc3164's line in the journal: $rfc"
fi

# After a failover, the next program that asks gets the bare name.
flip active
name=$(hostname)
[ "$name" = unit-a ] || fail "hostname prints '$name' once the unit is active"

# Last, so that it covers what the checks above started too.
odd=$(library_lines)
[ -z "$odd" ] || fail "this boot's journal has lines about the library:"$'\n'"$odd"
