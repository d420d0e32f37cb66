#!/bin/bash
# The package's maintainer scripts under a running systemd: an install
# neither enables nor starts redun-role-hooks.service; an upgrade (the built
# package, repacked with higher versions) leaves it enabled or disabled as
# it was, restarts it only where it runs, and keeps its state file across
# that restart; a removal is refused while /etc/ld.so.preload names the
# library, and touches nothing then; `dpkg -r` stops the service, and
# `dpkg -P` removes what enabling it made.
# shellcheck source-path=SCRIPTDIR source=../../dev/units/debian-unit/guest/lib.sh
. "$QC_LIB"

service=redun-role-hooks.service
wants=/etc/systemd/system/multi-user.target.wants/$service
helper_state=/var/lib/systemd/deb-systemd-helper-enabled
state=/run/redun-role/last-role
library=/usr/lib/x86_64-linux-gnu/libquilcustom.so
# The runtime package alone: the development package needs libc6-dev,
# which the unit lacks.
built=$(echo "$QC_IN"/debs/libquilcustom_*_amd64.deb)

evidence() {
	echo "--- systemctl status $service"
	systemctl status --no-pager "$service" || true
	echo "--- journal of $service"
	journal_of "$service" | tail -40
	echo "--- enabling links and deb-systemd-helper's state"
	ls -l "$wants" 2>&1 || true
	find "$helper_state" -name "*$service*" -exec sh -c 'echo "$1:"; cat "$1"' sh {} \; 2>&1 || true
	echo "--- dpkg"
	dpkg -l libquilcustom 2>&1 | tail -1 || true
}
# shellcheck disable=SC2317 # run by the trap
on_exit() {
	status=$?
	# Every process started would load the library while this is there.
	rm -f /etc/ld.so.preload
	[ "$status" = 0 ] || evidence
}
trap on_exit EXIT

# repack VERSION: the built package as VERSION, in /tmp.
repack() {
	rm -rf /tmp/repack
	dpkg-deb -R "$built" /tmp/repack
	sed -i "s/^Version: .*/Version: $1/" /tmp/repack/DEBIAN/control
	dpkg-deb -b /tmp/repack "/tmp/libquilcustom_$1_amd64.deb" >/dev/null
}

show() { systemctl show -P "$1" "$service"; }
status_of() { dpkg-query -W -f '${Status}' "$1"; }

dpkg -i "$built"
[ "$(systemctl is-enabled "$service" || true)" = disabled ] || fail "the install enabled $service"
[ "$(systemctl is-active "$service" || true)" = inactive ] || fail "the install started $service"
load_driver role=standby

# ENABLING RUNNING: how the operator left the service before each upgrade.
# The last leaves it enabled and running, for the removals below.
cases=(disable stop disable start enable stop enable start)
upgrades=0
while [ "$upgrades" -lt $((${#cases[@]} / 2)) ]; do
	enabling=${cases[upgrades * 2]} running=${cases[upgrades * 2 + 1]}
	upgrades=$((upgrades + 1))
	before="after systemctl $enabling and $running"
	systemctl "$enabling" "$service" 2>/dev/null
	systemctl "$running" "$service"
	expected_enabled=$(systemctl is-enabled "$service" || true)
	if [ "$running" = start ]; then
		wait_for 30 "the watcher keeps standby in $state" grep -qx standby "$state"
		pid=$(show MainPID) invocation=$(show InvocationID)
	fi
	version=0.1.0+$upgrades
	repack "$version"
	dpkg -i "/tmp/libquilcustom_${version}_amd64.deb" ||
		fail "the upgrade to $version, $before, failed"
	[ "$(systemctl is-enabled "$service" || true)" = "$expected_enabled" ] ||
		fail "$before: the upgrade to $version left it $(systemctl is-enabled "$service")"
	if [ "$running" = stop ]; then
		[ "$(systemctl is-active "$service" || true)" = inactive ] ||
			fail "$before: the upgrade to $version started it"
		continue
	fi
	[ "$(systemctl is-active "$service" || true)" = active ] ||
		fail "$before: not running after the upgrade to $version"
	[ "$(show InvocationID)" != "$invocation" ] ||
		fail "$before: the upgrade to $version did not restart it (InvocationID $invocation)"
	[ "$(show MainPID)" != "$pid" ] || fail "$before: the upgrade to $version kept MainPID $pid"
	grep -qx standby "$state" ||
		fail "$before: $state did not survive the restart: $(cat "$state" 2>&1)"
done
[ -L "$wants" ] || fail "enabled, yet no $wants"

# The removal refused: nothing removed, the service not stopped; an
# upgrade still goes on.
invocation=$(show InvocationID)
echo "$library" >/etc/ld.so.preload
if dpkg -r libquilcustom >/tmp/remove.out 2>&1; then
	fail "removed while /etc/ld.so.preload names the library: $(cat /tmp/remove.out)"
fi
cat /tmp/remove.out
grep -q "libquilcustom: not removed: /etc/ld.so.preload names the library:" /tmp/remove.out ||
	fail "the refusal does not say why"
grep -qx "  $library" /tmp/remove.out || fail "the refusal does not list the entry"
# dpkg keeps the wish to remove it (dpkg -l: "ri"), not the removal.
[ "$(status_of libquilcustom)" = "deinstall ok installed" ] ||
	fail "the refused removal left the package $(status_of libquilcustom)"
for file in "$library" /lib/systemd/system/$service; do
	[ -f "$file" ] || fail "the refused removal removed $file"
done
[ "$(show InvocationID)" = "$invocation" ] || fail "the refused removal restarted the service"
[ "$(systemctl is-active "$service")" = active ] || fail "the refused removal stopped the service"
repack 0.1.0+9
dpkg -i /tmp/libquilcustom_0.1.0+9_amd64.deb || fail "the upgrade was refused for /etc/ld.so.preload"
[ "$(status_of libquilcustom)" = "install ok installed" ] ||
	fail "after the upgrade the package is $(status_of libquilcustom)"
rm /etc/ld.so.preload

dpkg -r libquilcustom
[ "$(systemctl is-active "$service" || true)" = inactive ] || fail "dpkg -r left the service running"
[ "$(show LoadState)" = not-found ] || fail "systemd still knows the service after dpkg -r: $(show LoadState)"
[ -L "$wants" ] || fail "dpkg -r removed the enabling link, which is for the purge"

dpkg -P libquilcustom
[ ! -L "$wants" ] || fail "dpkg -P left $wants"
left=$(find "$helper_state" -name "*$service*")
[ -z "$left" ] || fail "dpkg -P left deb-systemd-helper's state: $left"
