# shellcheck shell=bash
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

# journal_priorities UNIT: the unit's messages of this boot, one a line,
# each after the priority the journal stored for it ("5 text").
journal_priorities() {
	journalctl -b -u "$1" -o export --output-fields=PRIORITY,MESSAGE --no-pager |
		awk '/^PRIORITY=/ { p = substr($0, 10) }
			/^MESSAGE=/ { m = substr($0, 9) }
			/^$/ { if (m != "") print p, m; p = m = "" }
			END { if (m != "") print p, m }'
}

# evidence_on_failure UNIT FILE...: a failed test's log ends with the
# unit's journal of this boot, with priorities, and the files.
evidence_on_failure() {
	evidence_unit=$1
	shift
	evidence_files=("$@")
	trap '[ $? = 0 ] || show_evidence' EXIT
}

show_evidence() {
	echo "--- journal of $evidence_unit:"
	journal_priorities "$evidence_unit"
	for file in "${evidence_files[@]}"; do
		echo "--- $file:"
		cat "$file" 2>/dev/null
	done
}

# has_line FILE LINE: FILE holds LINE as a whole line.
has_line() {
	grep -qxF "$2" "$1" 2>/dev/null
}
