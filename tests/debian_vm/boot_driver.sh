#!/bin/bash
# The hooks at boot, the service enabled: with the driver loaded early by
# /etc/modules-load.d, one pass for the role it reports; with the driver
# loaded once the unit is up, the watcher waits for the device and runs one
# pass for the role it then reports. Both with "start" as the previous
# role, since a boot leaves no role kept.
# shellcheck source-path=SCRIPTDIR source=../../dev/units/debian-unit/guest/lib.sh
. "$QC_LIB"
service=redun-role-hooks.service
log=/var/lib/boot-hooks.log

evidence_on_failure "$service" "$log"

# What the boot did, for the record: kept in the test's log.
record() {
	echo "--- $1"
	systemctl status dev-redun.device --no-pager 2>&1 | head -4
	systemctl show -p ExecMainStartTimestampMonotonic "$service"
	systemctl show -p ActiveEnterTimestampMonotonic systemd-modules-load.service
	journalctl -b -u "$service" -o short-monotonic --no-pager
}

case $QC_STAGE in
1)
	install_packages >/dev/null
	mkdir -p "/lib/modules/$(uname -r)/extra"
	cp "$QC_IN/redun.ko" "/lib/modules/$(uname -r)/extra/"
	depmod -a
	echo redun >/etc/modules-load.d/redun.conf
	echo "options redun role=standby" >/etc/modprobe.d/redun.conf
	install -o root -g root -m 0755 /dev/stdin /etc/redun/role.d/10-log <<-EOF
		#!/bin/sh
		echo "\$1 \$2 \$REDUN_REASON" >>$log
	EOF
	systemctl enable "$service" 2>/dev/null
	qc_reboot
	;;
2)
	wait_for 60 "a pass at boot" test -s "$log"
	role=$(redun-role || true)
	[ "$role" = standby ] || fail "the driver loaded at boot reports $role, not standby"
	# A second pass for the role would come before this change's.
	flip active
	wait_for 20 "a pass for the change after the boot" has_line "$log" "active standby change"
	[ "$(cat "$log")" = "standby start start
active standby change" ] || fail "not one pass at boot for the driver's role"
	[ "$(systemctl is-active dev-redun.device)" = active ] ||
		fail "the udev rule made no dev-redun.device"
	record "driver loaded at boot"

	rm /etc/modules-load.d/redun.conf
	echo "options redun role=active" >/etc/modprobe.d/redun.conf
	: >"$log"
	qc_reboot
	;;
3)
	[ ! -e /dev/redun ] || fail "the driver was loaded at boot"
	[ "$(systemctl is-active "$service")" = active ] || fail "$service is not running"
	[ ! -s "$log" ] || fail "a pass ran before the driver was loaded"
	record "before the driver is loaded"
	modprobe redun
	wait_for 10 "udev makes /dev/redun" test -c /dev/redun
	wait_for 70 "a pass once the driver is loaded" test -s "$log"
	flip standby
	wait_for 20 "a pass for the change after the late driver" has_line "$log" "standby active change"
	[ "$(cat "$log")" = "active start start
standby active change" ] || fail "not one pass for the late driver's role"
	[ "$(journal_priorities "$service" | grep -c '^5 redun-role: the device is missing: the first pass waits up to 60 s for it$')" = 1 ] ||
		fail "the watcher did not say once, at notice, that it waits for the device"
	[ "$(systemctl is-active dev-redun.device)" = active ] ||
		fail "no dev-redun.device once the driver is loaded"
	record "driver loaded late"
	;;
esac
