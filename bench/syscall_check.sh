#!/bin/sh
# syscall_check.sh DRIVER REDUN_UNIT
#
# Counts the system calls of host-name requests with strace -f -c, and checks
# that one request through the library makes exactly the contract's calls,
# the same as the system-call floor (bench/floor_calls.h), and that the
# library makes nothing once per process, its first request included, beyond
# what a program that makes no request makes. On a standby unit whose
# /etc/hostname holds a name and its newline, six calls:
#
#   openat  2   "/etc/hostname", "/dev/redun"
#   read    1   the line ends within the first read
#   ioctl   1   the status request
#   close   2   the device, then the file
#
# and on a unit without /dev/redun, seven: the device's openat fails, a write
# of the diagnostic line to standard error takes the place of its ioctl and
# close, and SIGPIPE is blocked for that write and unblocked after it (two
# rt_sigprocmask), so that a gone reader never raises it in the caller. The
# stdio floor's calls, which have no such guard, are shown beside them, for
# comparison.
#
# DRIVER (bench/call_driver.cpp) runs on units made by REDUN_UNIT
# (dev/units/redun-unit): a private mount namespace with a fixture at
# "/etc/hostname" and the simulated device at "/dev/redun", so that every
# call is a real one into the kernel. Each mode runs with two counts of
# requests; the difference of their counts over the difference of requests
# is the cost of one request, and the rest beyond the program that makes no
# request is what the process makes once. Exits 77 where no unit can be made
# (no root, no FUSE), except in CI, which must run it.
set -eu
export LC_ALL=C
driver=$1
unit=$2
few=200 many=400

if [ -z "${QC_SYSCALL_WORLD:-}" ]; then
	failed=0
	for world in standby no-device; do
		case $world in
		standby) set -- --role standby ;;
		no-device) set -- --no-device ;;
		esac
		echo "=== $world unit"
		rc=0
		QC_SYSCALL_WORLD=$world "$unit" --hostname "bench-unit
" "$@" -- sh "$0" "$driver" "$unit" || rc=$?
		if [ "$rc" -eq 77 ]; then
			if [ "${CI:-}" = true ]; then
				echo "FAIL: CI must run this check (as root, with /dev/fuse)" >&2
				exit 1
			fi
			exit 77
		fi
		[ "$rc" -eq 0 ] || failed=1
	done
	exit "$failed"
fi

case $QC_SYSCALL_WORLD in
standby) expected="close 2
ioctl 1
openat 2
read 1" ;;
no-device) expected="close 1
openat 2
read 1
rt_sigprocmask 2
write 1" ;;
*)
	echo "unknown world $QC_SYSCALL_WORLD" >&2
	exit 2
	;;
esac

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# count MODE N: "name calls" lines for DRIVER MODE N. The driver's standard
# error takes the diagnostic lines; strace's own complaints are shown when
# it fails.
count() {
	if ! "${QC_STRACE:-strace}" -f -c -U name,calls -o "$out/$1.$2" \
		"$driver" "$1" "$2" >/dev/null 2>"$out/stderr"; then
		tail -n 5 "$out/stderr" >&2
		exit 1
	fi
	awk 'NR > 2 && $1 !~ /^-/ && $1 != "total" {print $1, $2}' "$out/$1.$2" | sort >"$out/$1.$2.txt"
}
for mode in none library syscall-floor stdio-floor; do
	count "$mode" "$few"
	count "$mode" "$many"
done

# per_request MODE: "name calls-per-request once" for every syscall whose
# count differs from the program that makes no request.
per_request() {
	join -a 1 -a 2 -e 0 -o 0,1.2,2.2 "$out/$1.$few.txt" "$out/$1.$many.txt" |
		join -a 1 -a 2 -e 0 -o 0,1.2,1.3,2.2 - "$out/none.$few.txt" |
		awk -v few="$few" -v many="$many" '{
			per = ($3 - $2) / (many - few)
			once = $2 - per * few - $4
			if (per != 0 || once != 0) printf "%s %s %s\n", $1, per, once
		}'
}
for mode in library syscall-floor stdio-floor; do
	per_request "$mode" >"$out/$mode"
done

# side_by_side FIELD: "name library syscall-floor stdio-floor" for one field
# (2: per request, 3: once per process), where any of them is not 0.
side_by_side() {
	join -a 1 -a 2 -e 0 -o "0,1.$1,2.$1" "$out/library" "$out/syscall-floor" |
		join -a 1 -a 2 -e 0 -o "0,1.2,1.3,2.$1" - "$out/stdio-floor" |
		awk '$2 != 0 || $3 != 0 || $4 != 0 {printf "  %-12s %8s %14s %12s\n", $1, $2, $3, $4}'
}
printf '  %-12s %8s %14s %12s\n' "per request" library syscall-floor stdio-floor
side_by_side 2
printf '  %-12s %8s %14s %12s\n' "once" library syscall-floor stdio-floor
once_table=$(side_by_side 3)
echo "${once_table:-  (none)}"

failed=0
awk '$2 != 0 {print $1, $2}' "$out/library" >"$out/library.per"
awk '$2 != 0 {print $1, $2}' "$out/syscall-floor" >"$out/syscall-floor.per"
if [ "$(cat "$out/library.per")" != "$expected" ]; then
	echo "FAIL: a request through the library makes other calls than" \
		"$(echo "$expected" | tr '\n' ' ')"
	failed=1
fi
if ! cmp -s "$out/library.per" "$out/syscall-floor.per"; then
	echo "FAIL: a request through the library makes other calls than the system-call floor"
	failed=1
fi
once=$(awk '$3 != 0 {printf "%s %s ", $1, $3}' "$out/library")
[ -z "$once" ] || { echo "FAIL: the library makes calls once per process: $once"; failed=1; }
total=$(awk '{n += $2} END {print n}' "$out/library.per")
echo "result syscalls $QC_SYSCALL_WORLD library_per_request $total"
for mode in syscall-floor stdio-floor; do
	echo "result syscalls $QC_SYSCALL_WORLD ${mode%-floor}_floor_per_request" \
		"$(awk '{n += $2} END {print n}' "$out/$mode")"
done
[ "$failed" = 0 ] && echo "one request makes the $total calls of the contract, and nothing once"
exit "$failed"
