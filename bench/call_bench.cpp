// Time per host-name request in one run: through the library, through glibc's
// own gethostname, and both floors (floor_calls.h), plus the composition of
// the name on its own. After the table it prints library / floor for each
// floor, the goals' figures, and system-call floor / stdio floor, all from
// paired benchmarks.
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
#include <fcntl.h>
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

// One floor's calls (floor_calls.h), made alone.
void floor_of(benchmark::State &state, qc_bench::floor_fn floor)
{
	char name[100];
	redun_status status{};
	for (auto _ : state) {
		floor(name, status);
		benchmark::DoNotOptimize(name);
		benchmark::DoNotOptimize(status);
		benchmark::ClobberMemory();
	}
}

// gethostname through the process-wide binding, as a side of a pairing.
qc_bench::outcome library_side(char (&name)[100], redun_status &)
{
	gethostname(name, sizeof name);
	return qc_bench::outcome::answered;
}

// Two sides (the library or a floor, and a floor) in alternation, each call
// timed on its own, so that a drift of the machine (frequency, a
// neighbour's load) falls on both alike. The order flips every iteration:
// neither side always finds the caches warm.
void paired(benchmark::State &state, qc_bench::floor_fn side, qc_bench::floor_fn floor)
{
	using clock = std::chrono::steady_clock;
	char name[100];
	char floor_name[100];
	redun_status status{};
	clock::duration in_side{}, in_floor{};
	bool side_first = true;
	for (auto _ : state) {
		const clock::time_point t0 = clock::now();
		if (side_first)
			side(name, status);
		else
			floor(floor_name, status);
		const clock::time_point t1 = clock::now();
		if (side_first)
			floor(floor_name, status);
		else
			side(name, status);
		const clock::time_point t2 = clock::now();
		in_side += side_first ? t1 - t0 : t2 - t1;
		in_floor += side_first ? t2 - t1 : t1 - t0;
		side_first = !side_first;
		benchmark::DoNotOptimize(name);
		benchmark::DoNotOptimize(floor_name);
		benchmark::DoNotOptimize(status);
		benchmark::ClobberMemory();
	}
	const auto calls = static_cast<double>(state.iterations());
	using ns = std::chrono::duration<double, std::nano>;
	state.counters["side_ns"] = ns(in_side).count() / calls;
	state.counters["floor_ns"] = ns(in_floor).count() / calls;
	state.counters["side_over_floor"] =
		static_cast<double>(in_side.count()) / static_cast<double>(in_floor.count());
}

// The pairings and the names of their ratios in the figures. The floors'
// own ratio is the least that library / stdio floor can be, for code that
// makes the six calls.
struct pairing {
	const char *name;
	qc_bench::floor_fn side, floor;
	const char *ratio;
};
constexpr pairing pairings[] = {
	{"paired_syscall", library_side, qc_bench::syscall_floor, "library_over_syscall_floor"},
	{"paired_stdio", library_side, qc_bench::stdio_floor, "library_over_stdio_floor"},
	{"paired_floors", qc_bench::syscall_floor, qc_bench::stdio_floor,
	 "syscall_floor_over_stdio_floor"},
};

// The copies of a standby request without its calls, made as the library
// and the system-call floor make them: the line into the composed name, the
// trailer after it, the zero-padded copy into the caller's buffer.
void compose(benchmark::State &state)
{
	char raw[100] = "bench-unit";
	char composed[110];
	char name[100];
	for (auto _ : state) {
		benchmark::DoNotOptimize(raw);
		size_t n = strnlen(raw, sizeof raw);
		memcpy(composed, raw, n);
		const size_t t = strnlen(standby_prompt_trailer, sizeof standby_prompt_trailer);
		memcpy(composed + n, standby_prompt_trailer, t);
		n += t;
		composed[n] = '\0';
		n = strnlen(composed, sizeof name);
		memcpy(name, composed, n);
		memset(name + n, 0, sizeof name - n);
		benchmark::DoNotOptimize(name);
		benchmark::ClobberMemory();
	}
}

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

// The world's name in the figures: "double", or for a unit "device" or
// "no-device" (where "/dev/redun" does not open, so that the diagnostic line
// is written by the library and both floors alike). nullptr for a world in
// which a floor fails, or the library's name differs from the system-call
// floor's: the library would not be on the path it is measured on.
const char *world_name(const char *world)
{
	char name[100], floor_name[100], line[100];
	redun_status status{};
	const qc_bench::outcome by_syscalls = qc_bench::syscall_floor(floor_name, status);
	const qc_bench::outcome by_stdio = qc_bench::stdio_floor(line, status);
	gethostname(name, sizeof name);
	if (by_syscalls == qc_bench::outcome::failed || by_stdio != by_syscalls ||
	    memcmp(name, floor_name, sizeof name) != 0)
		return nullptr;
	if (strcmp(world, "double") == 0)
		return by_syscalls == qc_bench::outcome::answered ? world : nullptr;
	return by_syscalls == qc_bench::outcome::answered ? "device" : "no-device";
}

} // namespace

int main(int argc, char **argv)
{
	const auto library_gethostname =
		reinterpret_cast<gethostname_fn>(dlsym(RTLD_DEFAULT, "gethostname"));
	const gethostname_fn glibc_gethostname = find_glibc_gethostname();
	if (glibc_gethostname == nullptr ||
	    !defined_in(reinterpret_cast<void *>(library_gethostname), "libquilcustom.so")) {
		fprintf(stderr, "gethostname is not the library's, or glibc's cannot be found\n");
		return 2;
	}
	const char *world = nullptr;
	{
		const qc_bench::quiet_stderr quiet;
		world = world_name(qc_bench::set_up_world());
	}
	if (world == nullptr) {
		fprintf(stderr, "\"/etc/hostname\" or \"/dev/redun\" does not answer here as a "
				"unit does, or the library answers otherwise than the floor\n");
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
	benchmark::RegisterBenchmark("syscall_floor", floor_of, qc_bench::syscall_floor);
	benchmark::RegisterBenchmark("stdio_floor", floor_of, qc_bench::stdio_floor);
	for (const pairing &p : pairings)
		benchmark::RegisterBenchmark(p.name, paired, p.side, p.floor);
	int n = static_cast<int>(args.size());
	benchmark::Initialize(&n, args.data());
	if (benchmark::ReportUnrecognizedArguments(n, args.data()))
		return 1;

	ratio_reporter reporter;
	{
		const qc_bench::quiet_stderr quiet;
		benchmark::RunSpecifiedBenchmarks(&reporter);
	}
	benchmark::Shutdown();

	// The ratios are the paired ones; the separate runs give the absolute
	// times. A benchmark left out by a filter gives no line.
	printf("\nworld %s, medians over the repetitions:\n", world);
	const auto show = [&](const char *key, double value, int decimals) {
		if (value > 0)
			printf("result %s %s %.*f\n", world, key, decimals, value);
	};
	show("library_ns", reporter.median("library"), 1);
	show("syscall_floor_ns", reporter.median("syscall_floor"), 1);
	show("stdio_floor_ns", reporter.median("stdio_floor"), 1);
	show("glibc_ns", reporter.median("glibc"), 1);
	show("compose_ns", reporter.median("compose"), 1);
	for (const pairing &p : pairings) {
		const std::string name = p.name;
		show((name + "_side_ns").c_str(), reporter.median(name + ".side_ns"), 1);
		show((name + "_floor_ns").c_str(), reporter.median(name + ".floor_ns"), 1);
		show(p.ratio, reporter.median(name + ".side_over_floor"), 3);
	}
	return 0;
}
