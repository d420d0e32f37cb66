// Time per host-name request in one run: through the library, through glibc's
// own gethostname, and the floor (floor_calls.h), plus the library's call lock
// and its composition of the name on their own. After the table it prints
// library / floor, the goal's figure, from the paired benchmark.
//
// Built twice: against the in-process double (its calls, the floor's too, are
// answered by the double), and against whatever "/etc/hostname" and
// "/dev/redun" the process sees, for a private mount namespace that binds a
// fixture and the simulated device there.
#include "bench_world.h"
#include "floor_calls.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using gethostname_fn = int (*)(char *, size_t);

bool defined_in(void *symbol, const char *file)
{
	Dl_info info{};
	return symbol != nullptr && dladdr(symbol, &info) != 0 && info.dli_fname != nullptr &&
	       strstr(info.dli_fname, file) != nullptr;
}

// RTLD_NEXT from the program would reach the library first, as every
// program's call does; libc's own definition is asked for by libc's handle.
gethostname_fn find_glibc_gethostname()
{
	void *libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
	void *fn = libc != nullptr ? dlsym(libc, "gethostname") : nullptr;
	return defined_in(fn, "libc.so") ? reinterpret_cast<gethostname_fn>(fn) : nullptr;
}

// gethostname through one definition: the library's (the process-wide
// binding, which every program gets) or glibc's.
void calls_of(benchmark::State &state, gethostname_fn fn)
{
	char name[100];
	for (auto _ : state) {
		fn(name, sizeof name);
		benchmark::DoNotOptimize(name);
		benchmark::ClobberMemory();
	}
}

void floor(benchmark::State &state)
{
	char line[100];
	redun_status status{};
	for (auto _ : state) {
		qc_bench::floor_calls(line, status);
		benchmark::DoNotOptimize(line);
		benchmark::DoNotOptimize(status);
		benchmark::ClobberMemory();
	}
}

// Library and floor in alternation, each call timed on its own, so that a
// drift of the machine (frequency, a neighbour's load) falls on both alike.
// The order flips every iteration: neither side always finds the caches warm.
void paired(benchmark::State &state)
{
	using clock = std::chrono::steady_clock;
	char name[100];
	char line[100];
	redun_status status{};
	clock::duration in_library{}, in_floor{};
	bool library_first = true;
	for (auto _ : state) {
		const clock::time_point t0 = clock::now();
		if (library_first)
			gethostname(name, sizeof name);
		else
			qc_bench::floor_calls(line, status);
		const clock::time_point t1 = clock::now();
		if (library_first)
			qc_bench::floor_calls(line, status);
		else
			gethostname(name, sizeof name);
		const clock::time_point t2 = clock::now();
		in_library += library_first ? t1 - t0 : t2 - t1;
		in_floor += library_first ? t2 - t1 : t1 - t0;
		library_first = !library_first;
		benchmark::DoNotOptimize(name);
		benchmark::DoNotOptimize(line);
		benchmark::DoNotOptimize(status);
		benchmark::ClobberMemory();
	}
	const auto calls = static_cast<double>(state.iterations());
	using ns = std::chrono::duration<double, std::nano>;
	state.counters["library_ns"] = ns(in_library).count() / calls;
	state.counters["floor_ns"] = ns(in_floor).count() / calls;
	state.counters["library_over_floor"] =
		static_cast<double>(in_library.count()) / static_cast<double>(in_floor.count());
}

// The library's work between the calls: the standby composition and the
// zero-padded copy into the caller's buffer, made as the library makes them.
void compose(benchmark::State &state)
{
	char raw[100] = "bench-unit";
	char composed[110];
	char name[100];
	for (auto _ : state) {
		benchmark::DoNotOptimize(raw);
		snprintf(composed, sizeof composed, "%s%.*s", raw,
			 static_cast<int>(sizeof standby_prompt_trailer), standby_prompt_trailer);
		size_t i = 0;
		for (; i < sizeof name && composed[i] != '\0'; i++)
			name[i] = composed[i];
		memset(name + i, 0, sizeof name - i);
		benchmark::DoNotOptimize(name);
		benchmark::ClobberMemory();
	}
}

BENCHMARK(paired);
BENCHMARK(floor);
BENCHMARK(compose);

// Keeps each benchmark's per-repetition times, so that the ratios come from
// medians, and shows only the aggregates of repeated runs.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
	ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

	void ReportRuns(const std::vector<Run> &runs) override
	{
		std::vector<Run> shown;
		for (const Run &run : runs) {
			if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
				const std::string &name = run.run_name.function_name;
				times_[name].push_back(run.GetAdjustedRealTime());
				for (const auto &[counter, value] : run.counters)
					times_[name + "." + counter].push_back(value.value);
			}
			if (run.repetitions <= 1 || run.run_type == Run::RT_Aggregate)
				shown.push_back(run);
		}
		if (!shown.empty())
			ConsoleReporter::ReportRuns(shown);
	}

	double median(const std::string &name)
	{
		std::vector<double> &t = times_[name];
		if (t.empty())
			return 0;
		std::sort(t.begin(), t.end());
		const size_t n = t.size();
		return n % 2 != 0 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
	}

private:
	std::map<std::string, std::vector<double>> times_;
};

// Refuses a world in which the floor itself fails: the library would then
// take its failure path (and write to stderr on every call).
bool world_answers()
{
	char line[100];
	redun_status status{};
	return qc_bench::floor_calls(line, status) == 0;
}

} // namespace

int main(int argc, char **argv)
{
	const char *world = qc_bench::set_up_world();
	const auto library_gethostname =
		reinterpret_cast<gethostname_fn>(dlsym(RTLD_DEFAULT, "gethostname"));
	const gethostname_fn glibc_gethostname = find_glibc_gethostname();
	if (glibc_gethostname == nullptr ||
	    !defined_in(reinterpret_cast<void *>(library_gethostname), "libquilcustom.so")) {
		fprintf(stderr, "gethostname is not the library's, or glibc's cannot be found\n");
		return 2;
	}
	if (!world_answers()) {
		fprintf(stderr, "\"/etc/hostname\" or \"/dev/redun\" does not answer here\n");
		return 2;
	}

	// Repetitions in random order, so that a drift of the machine spreads
	// over all benchmarks instead of biasing one against another.
	std::vector<char *> args(argv, argv + argc);
	char repetitions[] = "--benchmark_repetitions=10";
	char interleave[] = "--benchmark_enable_random_interleaving=true";
	args.insert(args.begin() + 1, {repetitions, interleave});
	benchmark::RegisterBenchmark("library", calls_of, library_gethostname);
	benchmark::RegisterBenchmark("glibc", calls_of, glibc_gethostname);
	int n = static_cast<int>(args.size());
	benchmark::Initialize(&n, args.data());
	if (benchmark::ReportUnrecognizedArguments(n, args.data()))
		return 1;

	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();

	// The ratio is the paired one; the separate runs give the absolute times.
	// A benchmark left out by a filter gives no line.
	printf("\nworld %s, medians over the repetitions:\n", world);
	const auto show = [&](const char *key, double value, int decimals) {
		if (value > 0)
			printf("result %s %s %.*f\n", world, key, decimals, value);
	};
	const double floor_ns = reporter.median("floor");
	show("library_ns", reporter.median("library"), 1);
	show("floor_ns", floor_ns, 1);
	show("glibc_ns", reporter.median("glibc"), 1);
	show("compose_ns", reporter.median("compose"), 1);
	show("paired_library_ns", reporter.median("paired.library_ns"), 1);
	show("paired_floor_ns", reporter.median("paired.floor_ns"), 1);
	show("library_over_floor", reporter.median("paired.library_over_floor"), 3);
	return 0;
}
