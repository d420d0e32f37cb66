#!/bin/bash
# A watcher killed with SIGKILL is restarted (Restart=on-failure), keeps
# the role its last pass handled (/run/redun-role/last-role) and runs no
# pass for it again: only the next change runs the hooks.
# shellcheck source-path=SCRIPTDIR source=../../dev/units/debian-unit/guest/lib.sh
. "$QC_LIB"
service=redun-role-hooks.service
hooks=/etc/redun/role.d
log=/tmp/service-restart.log
kept=/run/redun-role/last-role
answered=/sys/module/redun/parameters/requests

evidence_on_failure "$service" "$log" "$kept"

asked() {
	[ "$(cat "$answered")" -ge "$1" ]
}

property() {
	systemctl show -p "$1" --value "$service"
}

restarted() {
	[ "$(property ActiveState)" = active ] && [ "$(property MainPID)" != 0 ] &&
		[ "$(property MainPID)" != "$1" ]
}

# The group's earlier scripts may have set the unit up already.
[ -x /usr/bin/redun-role ] || install_packages >/dev/null
[ -c /dev/redun ] || load_driver role=standby

systemctl stop "$service"
rm -f "$hooks"/* "$kept"
install -o root -g root -m 0755 /dev/stdin "$hooks/10-log" <<EOF_HOOK
#!/bin/sh
echo "\$1 \$2" >>$log
EOF_HOOK
flip active
systemctl start "$service"
wait_for 20 "the first pass" has_line "$log" "active start"

pid=$(property MainPID)
restarts=$(property NRestarts)
systemctl kill -s KILL "$service"
wait_for 20 "a watcher restarted after SIGKILL" restarted "$pid"
[ "$(property NRestarts)" = $((restarts + 1)) ] || fail "NRestarts is $(property NRestarts)"
[ "$(cat "$kept" 2>/dev/null)" = active ] || fail "the kept role is gone after the restart"

# Once the restarted watcher has its first answer it would have started
# any pass for the role; three answers are past that.
echo 0 >"$answered"
wait_for 10 "the restarted watcher asks the device" asked 3
flip standby
wait_for 20 "a pass for the change after the restart" has_line "$log" "standby active"
[ "$(cat "$log")" = "active start
standby active" ] || fail "the restarted watcher ran a pass for the role it kept"
