#!/bin/bash
# A service with PrivateDevices=yes on a unit that loads the library: it has
# no /dev/redun, so it gets the bare name and the diagnostic line; with the
# two lines the guide gives (the device allowed and bound in) it gets the
# marked name again, and no diagnostic.
# shellcheck source-path=SCRIPTDIR source=../../dev/units/debian-unit/guest/lib.sh
. "$QC_LIB"
dpkg -s libquilcustom >/dev/null 2>&1 || install_packages >/dev/null
[ -c /dev/redun ] || load_driver role=standby
flip standby
lib=$(dpkg -L libquilcustom | grep '/libquilcustom\.so$')

# name_of NAME EXTRA_LINES: what the oneshot service NAME's hostname
# printed, after its diagnostic line if it wrote one.
name_of() {
	cat >"/etc/systemd/system/$1.service" <<EOT
[Service]
Type=oneshot
PrivateDevices=yes
Environment=LD_PRELOAD=$lib
ExecStart=/usr/bin/hostname
$2
EOT
	systemctl daemon-reload
	systemctl start "$1.service"
	# Once journald has them all: the name is the last.
	wait_for 10 "the journal has $1's output" output_of "$1" -q '^unit-a'
	output_of "$1" '' | tr '\n' ' '
}

# output_of NAME GREP_ARGS...: what the service wrote, not systemd's lines.
output_of() {
	journalctl -b -u "$1.service" _TRANSPORT=stdout -o cat --no-pager | grep "${@:2}"
}

got=$(name_of closed "")
[ "$got" = "redun_get_status returned No such file or directory unit-a " ] ||
	fail "PrivateDevices=yes alone: '$got'"
got=$(name_of allowed "DeviceAllow=/dev/redun rw
BindPaths=/dev/redun")
[ "$got" = "unit-a(standby) " ] || fail "with the device allowed and bound: '$got'"
