#!/bin/sh
# syscall_check.sh DRIVER REDUN_UNIT
#
# Counts the system calls of one host-name request with strace -f -c, and
# checks that the library makes exactly the floor's calls (the same libc
# calls made inline), no other and no more:
#
#   openat  2   "/etc/hostname", "/dev/redun"
#   newfstatat 1  stdio's: the stream's first read sizes its buffer (fstat
#               on older systems); the floor's fopen makes it too
#   read    1   the fixture's line ends in a newline within the first read
#   ioctl   1   the status request
#   close   2   the device, then the stream
#
# futex would be the lock's, and only when another thread holds it: this
# driver is single-threaded, so none may appear.
#
# DRIVER (bench/call_driver.cpp) runs on a simulated standby unit made by
# REDUN_UNIT (tools/units/redun-sim): a private mount namespace with a fixture at
# "/etc/hostname" and the simulated device at "/dev/redun", so that every
# call is a real one into the kernel. Each mode runs with two counts of
# requests; the difference of their counts over the difference of requests
# is the cost of one request, free of start-up and first-call costs, which
# are shown apart. Exits 77 where no unit can be made (no root, no FUSE),
# except in CI, which must run it.
set -eu
export LC_ALL=C
driver=$1
unit=$2
few=200 many=400

if [ "${QC_SYSCALL_INSIDE:-}" != 1 ]; then
	rc=0
	QC_SYSCALL_INSIDE=1 "$unit" --hostname "bench-unit
" --role standby -- sh "$0" "$driver" "$unit" || rc=$?
	if [ "$rc" -eq 77 ] && [ "${CI:-}" = true ]; then
		echo "FAIL: CI must run this check (as root, with /dev/fuse)" >&2
		exit 1
	fi
	exit "$rc"
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# count MODE N: "name calls" lines for DRIVER MODE N.
count() {
	"${QC_STRACE:-strace}" -f -c -U name,calls -o "$out/$1.$2" "$driver" "$1" "$2" >/dev/null
	awk 'NR > 2 && $1 !~ /^-/ && $1 != "total" {print $1, $2}' "$out/$1.$2" | sort >"$out/$1.$2.txt"
}
for mode in none library floor; do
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
per_request library >"$out/library"
per_request floor >"$out/floor"

printf '%-12s %18s %16s\n' syscall "library/request" "floor/request"
join -a 1 -a 2 -e 0 -o 0,1.2,2.2 "$out/library" "$out/floor" |
	awk '$2 != 0 || $3 != 0 {printf "%-12s %18s %16s\n", $1, $2, $3}'
echo "once per process, beyond a program that makes no request (library | floor):"
join -a 1 -a 2 -e 0 -o 0,1.3,2.3 "$out/library" "$out/floor" |
	awk '$2 != 0 || $3 != 0 {printf "  %s %s | %s\n", $1, $2, $3}'

failed=0
awk '$2 != 0 {print $1, $2}' "$out/library" >"$out/library.per"
awk '$2 != 0 {print $1, $2}' "$out/floor" >"$out/floor.per"
if ! cmp -s "$out/library.per" "$out/floor.per"; then
	echo "FAIL: a request through the library makes other calls than the floor's"
	failed=1
fi
for allowed in "openat 2" "read 1" "ioctl 1" "close 2"; do
	grep -qx "$allowed" "$out/library.per" || { echo "FAIL: expected $allowed per request"; failed=1; }
done
stat_calls=$(awk '$1 == "newfstatat" || $1 == "fstat" {n += $2} END {print n + 0}' "$out/library.per")
[ "$stat_calls" -le 1 ] || { echo "FAIL: $stat_calls stat calls per request"; failed=1; }
extra=$(awk '$1 !~ /^(openat|read|ioctl|close|newfstatat|fstat)$/ {print $1}' "$out/library.per" | tr '\n' ' ')
[ -z "$extra" ] || { echo "FAIL: calls the contract does not need: $extra"; failed=1; }
total=$(awk '{n += $2} END {print n}' "$out/library.per")
echo "result syscalls library_per_request $total"
[ "$failed" = 0 ] && echo "one request makes the floor's calls and no other"
exit "$failed"
