# Sourced by each test of the Debian unit (". "$QC_LIB""): what a test needs
# to say a verdict and to drive the unit. Tests run as root, in /tmp, with
# QC_TEST (the test's name), QC_STAGE (1, then one more after each
# qc_reboot) and QC_IN (the test disk: debs/, redun.ko, files/).
set -eu

fail() {
	echo "FAIL: $*"
	exit 1
}

# check DESCRIPTION COMMAND...: the command must succeed.
check() {
	what=$1
	shift
	"$@" || fail "$what"
}

# wait_for SECONDS DESCRIPTION COMMAND...: polls the command until it
# succeeds, or fails the test after SECONDS.
wait_for() {
	limit=$1 what=$2
	shift 2
	end=$(($(date +%s) + limit))
	until "$@"; do
		[ "$(date +%s)" -lt "$end" ] || fail "after $limit s: $what"
		sleep 0.2
	done
}

# The runtime package built by this run, as an operator installs it on a
# unit. Not the development package: the unit has no libc6-dev, which it
# needs.
install_packages() {
	dpkg -i "$QC_IN"/debs/libquilcustom_*.deb
}

# load_driver [PARAMETER=VALUE]...: the redun driver, built for this kernel.
load_driver() {
	insmod "$QC_IN/redun.ko" "$@"
	wait_for 10 "udev makes /dev/redun" test -c /dev/redun
}

# The role the driver reports from now on: active, standby or a number.
flip() {
	echo "$1" >/dev/redun
}

# journal_of UNIT: the unit's messages of this boot, text only.
journal_of() {
	journalctl -b -u "$1" -o cat --no-pager
}

# Reboots the unit; the test starts again at its next stage (QC_STAGE).
qc_reboot() {
	echo "$QC_TEST $((QC_STAGE + 1))" >/var/lib/qc/resume
	sync
	systemctl reboot
	sleep infinity
}
