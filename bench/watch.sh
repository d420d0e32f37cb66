#!/bin/sh
# watch.sh BUILD MODE [ARG]...: what watching the role costs, on the unit
# this runs on (bench/run.sh runs it inside redun-unit, whose /dev/redun is
# redun-sim's). BUILD is the build directory (build/bench).
#
#   delay INTERVAL FLIPS   from a role change to the first hook's start
#                          (bench/watch_bench.cpp), at --interval INTERVAL
#   cost SECONDS           the watcher's CPU at its default interval while
#                          the role stays: --watch, then --watch --hooks
#   syscalls               the system calls of one poll, from strace -f
#                          of --watch and of --watch --hooks over two
#                          lengths of run, whose difference over the
#                          difference of polls (the simulator's request
#                          count) is one poll's calls, the loop's and the
#                          query thread's apart (a whole trace, since
#                          strace -c sums the threads)
#   instructions           the instructions of one poll, likewise from
#                          callgrind (user space only; the kernel's and
#                          redun-sim's work are not in it)
#   deadline KIND TIMEOUT RUNS
#                          from a hook's deadline (--hook-timeout TIMEOUT)
#                          to its end, RUNS times (bench/watch_bench.cpp):
#                          KIND flood, a hook that is `yes`; KIND sleep, a
#                          hook that sleeps, for a unit whose driver is slow
#                          (redun-unit --delay-us)
#
# The two counts run at --interval 0.05, for many polls in a short time:
# what a poll does does not depend on how long the watcher sleeps after it.
set -eu
export LC_ALL=C
build=$(readlink -f "$1")
mode=$2
shift 2
role=$build/src/redun-role/redun-role
driver=$build/bench/qc-watch-bench
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# mktemp's 0700 directory: no hook is refused for its directory's mode.
mkdir -m 0755 "$dir/hooks"

# On failure, what the watcher said.
run_driver() {
	"$driver" "$@" || {
		rc=$?
		sed 's/^/watch.log: /' "$dir/watch.log" >&2 || true
		exit "$rc"
	}
}

requests() { sed -n 's/.* requests=\([0-9]*\).*/\1/p' /dev/redun; }

# watcher_child PID: the process that PID (a tracer) started, once it runs.
watcher_child() {
	i=0
	while [ "$i" -lt 100 ]; do
		child=$(cat "/proc/$1/task/$1/children" 2>/dev/null || true)
		if [ -n "$child" ]; then
			echo "${child%% *}"
			return
		fi
		sleep 0.05
		i=$((i + 1))
	done
	echo "watch.sh: the traced watcher did not start" >&2
	exit 1
}

# traced KIND SECONDS OUT: runs the watcher under strace (KIND
# syscalls, PID the tracer's child) or valgrind (KIND instructions, the same
# process) for SECONDS, with --hooks when $variant is "hooks", ends it with
# SIGTERM, and prints the polls made.
traced() {
	set -- "$1" "$2" "$3" "$role" --watch --interval 0.05
	if [ "$variant" = hooks ]; then
		set -- "$@" --hooks "$dir/hooks" --state-file "$dir/last-role"
	fi
	kind=$1 seconds=$2 out=$3
	shift 3
	# Each run starts with no kept role, so that each makes the same pass.
	rm -f "$dir/last-role"
	before=$(requests)
	if [ "$kind" = syscalls ]; then
		strace -f -qq -o "$out" "$@" >/dev/null 2>>"$dir/watch.log" &
		tracer=$!
		target=$(watcher_child "$tracer")
	else
		valgrind -q --tool=callgrind --callgrind-out-file="$out" "$@" \
			>/dev/null 2>>"$dir/watch.log" &
		tracer=$! target=$!
	fi
	sleep "$seconds"
	kill -TERM "$target"
	wait "$tracer" || {
		echo "watch.sh: the traced watcher did not end with status 0" >&2
		exit 1
	}
	echo $(($(requests) - before))
}

case $mode in
delay)
	cp "$build/bench/qc-hook-stamp" "$dir/hooks/10-stamp"
	mkfifo -m 0600 "$dir/stamps"
	run_driver delay "$role" "$dir" "$1" "$2"
	;;
cost)
	run_driver cost "$role" "$dir" "$1" plain
	rm -f "$dir/last-role"
	run_driver cost "$role" "$dir" "$1" hooks
	;;
syscalls)
	for variant in plain hooks; do
		few=$(traced syscalls 2 "$dir/few")
		many=$(traced syscalls 7 "$dir/many")
		echo "redun-role --watch$([ "$variant" = hooks ] && echo ' --hooks') --interval 0.05: $few and $many polls"
		# strace -f: "TID name(args) = result", a call that blocks while
		# another thread runs as "name(... <unfinished ...>" and its
		# "<... name resumed>... = result". The first line is the
		# watcher's own thread, the loop; any other is the query thread.
		awk -v few="$few" -v many="$many" -v variant="$variant" '
			FNR == 1 { run++; loop = $1 }
			{
				who = $1 == loop ? "loop" : "thread"
				rest = $0
				sub(/^[0-9]+ +/, "", rest)
				failing = rest ~ / = -1 E[A-Z0-9]+ [(][^)]*[)]$/
				if (match(rest, /^<[.][.][.] [a-z0-9_]+ resumed>/)) {
					failed[run, who, substr(rest, 6, RLENGTH - 14)] += failing
					next
				}
				if (!match(rest, /^[a-z0-9_]+[(]/))
					next
				name = substr(rest, 1, RLENGTH - 1)
				calls[run, who, name]++
				failed[run, who, name] += failing
				if (!(name in seen)) {
					seen[name] = 1
					names[++n] = name
				}
			}
			# The calls of one poll made by WHO, and their number in sum.
			function per_poll(who,    i, name, per, bad, line) {
				line = ""
				sum = 0
				for (i = 1; i <= n; i++) {
					name = names[i]
					per = (calls[2, who, name] - calls[1, who, name]) / polls
					bad = (failed[2, who, name] - failed[1, who, name]) / polls
					if (per == 0)
						continue
					line = line sprintf(" %s %.2f", name, per)
					if (bad != 0)
						line = line sprintf(" (%.2f failing)", bad)
					sum += per
				}
				return line
			}
			END {
				for (i = 2; i <= n; i++)
					for (j = i; j > 1 && names[j - 1] > names[j]; j--) {
						t = names[j]; names[j] = names[j - 1]; names[j - 1] = t
					}
				polls = many - few
				loop_calls = per_poll("loop")
				loop_sum = sum
				thread_calls = per_poll("thread")
				printf "  per poll, the loop:%s; the query thread:%s; %.2f in all\n",
					loop_calls, thread_calls, loop_sum + sum
				printf "result syscalls_per_poll %s %.2f\n", variant, loop_sum + sum
				printf "result syscalls_per_poll_loop %s%s\n", variant, loop_calls
				printf "result syscalls_per_poll_thread %s%s\n", variant, thread_calls
			}' "$dir/few" "$dir/many"
	done
	;;
instructions)
	for variant in plain hooks; do
		few=$(traced instructions 3 "$dir/few.cg")
		many=$(traced instructions 10 "$dir/many.cg")
		ir() { sed -n 's/^summary: \([0-9]*\).*/\1/p' "$1"; }
		awk -v few="$few" -v many="$many" -v a="$(ir "$dir/few.cg")" -v b="$(ir "$dir/many.cg")" \
			-v variant="$variant" 'BEGIN {
			per = (b - a) / (many - few)
			printf "redun-role --watch%s --interval 0.05, callgrind: %d and %d polls, %d and %d instructions: %.0f a poll\n",
				variant == "hooks" ? " --hooks" : "", few, many, a, b, per
			printf "result instructions_per_poll %s %.0f\n", variant, per
		}'
	done
	;;
deadline)
	case $1 in
	flood | sleep) ;;
	*)
		echo "watch.sh: deadline flood|sleep, not $1" >&2
		exit 64
		;;
	esac
	cp "$build/bench/qc-hook-stamp" "$dir/hooks/10-$1"
	mkfifo -m 0600 "$dir/stamps"
	# The watcher's log is the driver's pipe here: a flooding hook may
	# write through a watcher without bound.
	"$driver" deadline "$role" "$dir" "10-$1" "$2" "$3"
	;;
*)
	echo "usage: watch.sh BUILD delay INTERVAL FLIPS | cost SECONDS | syscalls | instructions" >&2
	echo "       | deadline flood|sleep TIMEOUT RUNS" >&2
	exit 64
	;;
esac
