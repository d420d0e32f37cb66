#!/bin/sh
# bench/run.sh: builds the bench preset (Release, build/bench) and prints
# every figure of the benchmarks, then a table of them against their goals.
#
#   per request     library / system-call floor and library / stdio floor,
#                   with the in-process double and, where simulated units can
#                   be made (dev/units/redun-unit), against the real kernel:
#                   on a unit without /dev/redun and on a standby unit with
#                   the simulated device
#   system calls    of one request, against the floor's (strace -f -c)
#   allocations     during requests, libc's included
#   preloading      start-up of /bin/true, library / empty object
#   footprint       file size, dynamic relocations, memory per process
#   watching        redun-role --watch on a simulated unit: from a role
#                   change to the first hook's start, the CPU it uses at the
#                   default interval, the system calls and instructions of
#                   one poll, and from a hook's deadline to its end, for a
#                   hook that floods its output and for one that sleeps
#                   while the driver takes 3 s a request (bench/watch.sh)
#
# QUICK=1 cuts the repetitions, for a look rather than for figures.
set -eu
cd "$(dirname "$0")/.."
dev/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
build=build/bench
lib=$build/src/libquilcustom.so
empty=$build/bench/libqc_empty.so

if [ "${QUICK:-}" = 1 ]; then
	bench_args="--benchmark_repetitions=3 --benchmark_min_time=0.05"
	rounds=10 runs=20 flips=20 watch_seconds=10 deadline_runs=3
else
	bench_args=
	rounds=120 runs=50 flips=200 watch_seconds=120 deadline_runs=15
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
machine="$machine, load average at the start $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo "machine: $machine"

# shellcheck disable=SC2086
step "per request, in-process double" "$build/bench/qc-call-bench-double" $bench_args
# The simulated units: a private mount namespace with the fixture at
# /etc/hostname and redun-sim (FUSE) at /dev/redun, or no /dev/redun at all.
# Where one cannot be made (FUSE needs root, or a /dev/fuse the user may
# open), redun-unit says why.
unit=$build/dev/units/bin/redun-unit
on_unit() { "$unit" --hostname "bench-unit
" --role standby -- "$@"; }
on_unit_without_device() { "$unit" --hostname "bench-unit
" --no-device -- "$@"; }
on_unit_with_slow_driver() { "$unit" --hostname "bench-unit
" --role standby --delay-us 3000000 -- "$@"; }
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
	step "per request, unit without /dev/redun" \
		on_unit_without_device "$build/bench/qc-call-bench" $bench_args
	# shellcheck disable=SC2086
	step "per request, simulated standby device" on_unit "$build/bench/qc-call-bench" $bench_args
	step "heap allocations, unit without /dev/redun" \
		on_unit_without_device "$build/bench/qc-call-driver" allocs
	step "heap allocations, simulated standby device" on_unit "$build/bench/qc-call-driver" allocs
else
	echo
	echo "=== per request, simulated units"
	echo "skipped: $no_unit"
fi
# The preload is timed on one CPU: a move between CPUs costs more than the
# difference being measured.
last_cpu=$(($(nproc) - 1))
step "start-up with the library preloaded" \
	taskset -c "$last_cpu" sh bench/preload_cost.sh "$lib" "$empty" "$rounds" "$runs"
step "footprint" sh bench/footprint.sh "$lib" "$empty"
if [ -z "$no_unit" ]; then
	for interval in 0.5 0.1; do
		step "from a role change to the first hook, --interval $interval" \
			on_unit sh bench/watch.sh "$build" delay "$interval" "$flips"
	done
	step "CPU of watching, default interval" on_unit sh bench/watch.sh "$build" cost "$watch_seconds"
	step "system calls of a poll" on_unit sh bench/watch.sh "$build" syscalls
	step "instructions of a poll" on_unit sh bench/watch.sh "$build" instructions
	step "from a hook's deadline to its end, a hook that floods its output" \
		on_unit sh bench/watch.sh "$build" deadline flood 0.5 "$deadline_runs"
	# 0.7 s: the deadline falls inside a request sent on a beat, not on one.
	step "from a hook's deadline to its end, a hook that sleeps, the driver taking 3 s a request" \
		on_unit_with_slow_driver sh bench/watch.sh "$build" deadline sleep 0.7 "$deadline_runs"
else
	echo
	echo "=== watching the role, simulated units"
	echo "skipped: $no_unit"
fi
echo "load average at the end: $(cut -d ' ' -f 1-3 /proc/loadavg)"

# value KEY...: the figure of a result line.
value() { awk -v key="result $*" 'index($0, key " ") == 1 { print $NF }' "$results" | tail -n 1; }
# after KEY...: the rest of a result line after its key.
after() {
	awk -v key="result $*" 'index($0, key " ") == 1 { print substr($0, length(key) + 2) }' \
		"$results" | tail -n 1
}
# pair KEY: the library's and the empty object's figures of a footprint line.
pair() { awk -v key="result footprint $1" 'index($0, key " ") == 1 { print $4 " / " $5 }' "$results"; }
verdict() { awk -v v="$1" -v goal="$2" 'BEGIN { print (v != "" && v <= goal) ? "met" : "missed" }'; }
# row FIGURE VALUE [GOAL]: one line of the table.
row() { printf '| %s | %s | %s|\n' "$1" "$2" "${3:+$3 }"; }

# The library's goals, written here alone; the watcher's come with its
# figures (bench/watch_bench.cpp).
goal_over_syscall_floor=1.05 # library / system-call floor, per request
goal_over_stdio_floor=0.85   # library / stdio floor, per request
goal_preload=1.02            # start-up of a preloaded /bin/true, over an empty object

preload=$(value preload library_over_empty)
allocs=$(awk '$1 == "result" && $2 == "allocs" && $3 == "library_total" {n += $4} END {print n}' \
	"$results")
echo
echo "=== Benchmarks ($machine)"
echo
echo "| figure | value | goal |"
echo "|---|---|---|"
# ratios WORLD LABEL GOALS: the two paired ratios of one world, against their
# goals when GOALS is "goals".
ratios() {
	sys=$(value "$1" library_over_syscall_floor)
	stdio=$(value "$1" library_over_stdio_floor)
	if [ -z "$sys" ]; then
		row "per request, $2" "skipped: ${no_unit:-no figures}"
		return
	fi
	sys_goal='' stdio_goal=''
	if [ "$3" = goals ]; then
		sys_goal="<= $goal_over_syscall_floor, $(verdict "$sys" "$goal_over_syscall_floor")"
		stdio_goal="<= $goal_over_stdio_floor, $(verdict "$stdio" "$goal_over_stdio_floor")"
	fi
	row "per request, $2: library / system-call floor" \
		"$sys (floor $(value "$1" paired_syscall_floor_ns) ns)" "$sys_goal"
	row "per request, $2: library / stdio floor" \
		"$stdio (floor $(value "$1" paired_stdio_floor_ns) ns)" "$stdio_goal"
	row "per request, $2: system-call floor / stdio floor, the least library / stdio floor can be" \
		"$(value "$1" syscall_floor_over_stdio_floor)"
	row "per request, $2: library, glibc's gethostname" \
		"$(value "$1" library_ns) ns, $(value "$1" glibc_ns) ns"
}
syscalls() {
	echo "$(value syscalls "$1" library_per_request)," \
		"$(value syscalls "$1" syscall_floor_per_request)," \
		"$(value syscalls "$1" stdio_floor_per_request)"
}
ratios double "in-process double" goals
ratios no-device "unit without /dev/redun" goals
ratios device "simulated standby device" none
row "per request, double: the copies (composition and copy out)" "$(value double compose_ns) ns"
row "system calls per request: library, system-call floor, stdio floor" \
	"$(syscalls standby) (without /dev/redun: $(syscalls no-device)); none once per process" \
	"exactly the contract's 6 (5)"
row "heap allocations during requests, libc's included, first request included" "$allocs" \
	"0, $([ "$allocs" = 0 ] && echo met || echo missed)"
row "heap allocations per request: system-call floor, stdio floor" \
	"$(value allocs syscall_floor_per_call), $(value allocs stdio_floor_per_call)"
times="$(value preload library_us) us / $(value preload empty_us) us"
row "start-up of /bin/true preloaded: library / empty object" \
	"$preload ($times; rounds' quartiles $(value preload quartiles))" \
	"<= $goal_preload, $(verdict "$preload" "$goal_preload")"
row "file size, stripped" "$(value footprint stripped_bytes) bytes"
row "dynamic relocations, library / empty object" "$(pair relocations)"
row "memory private to each process, library / empty object" "$(pair private_kib) KiB"
row "whole process, library over empty object: rss, private" \
	"$(value footprint process_rss_delta_kib) KiB, $(value footprint process_private_delta_kib) KiB"
for interval in 0.5 0.1; do
	median=$(value delay "$interval" median_ms) goal=$(value delay "$interval" goal_ms)
	max=$(value delay "$interval" max_ms)
	row "from a role change to the first hook, --interval $interval: median, p90, max" \
		"${median:-no figure} ms, $(value delay "$interval" p90_ms) ms, $max ms" \
		"median <= ${goal:-?} ms, $(verdict "$median" "${goal:-0}")"
done
watch_cost() {
	share=$(value watch_cost "$1" share_percent) goal=$(value watch_cost "$1" goal_percent)
	polls=$(value watch_cost "$1" polls_per_s) hour=$(value watch_cost "$1" cpu_s_per_hour)
	row "$2 at the default interval ($polls polls a second), no change: share of one core" \
		"${share:-no figure} % ($hour s an hour, $(value watch_cost "$1" per_poll_us) us a poll)" \
		"<= ${goal:-?} %, $(verdict "$share" "${goal:-0}")"
}
watch_cost plain "redun-role --watch"
watch_cost hooks "redun-role --watch --hooks"
sim_share=$(value watch_cost plain sim_share_percent)
row "redun-sim serving those polls, in neither figure above" \
	"$sim_share % ($(value watch_cost plain sim_per_request_us) us a request)"
parts="the loop: $(after syscalls_per_poll_loop plain);"
parts="$parts the query thread: $(after syscalls_per_poll_thread plain)"
row "system calls of a poll: --watch, --watch --hooks" \
	"$(value syscalls_per_poll plain) ($parts), $(value syscalls_per_poll hooks)"
row "user-space instructions of a poll (callgrind): --watch, --watch --hooks" \
	"$(value instructions_per_poll plain), $(value instructions_per_poll hooks)"
# deadline KIND LABEL: from a hook's deadline to its end, against the goal.
deadline() {
	median=$(value deadline "$1" gone_median_ms)
	goal=$(value deadline "$1" goal_ms)
	runs="--hook-timeout $(value deadline "$1" timeout_s)), $(value deadline "$1" runs) runs"
	range="$(value deadline "$1" gone_min_ms) to $(value deadline "$1" gone_max_ms) ms"
	logged="$(value deadline "$1" logged_median_ms) ms"
	ended="not ended: $(value deadline "$1" not_ended)"
	row "from a hook's deadline to its end, $2 ($runs: median, range" \
		"${median:-no figure} ms, $range (its \"killed by signal\" line read: $logged; $ended)" \
		"median <= ${goal:-?} ms and every run ended, $(value deadline "$1" goal)"
}
deadline flood "a hook that floods its output"
deadline sleep "a hook that sleeps, the driver taking 3 s a request"
