#!/bin/sh
# preload_cost.sh LIBRARY EMPTY [ROUNDS [RUNS]]: the start-up of a trivial
# program (/bin/true) with LIBRARY preloaded against the same with EMPTY
# preloaded, as a ratio.
#
# hyperfine runs the program directly (no shell) and inherits LD_PRELOAD
# from its own environment, so what is timed is exactly one preloading
# process; an env(1) or a shell in between would add a start-up that is not
# the library's and pull the ratio towards 1. The runs are paired in rounds:
# each round times both, in alternating order, and gives one ratio of
# medians; the result is the median over the rounds.
set -eu
lib=$(readlink -f "$1") empty=$(readlink -f "$2")
rounds=${3:-120} runs=${4:-50}
program=/bin/true
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

time_with() {
	LD_PRELOAD=$1 hyperfine -N --warmup 10 --runs "$runs" --style none \
		--export-json "$2" "$program" >/dev/null 2>&1
}
i=1
while [ "$i" -le "$rounds" ]; do
	if [ $((i % 2)) -eq 1 ]; then
		time_with "$empty" "$out/empty.$i.json"
		time_with "$lib" "$out/library.$i.json"
	else
		time_with "$lib" "$out/library.$i.json"
		time_with "$empty" "$out/empty.$i.json"
	fi
	i=$((i + 1))
done

python3 - "$out" "$rounds" "$program" <<'EOF'
import json, statistics, sys

out, rounds, program = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def runs(which, i):
    with open(f"{out}/{which}.{i}.json") as f:
        return [t * 1e6 for t in json.load(f)["results"][0]["times"]]

lib_runs = [runs("library", i) for i in range(1, rounds + 1)]
empty_runs = [runs("empty", i) for i in range(1, rounds + 1)]
lib = [statistics.median(r) for r in lib_runs]
empty = [statistics.median(r) for r in empty_runs]
ratios = [l / e for l, e in zip(lib, empty)]
fastest = [min(l) / min(e) for l, e in zip(lib_runs, empty_runs)]
print(f"{program}, {rounds} rounds: median start-up {statistics.median(lib):.1f} us "
      f"with the library, {statistics.median(empty):.1f} us with the empty object")
print(f"ratios of the rounds' medians: {' '.join(f'{r:.3f}' for r in ratios)}")
print(f"ratios of the rounds' fastest runs: {' '.join(f'{r:.3f}' for r in fastest)}, "
      f"median {statistics.median(fastest):.3f}")
print(f"result preload library_us {statistics.median(lib):.1f}")
print(f"result preload empty_us {statistics.median(empty):.1f}")
q1, _, q3 = statistics.quantiles(ratios, n=4)
print(f"result preload library_over_empty {statistics.median(ratios):.3f}")
print(f"result preload quartiles {q1:.3f}-{q3:.3f}")
EOF
