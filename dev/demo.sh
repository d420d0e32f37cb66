#!/bin/sh
# Builds the library and the simulated redundancy device, then shows what
# ordinary programs see as the host name on an active, a standby and an
# undetermined unit, and, as root, what an ordinary user's program sees.
# Each unit is made by redun-unit: a world of its own (its own processes,
# host name, network and file-system views, none of whose writes reach the
# machine) with its own /etc/hostname, read-only binds of the machine's
# other /etc entries, and redun-sim answering at /dev/redun (no device at
# all on the undetermined unit). The programs run on the real kernel with
# the library preloaded; nothing on this machine changes. Where no such unit
# can be made (an ordinary user without access to /dev/fuse), the table
# falls back to the in-process test double, which answers /etc/hostname and
# /dev/redun inside each program instead.
#
#   dev/demo.sh           the side-by-side table
#   dev/demo.sh --shell   an interactive shell on a simulated standby unit
set -eu
cd "$(dirname "$0")/.."
case ${1-} in
"" | --shell) ;;
*)
	echo "usage: dev/demo.sh [--shell]" >&2
	exit 2
	;;
esac
# DEMO_BUILD: the build tree whose programs to show, as built already (the
# demo's own test); otherwise set up and build the default one.
if [ -n "${DEMO_BUILD-}" ]; then
	build=$DEMO_BUILD
else
	dev/setup.sh
	cmake --preset default >/dev/null
	cmake --build --preset default --target quilcustom quilcustom-selftest redun-role \
		redun-sim redun-unit quilcustom_double >/dev/null
	build=$PWD/build/default
fi
unit=$build/dev/units/bin/redun-unit
lib=$build/src/libquilcustom.so
role=$build/src/redun-role/redun-role
double=$build/tests/libquilcustom_double.so
name=${DEMO_HOSTNAME:-unit-a}
# As the file is on a unit: the name and a newline.
hostname_file="$name
"

world=kernel
if ! why=$("$unit" -- true 2>&1); then
	echo "$why" >&2
	if [ "${1-}" = --shell ]; then
		echo "The shell runs on a simulated unit, in a private mount namespace with a" \
			"FUSE device: as root, or as a user where user namespaces are allowed" \
			"and /dev/fuse is open to users." >&2
		exit 1
	fi
	echo "No simulated unit can be made here, so the programs below run with the" \
		"in-process test double answering /etc/hostname and /dev/redun instead." >&2
	echo >&2
	world=double
fi

if [ "${1-}" = --shell ]; then
	cat <<-EOF
		A shell on a simulated standby unit: /etc/hostname says "$name", redun-sim
		answers at /dev/redun, and every program here runs with the library
		preloaded. The prompt asks for the host name afresh. Try:
		    hostname; cat /dev/redun; echo active > /dev/redun; hostname
		Leave with exit.
	EOF
	# shellcheck disable=SC2016 # the prompt runs hostname itself, each time
	exec "$unit" --pty --hostname "$hostname_file" --role standby -- \
		env LD_PRELOAD="$lib" HISTFILE= PS1='[\u@$(hostname) \W]\$ ' bash --norc -i
fi

# Everything the demo makes in TMPDIR, removed however it ends.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
trap 'exit 1' HUP INT TERM
errors=$scratch/errors
: >"$errors"
# on UNIT PROGRAM...: what PROGRAM prints on a fresh simulated unit, on one
# line. UNIT is active, standby or undetermined.
on() {
	if [ "$world" = double ]; then
		case $1 in
		active) unit_env=QC_DOUBLE_STATE=2 ;;
		standby) unit_env=QC_DOUBLE_STATE=3 ;;
		*) unit_env=QC_DOUBLE_OPEN_ERRNO=2 ;; # ENOENT: no device
		esac
		shift
		env QC_DOUBLE_HOSTNAME="$hostname_file" "$unit_env" LD_PRELOAD="$double $lib" "$@" \
			2>>"$errors" | tr '\n' ' '
		return
	fi
	case $1 in
	undetermined) device=--no-device ;;
	*) device="--role $1" ;;
	esac
	shift
	# shellcheck disable=SC2086 # $device is one option or an option and its value
	"$unit" --hostname "$hostname_file" $device -- env LD_PRELOAD="$lib" "$@" 2>>"$errors" |
		tr '\n' ' '
}
show() {
	label=$1
	shift
	printf '%-28s %-20s %-20s %s\n' "$label" "$(on active "$@")" "$(on standby "$@")" \
		"$(on undetermined "$@")"
}

printf '%-28s %-20s %-20s %s\n' "program" "active (state 2)" "standby (state 3)" \
	"undetermined (no device)"
show "quilcustom-selftest" "$build/src/quilcustom-selftest"
show "hostname(1)" hostname
# shellcheck disable=SC2016 # expanded by the bash on the unit
show "bash \$HOSTNAME" bash -c 'echo "$HOSTNAME"'
show "python3 socket.gethostname" /usr/bin/python3 -c 'import socket; print(socket.gethostname())'
# Only root can run a program on a unit as another user, who must be able
# to read the library where the build lies.
as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
if [ "$(id -u)" -eq 0 ] && $as_nobody test -r "$lib"; then
	# shellcheck disable=SC2086 # $as_nobody is a command and its options
	show "hostname(1) as user nobody" $as_nobody hostname
fi
echo
echo "standard error, all from the undetermined unit (one line per host-name request):"
sort "$errors" | uniq -c
[ "$world" = double ] && exit 0
echo
echo "a standby unit whose role is changed by writing to its device:"
# shellcheck disable=SC2016 # run by the shell on the unit
"$unit" --hostname "$hostname_file" --role standby -- env LD_PRELOAD="$lib" sh -c '
	echo "  \$ hostname              $(hostname)"
	echo active > /dev/redun
	echo "  \$ echo active > /dev/redun"
	echo "  \$ hostname              $(hostname)"
	echo "  \$ cat /dev/redun        $(cat /dev/redun)"'

echo
echo "a watcher with one hook on a standby unit, through two changes of role:"
hooks=$scratch/hooks
mkdir -m 0755 "$hooks" "$hooks/role.d"
cat >"$hooks/role.d/50-show" <<'EOF'
#!/bin/sh
echo "now $1, was $2, mark changed: $REDUN_MARK_CHANGED"
EOF
chmod 0755 "$hooks/role.d/50-show"
# shellcheck disable=SC2016 # run by the shell on the unit
"$unit" --hostname "$hostname_file" --role standby -- sh -c '
	"$1" --watch --interval 0.1 --hooks "$2/role.d" --state-file "$2/state" \
		>"$2/out" 2>"$2/log" &
	watcher=$!
	sleep 0.5
	echo active > /dev/redun
	sleep 0.5
	echo standby > /dev/redun
	sleep 0.5
	kill "$watcher"
	wait "$watcher"
	echo "  \$ redun-role --watch --hooks DIR"
	sed "s/^/  /" "$2/out"
	echo "  its log, on standard error:"
	sed "s/^/  /" "$2/log"' sh "$role" "$hooks"
