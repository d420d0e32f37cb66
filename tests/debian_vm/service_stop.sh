#!/bin/bash
# What the service's stop ends: a command a hook left running outside its
# process group (KillMode=mixed), and a pass still running, with a hook
# that ignores SIGTERM, within the stop timeout and leaving nothing behind.
# shellcheck source-path=SCRIPTDIR source=../../dev/units/debian-unit/guest/lib.sh
. "$QC_LIB"
service=redun-role-hooks.service
hooks=/etc/redun/role.d
log=/tmp/service-stop.log
cgroup=/sys/fs/cgroup/system.slice/$service

evidence_on_failure "$service" "$log"

hook() {
	install -o root -g root -m 0755 /dev/stdin "$hooks/$1" <<<"$2"
}

running() {
	pgrep -f "^$1\$" >/dev/null
}

# A watcher started as after a boot: no role kept, so its first pass runs.
fresh_start() {
	systemctl stop "$service"
	rm -f "$hooks"/* /run/redun-role/last-role
	hook 10-hook "$1"
	systemctl start "$service"
}

# The group's earlier scripts may have set the unit up already.
[ -x /usr/bin/redun-role ] || install_packages >/dev/null
[ -c /dev/redun ] || load_driver role=standby
flip standby

fresh_start "#!/bin/sh
echo \"\$1 \$2\" >>$log
setsid sleep 1000 </dev/null >/dev/null 2>&1 &
# Out of the hook's group before the hook ends, or the group's SIGTERM
# would reach it on its way out.
until ps -o sid= -p \$! | grep -qx \" *\$!\"; do sleep 0.1; done"
wait_for 20 "the hook's detached child runs" running 'sleep 1000'
systemctl stop "$service"
! running 'sleep 1000' || fail "the hook's detached child outlived the stop: $(pgrep -a sleep)"

: >"$log"
fresh_start "#!/bin/sh
trap '' TERM
echo \"\$1 \$2\" >>$log
sleep 1001"
wait_for 20 "the slow hook runs" has_line "$log" "standby start"
systemctl stop "$service"
result=$(systemctl show -p Result --value "$service")
[ "$result" = success ] || fail "the stop during a pass ended in \"$result\""
journal_priorities "$service" | grep -qxF "4 redun-role: 10-hook: killed by signal 9 (Killed)" ||
	fail "the watcher did not end the hook that ignores SIGTERM"
! running 'sleep 1001' || fail "the slow hook's sleep outlived the stop: $(pgrep -a sleep)"
[ ! -s "$cgroup/cgroup.procs" ] || fail "processes left in $cgroup: $(cat "$cgroup/cgroup.procs")"
