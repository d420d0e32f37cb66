#!/bin/sh
# Installs and removes the runtime package with dpkg on a simulated unit
# whose /etc/ld.so.preload names the library; run there as root:
#   removal_on_unit.sh DEB LIBRARY
# It prints what it saw, a line a fact, for package_test.sh to compare;
# dpkg's own output goes to standard error. The unit's /run says systemd
# runs, so the prerm's stop is due, and stand-ins for systemd's tools,
# first on PATH, record each call.
set -u
deb=$1 library=$2
unset DPKG_ROOT
stand_ins=$(mktemp -d)
: >"$stand_ins/calls"
mkdir -p /run/systemd/system
for tool in deb-systemd-invoke systemctl; do
	# shellcheck disable=SC2016 # expanded by the stand-in
	printf '#!/bin/sh\necho "${0##*/} $*" >>"%s"\n' "$stand_ins/calls" >"$stand_ins/$tool"
	chmod 755 "$stand_ins/$tool"
done
export PATH="$stand_ins:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

facts() {
	echo "status: $(dpkg-query -W -f '${Status}' libquilcustom)"
	if [ -e "$library" ]; then echo "library: there"; else echo "library: gone"; fi
	said=$(/bin/true 2>&1)
	echo "a program says: ${said:-nothing}"
	echo "stops: $(grep -c '^deb-systemd-invoke stop ' "$stand_ins/calls")"
}

dpkg -i "$deb" >&2 && echo "install: done" || echo "install: failed"
facts
err=$(dpkg -r libquilcustom 2>&1) && echo "removal: done" || echo "removal: refused"
printf '%s\n' "$err" >&2
printf '%s\n' "$err" | grep -e '^libquilcustom: ' -e '^  '
facts
: >/etc/ld.so.preload
dpkg -r libquilcustom >&2 && echo "removal: done" || echo "removal: refused"
facts
