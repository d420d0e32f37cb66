#!/bin/bash
# The restrictions of redun-role-hooks.service, as the package ships it:
# a hook of each kind an operator writes (restarting a service with
# systemctl, writing under /etc and /var, wall to a login session, an
# address on an interface, a sysctl) does its work when the enabled service
# runs it on a flip. Then the same with the stricter drop-in of the
# examples, which stops the kinds its comments name, and only those. Both
# are rated by systemd-analyze security on the running systemd no worse than
# the package test rates them offline.
# shellcheck source-path=SCRIPTDIR source=../../dev/units/debian-unit/guest/lib.sh
. "$QC_LIB"

service=redun-role-hooks.service
hooks=/etc/redun/role.d
state=/run/redun-role/last-role
tty_log=/tmp/login-terminal
login_pid=

# KIND HOOK-BODY CHECK (the hook's work, seen from outside; $round is the
# round's number in both) STRICT (works or refused under the drop-in).
# The hooks read $round from /run/qc-round and act only on a change.
# shellcheck disable=SC2016
kinds=(
	'restart' 'systemctl try-restart qc-probe.service'
	'[ "$(systemctl show -P InvocationID qc-probe.service)" != "$probe_id" ]' works
	'etc' 'echo "$round" >/etc/qc-hook'
	'[ "$(cat /etc/qc-hook 2>/dev/null)" = "$round" ]' refused
	'var' 'echo "$round" >/var/lib/qc-hook'
	'[ "$(cat /var/lib/qc-hook 2>/dev/null)" = "$round" ]' works
	'wall' 'wall "qc-wall-round-$round"'
	'grep -q "qc-wall-round-$round" "$tty_log"' works
	'address' 'ip link add "qc$round" type dummy && ip addr add "192.0.2.$round/32" dev "qc$round"'
	'ip -o addr show dev "qc$round" 2>/dev/null | grep -q "inet 192.0.2.$round/32"' refused
	'sysctl' 'sysctl -w vm.swappiness="$((20 + round))"'
	'[ "$(sysctl -n vm.swappiness)" = "$((20 + round))" ]' refused
)

evidence() {
	echo "--- systemctl status $service"
	systemctl status --no-pager "$service" || true
	echo "--- journal of $service (the hooks' log)"
	journal_of "$service" | tail -80
	echo "--- the login session's terminal"
	[ ! -f "$tty_log" ] || tr -d '\r' <"$tty_log" | tail -20
}
# shellcheck disable=SC2317 # run by the trap
on_exit() {
	status=$?
	[ "$status" = 0 ] || evidence
	[ -z "$login_pid" ] || kill "$login_pid" 2>/dev/null || true
}
trap on_exit EXIT

# The runtime package alone: the development package needs libc6-dev,
# which the unit lacks.
dpkg -i "$QC_IN"/debs/libquilcustom_*_amd64.deb
load_driver role=standby

# The service a hook restarts: its InvocationID changes at each start.
printf '[Service]\nExecStart=/bin/sleep infinity\n' >/etc/systemd/system/qc-probe.service
systemctl daemon-reload
systemctl start qc-probe.service

# A login session on a terminal, in utmp, for wall: login on script's pty,
# whose input never ends (a FIFO held open at both ends), and whose output,
# all the session's terminal shows, is drained through a pipe.
useradd -m -s /bin/bash op
mkfifo /tmp/login-input
exec 3<>/tmp/login-input
script -qfc 'login -f op' /dev/null <&3 2>&1 | dd bs=64k count=64 status=none of="$tty_log" &
exec 3<&-
wait_for 30 "login -f op shows in utmp" sh -c 'who | grep -q "^op "'
login_pid=$(who -u | awk '$1 == "op" { for (f = NF; f > 2; f--) if ($f ~ /^[0-9]+$/) { print $f; exit } }')

i=0
while [ "$i" -lt "${#kinds[@]}" ]; do
	# shellcheck disable=SC2016 # the hook's own variables
	printf '#!/bin/sh\n[ "$REDUN_REASON" = change ] || exit 0\nread -r round </run/qc-round\n%s\n' \
		"${kinds[i + 1]}" >"$hooks/$((i / 4 + 10))-${kinds[i]}"
	chmod 755 "$hooks/$((i / 4 + 10))-${kinds[i]}"
	i=$((i + 4))
done

systemctl enable --now "$service"
wait_for 30 "the first pass keeps standby in $state" grep -qx standby "$state"

# run_round NUMBER ROLE WHICH: flips the unit to ROLE and checks each kind
# that WHICH names ("works" or "refused" in the table; "all" for every one)
# did its work and every other kind did not.
run_round() {
	round=$1
	echo "$round" >/run/qc-round
	# shellcheck disable=SC2034 # read by the table's checks
	probe_id=$(systemctl show -P InvocationID qc-probe.service)
	flip "$2"
	wait_for 30 "the pass for $2 keeps it in $state" grep -qx "$2" "$state"
	i=0
	while [ "$i" -lt "${#kinds[@]}" ]; do
		kind=${kinds[i]}
		if [ "$3" = all ] || [ "$3" = "${kinds[i + 3]}" ]; then
			eval "${kinds[i + 2]}" || fail "round $round: the $kind hook did not do its work"
		else
			! eval "${kinds[i + 2]}" || fail "round $round: the $kind hook did its work, which was to be refused"
		fi
		i=$((i + 4))
	done
}

# security NAME MOST: the running systemd rates the service at MOST or safer.
security() {
	line=$(systemd-analyze security --no-pager "$service" | grep 'Overall exposure level')
	echo "$1: $line"
	level=$(printf '%s\n' "$line" | sed -n 's/.*: \([0-9][0-9]*\.[0-9]\) .*/\1/p')
	awk -v got="$level" -v most="$2" 'BEGIN { exit !(got != "" && got <= most) }' ||
		fail "$1: systemd-analyze security says '$line', the package test at most $2"
}

run_round 1 active all
security "as shipped" 7.7

mkdir -p /etc/systemd/system/$service.d
cp /usr/share/doc/libquilcustom/examples/redun-role-hooks-strict.conf \
	/etc/systemd/system/$service.d/strict.conf
systemctl daemon-reload
systemctl restart "$service"
security "with the stricter drop-in" 4.1
run_round 2 standby works
