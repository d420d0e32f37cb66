#!/bin/sh
# bench/run.sh: builds the bench preset (Release, build/bench) and prints
# every figure of the benchmarks, then a table of them against their goals.
#
#   per request     library / floor, with the in-process double and, where
#                   a simulated unit can be made (tools/units/redun-sim), against
#                   the real kernel and the simulated device
#   system calls    of one request, against the floor's (strace -f -c)
#   allocations     by the library's own code, and per request
#   preloading      start-up of /bin/true, library / empty object
#   footprint       file size, dynamic relocations, memory per process
#
# QUICK=1 cuts the repetitions, for a look rather than for figures.
set -eu
cd "$(dirname "$0")/.."
tools/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
build=build/bench
lib=$build/src/libquilcustom.so
empty=$build/bench/libqc_empty.so

if [ "${QUICK:-}" = 1 ]; then
	bench_args="--benchmark_repetitions=3 --benchmark_min_time=0.05"
	rounds=10 runs=20
else
	bench_args=
	rounds=120 runs=50
fi
results=$(mktemp)
trap 'rm -f "$results"' EXIT
# Shows a step's output and keeps its "result" lines for the table.
step() {
	echo
	echo "=== $1"
	shift
	"$@" | tee -a "$results" | grep -v '^result ' || true
}

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
machine="$(nproc) CPUs, $cpu, Linux $(uname -r), $(getconf GNU_LIBC_VERSION)"
echo "machine: $machine"

# shellcheck disable=SC2086
step "per request, in-process double" "$build/bench/qc-call-bench-double" $bench_args
# The simulated unit: a private mount namespace with the fixture at
# /etc/hostname and redun-sim (FUSE) at /dev/redun. Where it cannot be made
# (FUSE needs root, or a /dev/fuse the user may open), redun-unit says why.
unit=$build/tools/units/redun-sim/redun-unit
on_unit() { "$unit" --hostname "bench-unit
" --role standby -- "$@"; }
if no_unit=$(on_unit true 2>&1 >/dev/null); then
	no_unit=
else
	no_unit=${no_unit:-"redun-unit cannot make a unit here"}
fi

step "system calls of one request" \
	sh bench/syscall_check.sh "$build/bench/qc-call-driver" "$unit"
step "heap allocations, in-process double" "$build/bench/qc-call-driver-double" allocs
if [ -z "$no_unit" ]; then
	# shellcheck disable=SC2086
	step "per request, simulated device" on_unit "$build/bench/qc-call-bench" $bench_args
	step "heap allocations, simulated device" on_unit "$build/bench/qc-call-driver" allocs
else
	echo
	echo "=== per request, simulated device"
	echo "skipped: $no_unit"
fi
# The preload is timed on one CPU: a move between CPUs costs more than the
# difference being measured.
last_cpu=$(($(nproc) - 1))
step "start-up with the library preloaded" \
	taskset -c "$last_cpu" sh bench/preload_cost.sh "$lib" "$empty" "$rounds" "$runs"
step "footprint" sh bench/footprint.sh "$lib" "$empty"

# value KEY...: the figure of a result line.
value() { awk -v key="result $*" 'index($0, key " ") == 1 { print $NF }' "$results" | tail -n 1; }
verdict() { awk -v v="$1" -v goal="$2" 'BEGIN { print (v != "" && v <= goal) ? "met" : "missed" }'; }

ratio_a=$(value double library_over_floor)
ratio_b=$(value device library_over_floor)
preload=$(value preload library_over_empty)
own=$(value allocs library_own)
echo
echo "=== Benchmarks ($machine)"
echo
echo "| figure | value | goal |"
echo "|---|---|---|"
echo "| per request, double: library / floor | $ratio_a (floor $(value double paired_floor_ns) ns) | <= 1.10, $(verdict "$ratio_a" 1.10) |"
echo "| per request, double: lock (outer + nested) | $(value double lock_pair_ns) ns, $(value double lock_pair_over_floor) of the floor | |"
echo "| per request, double: composition and copy | $(value double compose_ns) ns | |"
echo "| per request, double: glibc's gethostname | $(value double glibc_ns) ns | |"
if [ -n "$ratio_b" ]; then
	echo "| per request, simulated device: library / floor | $ratio_b (floor $(value device paired_floor_ns) ns) | <= 1.10, $(verdict "$ratio_b" 1.10) |"
	echo "| per request, simulated device: glibc's gethostname | $(value device glibc_ns) ns | |"
else
	echo "| per request, simulated device | skipped: $no_unit | |"
fi
echo "| system calls per request, library = floor | $(value syscalls library_per_request) | no more than the floor's |"
echo "| heap allocations by the library's code | $own | 0, $( [ "$own" = 0 ] && echo met || echo missed) |"
echo "| heap allocations per request, library / floor (all libc's) | $(value allocs library_per_call) / $(value allocs floor_per_call) | |"
echo "| start-up of /bin/true preloaded: library / empty object | $preload ($(value preload library_us) us / $(value preload empty_us) us; rounds' quartiles $(value preload quartiles)) | <= 1.02, $(verdict "$preload" 1.02) |"
echo "| file size, stripped | $(value footprint stripped_bytes) bytes | |"
pair() { awk -v key="result footprint $1" 'index($0, key " ") == 1 { print $4 " / " $5 }' "$results"; }
echo "| dynamic relocations, library / empty object | $(pair relocations) | |"
echo "| memory private to each process, library / empty object | $(pair private_kib) KiB | |"
echo "| whole process, library over empty object: rss, private | $(value footprint process_rss_delta_kib) KiB, $(value footprint process_private_delta_kib) KiB | |"
