#!/bin/sh
# bench/ppc.sh: the cost of a request and of being preloaded on the ppc unit
# (dev/ppc-unit: the project's PowerPC kernel under qemu; MACHINE=e500 for
# the four-processor e500 unit, default mac99). Builds the timing program
# (bench/unit_bench.cpp) in the ppc preset
# (build/ppc), then boots a standby, an active and a device-less unit for the
# requests and one more for the start-up, BOOTS times (default 3), and prints
# each boot's figures and a table of the medians over the boots with their
# range.
#
# QUICK=1 cuts the rounds, for a look rather than for figures.
set -eu
cd "$(dirname "$0")/.."
dev/setup.sh
cmake --preset ppc >/dev/null
cmake --build --preset ppc --target quilcustom qc_empty qc-unit-bench qc-trivial >/dev/null
build=$PWD/build/ppc
bench=$build/bench/qc-unit-bench
boots=${BOOTS:-3}
machine=${MACHINE:-mac99}
case $machine in
mac99 | e500) ;;
*)
	echo "bench/ppc.sh: MACHINE is mac99 or e500, not $machine" >&2
	exit 2
	;;
esac
if [ "${QUICK:-}" = 1 ]; then
	calls_args="--rounds 20" startup_args="--rounds 5 --runs 4"
else
	calls_args="--rounds 1000" startup_args="--rounds 80 --runs 10"
fi
# Kept for a second look at the figures; made afresh by every run.
results=$build/bench/ppc-figures-$machine.txt
: >"$results"
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# on_unit WORLD UNIT-OPTION... -- PROGRAM ARG...: one boot; its output shown,
# its result lines kept as "result WORLD BOOT KEY VALUE".
on_unit() {
	world=$1
	shift
	echo
	echo "=== boot $boot: $world"
	status=0
	dev/ppc-unit --machine "$machine" --hostname "bench-unit
" "$@" >"$out" || status=$?
	grep -v '^result ' "$out" || true
	if [ "$status" -ne 0 ]; then
		echo "bench/ppc.sh: the $world unit failed (status $status)" >&2
		exit "$status"
	fi
	awk -v world="$world" -v boot="$boot" '$1 == "result" {
		print "result", world, boot, $3, $4
	}' "$out" >>"$results"
}

host="$(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "machine: $host, the $machine unit, $(qemu-system-ppc --version | head -n 1), load average at the start $(cut -d ' ' -f 1-3 /proc/loadavg)"
boot=1
while [ "$boot" -le "$boots" ]; do
	# shellcheck disable=SC2086
	{
		on_unit standby --role standby -- "$bench" calls --expect "bench-unit(standby)" $calls_args
		on_unit active --role active -- "$bench" calls --expect bench-unit $calls_args
		on_unit no-device --no-device -- "$bench" calls --expect bench-unit $calls_args
		on_unit startup --role standby -- "$bench" startup --library "$build/src/libquilcustom.so" \
			--empty "$build/bench/libqc_empty.so" --program "$build/bench/qc-trivial" $startup_args
	}
	boot=$((boot + 1))
done
echo "load average at the end: $(cut -d ' ' -f 1-3 /proc/loadavg)"

echo
echo "=== The ppc unit, medians of $boots boots (range over the boots)"
echo
python3 - "$results" <<'EOF'
import statistics, sys

figures = {}
for line in open(sys.argv[1]):
    _, world, _, key, value = line.split()
    figures.setdefault((world, key), []).append(float(value))


def shown(world, key, digits):
    v = figures.get((world, key))
    if not v:
        return "no figure"
    m = statistics.median(v)
    if len(v) == 1:
        return f"{m:.{digits}f}"
    return f"{m:.{digits}f} ({min(v):.{digits}f}-{max(v):.{digits}f})"


print("| figure | ppc unit |")
print("|---|---|")
for world, label in (("standby", "standby unit"), ("active", "active unit"),
                     ("no-device", "unit without /dev/redun")):
    print(f"| per request, {label}: library / system-call floor | "
          f"{shown(world, 'library_over_syscall_floor', 3)} |")
    print(f"| per request, {label}: library / stdio floor | "
          f"{shown(world, 'library_over_stdio_floor', 3)} |")
    print(f"| per request, {label}: system-call floor / stdio floor | "
          f"{shown(world, 'syscall_floor_over_stdio_floor', 3)} |")
    print(f"| per request, {label}: library / glibc's gethostname | "
          f"{shown(world, 'library_over_glibc', 1)} |")
    print(f"| per request, {label}: library, system-call floor, stdio floor, glibc (ns) | "
          + ", ".join(shown(world, k + "_ns", 0)
                      for k in ("library", "syscall_floor", "stdio_floor", "glibc")) + " |")
print("| start-up of a trivial program preloaded: library / empty object | "
      f"{shown('startup', 'library_over_empty', 3)} |")
print("| start-up: library, empty object, nothing preloaded (us) | "
      + ", ".join(shown("startup", k, 0) for k in ("library_us", "empty_us", "none_us")) + " |")
EOF
