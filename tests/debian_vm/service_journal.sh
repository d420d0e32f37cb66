#!/bin/bash
# The hooks' service as an operator deploys it: the package starts nothing,
# `systemctl enable --now` runs the hooks on each flip of the driver, the
# journal holds the watcher's lines at their priorities, and a reload runs
# the pass again.
# shellcheck source-path=SCRIPTDIR source=../../dev/units/debian-unit/guest/lib.sh
. "$QC_LIB"
service=redun-role-hooks.service
hooks=/etc/redun/role.d
log=/tmp/service-journal.log

evidence_on_failure "$service" "$log"

# A hook in the operator's style: root's, 0755, a run-parts name.
hook() {
	install -o root -g root -m "${3:-0755}" /dev/stdin "$hooks/$1" <<<"$2"
}

install_packages >/dev/null
enabled=$(systemctl is-enabled "$service" || true)
active=$(systemctl is-active "$service" || true)
[ "$enabled/$active" = disabled/inactive ] ||
	fail "after dpkg -i the service is $enabled/$active, not disabled/inactive"

load_driver role=standby
hook 10-log "#!/bin/sh
echo \"\$1 \$2 \$REDUN_REASON\" >>$log
echo \"saw \$1 after \$2\""
hook 20-fail '#!/bin/sh
exit 3'
# Group-writable: refused, and named in the log at priority err.
hook 30-loose '#!/bin/sh
echo ran >>/tmp/loose-ran' 0775

systemctl enable --now "$service" 2>/dev/null
[ "$(systemctl is-enabled "$service")" = enabled ] || fail "enable --now did not enable $service"

wait_for 20 "a pass for the first role" has_line "$log" "standby start start"
flip active
wait_for 20 "a pass for the flip to active" has_line "$log" "active standby change"
flip standby
wait_for 20 "a pass for the flip back" has_line "$log" "standby active change"
systemctl reload "$service"
wait_for 20 "a pass again on reload" has_line "$log" "standby active reload"

expected="standby start start
active standby change
standby active change
standby active reload"
[ "$(cat "$log")" = "$expected" ] || fail "the hooks ran other than once a flip and once on reload"
[ ! -e /tmp/loose-ran ] || fail "the group-writable hook ran"

# What the watcher logs, at the priority it gives each line. Its 20-fail
# line ends the reload's pass, so the journal has all of them by now.
journal=$(journal_priorities "$service")
for line in "5 redun-role: role active, was standby" \
	"5 redun-role: role standby, was active" \
	"6 10-log: saw active after standby" \
	"6 redun-role: 10-log: exit status 0" \
	"4 redun-role: 20-fail: exit status 3" \
	"6 redun-role: running the hooks in $hooks for standby (previous active, again on reload)"; do
	grep -qxF "$line" <<<"$journal" || fail "no journal line \"$line\""
done
grep -qE "^3 redun-role: 30-loose: not run: " <<<"$journal" ||
	fail "the refused hook is not named at priority err"
! grep -E '^[0-9] <[0-9]>' <<<"$journal" || fail "the priority prefix is in the journal's text"
