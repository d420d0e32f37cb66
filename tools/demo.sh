#!/bin/sh
# Builds the library, then shows what ordinary programs see as the host name
# on an active, a standby and an undetermined unit. The unit is played by the
# in-process test double: it answers for /etc/hostname and /dev/redun inside
# the programs, so nothing on this machine is touched.
set -eu
cd "$(dirname "$0")/.."
tools/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target quilcustom quilcustom-selftest quilcustom_double >/dev/null
build=build/default
preload="$PWD/$build/tests/libquilcustom_double.so $PWD/$build/src/libquilcustom.so"
name=${DEMO_HOSTNAME:-unit-a}

# run UNIT-SETTINGS... -- COMMAND...: one program on one simulated unit.
run() {
	settings=
	while [ "$1" != -- ]; do settings="$settings $1"; shift; done
	shift
	# shellcheck disable=SC2086
	env QC_DOUBLE_HOSTNAME="$name" $settings LD_PRELOAD="$preload" "$@" 2>>"$errors" | tr '\n' ' '
}
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

printf '%-28s %-22s %-22s %s\n' "program" "active (state 2)" "standby (state 3)" "undetermined (no device)"
show() {
	label=$1; shift
	printf '%-28s %-22s %-22s %s\n' "$label" \
		"$(run QC_DOUBLE_STATE=2 -- "$@")" \
		"$(run QC_DOUBLE_STATE=3 -- "$@")" \
		"$(run QC_DOUBLE_OPEN_ERRNO=2 -- "$@")"
}
show "quilcustom-selftest" "$build/tools/quilcustom-selftest"
show "hostname(1)" hostname
show "bash \$HOSTNAME" bash -c 'echo "$HOSTNAME"'
show "python3 socket.gethostname" /usr/bin/python3 -c 'import socket; print(socket.gethostname())'
echo
echo "standard error, all from the undetermined unit (one line per host-name request):"
sort "$errors" | uniq -c
