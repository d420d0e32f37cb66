// qc-unit-bench: the cost of a host-name request and of being preloaded, timed
// on the unit itself, for targets that no benchmark framework is built for.
// See usage_text below; bench/ppc.sh runs it on the ppc unit.
//
// calls: the library's gethostname (the process-wide binding, as every program
// gets it), the two floors (floor_calls.h) and glibc's own gethostname, each
// timed over a batch of calls, all four in every round, in an order that
// rotates from round to round, so that a drift of the machine falls on every
// side alike. Each figure is a median over the rounds; each ratio is the
// median of the rounds' ratios, not a ratio of medians.
//
// startup: a trivial program spawned with the library preloaded, with an
// empty shared object preloaded and with nothing preloaded, in rounds of
// runs; each round's figure is the median of its runs, and the ratio is the
// median of the rounds' library / empty.
//
// Nothing is timed before the world has been checked: the name the library
// hands out is the one expected, the floors answer as the library does, and
// the trivial program starts cleanly with each object; any difference is
// reported and the program exits 1.
#include "floor_calls.h"

#include "bench_world.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

constexpr int status_mismatch = 1;
constexpr int status_usage = 2;
constexpr int status_output = 74;

const char usage_text[] =
	"usage: qc-unit-bench calls --expect NAME [--rounds N] [--batch N]\n"
	"       qc-unit-bench startup --library LIB --empty OBJECT --program PROGRAM\n"
	"                     [--rounds N] [--runs N]\n"
	"Times, on the machine it runs on, a host-name request through the library\n"
	"this program is linked with against the same system calls made directly,\n"
	"the same request through stdio and glibc's own gethostname (calls), or the\n"
	"start-up of PROGRAM with LIB preloaded against the same with OBJECT, an\n"
	"empty shared object, preloaded (startup). Figures are medians over rounds\n"
	"in which every side runs; lines that start with \"result \" hold them.\n"
	"\n"
	"  --expect NAME    the name the library must hand out here; nothing is\n"
	"                   timed otherwise\n"
	"  --rounds N       rounds (calls: 1000, startup: 80)\n"
	"  --batch N        calls of each side timed together in a round (20)\n"
	"  --library LIB, --empty OBJECT\n"
	"                   the shared objects preloaded into PROGRAM\n"
	"  --program PROGRAM\n"
	"                   a trivial program, which must exit 0 and write nothing\n"
	"  --runs N         runs of each side in a round (10)\n"
	"  -h, --help       show this text\n"
	"  --version        show the version\n"
	"\n"
	"Exit status: 0 when the figures were printed; 1 when the world is not the\n"
	"one expected (the name, a floor, a failed start-up: said why); 2 for bad\n"
	"arguments; 74 when standard output cannot be written.\n";

double now_ns()
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	const size_t n = v.size();
	return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The first and third quartiles, the median's way of taking the halves.
std::pair<double, double> quartiles(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	const size_t half = v.size() / 2;
	return {median({v.begin(), v.begin() + static_cast<long>(half)}),
		median({v.end() - static_cast<long>(half), v.end()})};
}

using gethostname_fn = int (*)(char *, size_t);

bool defined_in(void *symbol, const char *file)
{
	Dl_info info{};
	return symbol != nullptr && dladdr(symbol, &info) != 0 && info.dli_fname != nullptr &&
	       strstr(info.dli_fname, file) != nullptr;
}

// RTLD_NEXT from the program would reach the library first, as every
// program's call does; libc's own definition is asked for by libc's handle.
gethostname_fn glibc_gethostname = nullptr;

qc_bench::outcome library_side(char (&name)[100], redun_status &)
{
	return gethostname(name, sizeof name) == 0 ? qc_bench::outcome::answered
						   : qc_bench::outcome::failed;
}

qc_bench::outcome glibc_side(char (&name)[100], redun_status &)
{
	return glibc_gethostname(name, sizeof name) == 0 ? qc_bench::outcome::answered
							 : qc_bench::outcome::failed;
}

struct side {
	const char *key;
	qc_bench::floor_fn call;
};

const side sides[] = {
	{"library", library_side},
	{"syscall_floor", qc_bench::syscall_floor},
	{"stdio_floor", qc_bench::stdio_floor},
	{"glibc", glibc_side},
};
constexpr size_t side_count = sizeof sides / sizeof sides[0];

struct options {
	std::string mode;
	std::string expect;
	bool have_expect = false;
	std::string library, empty, program;
	long rounds = 0;
	long batch = 20;
	long runs = 10;
};

int mismatch(const char *what)
{
	fprintf(stderr, "qc-unit-bench: %s; nothing timed\n", what);
	return status_mismatch;
}

// Before any timing: the world is the one the figures claim to be from.
int check_calls_world(const options &o)
{
	if (!defined_in(reinterpret_cast<void *>(&gethostname), "libquilcustom.so"))
		return mismatch("gethostname is not the library's");
	void *libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
	void *fn = libc != nullptr ? dlsym(libc, "gethostname") : nullptr;
	if (!defined_in(fn, "libc.so"))
		return mismatch("glibc's own gethostname is not found");
	glibc_gethostname = reinterpret_cast<gethostname_fn>(fn);

	char library[100]{};
	char floor[100]{};
	char line[100]{};
	char glibc[100]{};
	redun_status status{};
	qc_bench::outcome library_result, floor_result, stdio_result, glibc_result;
	{
		const qc_bench::quiet_stderr quiet;
		library_result = library_side(library, status);
		floor_result = qc_bench::syscall_floor(floor, status);
		stdio_result = qc_bench::stdio_floor(line, status);
		glibc_result = glibc_side(glibc, status);
	}
	if (library_result != qc_bench::outcome::answered ||
	    strncmp(library, o.expect.c_str(), sizeof library) != 0) {
		fprintf(stderr, "qc-unit-bench: the library gave \"%.*s\", not \"%s\"\n",
			static_cast<int>(sizeof library), library, o.expect.c_str());
		return mismatch("not the unit expected");
	}
	if (floor_result == qc_bench::outcome::failed ||
	    strncmp(floor, o.expect.c_str(), sizeof floor) != 0)
		return mismatch("the system-call floor does not make the library's request here");
	if (stdio_result != floor_result)
		return mismatch("the stdio floor does not make the library's request here");
	if (glibc_result != qc_bench::outcome::answered || glibc[0] == '\0')
		return mismatch("glibc's gethostname fails");
	printf("checked: the library gives \"%s\"; the floors answer alike (%s)\n",
	       o.expect.c_str(),
	       floor_result == qc_bench::outcome::no_device ? "no device" : "the device answers");
	return 0;
}

int run_calls(const options &o)
{
	if (const int failed = check_calls_world(o); failed != 0)
		return failed;
	const long rounds = o.rounds > 0 ? o.rounds : 1000;
	std::vector<double> per_call[side_count];
	char name[100];
	redun_status status{};
	{
		const qc_bench::quiet_stderr quiet;
		// Round -1 warms the caches and is not kept.
		for (long round = -1; round < rounds; round++) {
			for (size_t k = 0; k < side_count; k++) {
				const size_t s = (static_cast<size_t>(round + 1) + k) % side_count;
				const double start = now_ns();
				for (long i = 0; i < o.batch; i++) {
					sides[s].call(name, status);
					asm volatile("" : : "r"(name) : "memory");
				}
				const double elapsed = now_ns() - start;
				if (round >= 0)
					per_call[s].push_back(elapsed /
							      static_cast<double>(o.batch));
			}
		}
	}
	std::vector<double> over[side_count];
	for (long r = 0; r < rounds; r++)
		for (size_t s = 0; s < side_count; s++)
			over[s].push_back(per_call[0][static_cast<size_t>(r)] /
					  per_call[s][static_cast<size_t>(r)]);
	std::vector<double> floors;
	for (long r = 0; r < rounds; r++)
		floors.push_back(per_call[1][static_cast<size_t>(r)] /
				 per_call[2][static_cast<size_t>(r)]);

	printf("%ld rounds of %ld calls of each side\n", rounds, o.batch);
	for (size_t s = 0; s < side_count; s++) {
		const auto [q1, q3] = quartiles(per_call[s]);
		printf("result calls %s_ns %.1f\n", sides[s].key, median(per_call[s]));
		printf("  %s: rounds' quartiles %.1f-%.1f ns a call\n", sides[s].key, q1, q3);
	}
	for (size_t s = 1; s < side_count; s++) {
		const auto [q1, q3] = quartiles(over[s]);
		printf("result calls library_over_%s %.3f\n", sides[s].key, median(over[s]));
		printf("  library / %s: rounds' quartiles %.3f-%.3f\n", sides[s].key, q1, q3);
	}
	printf("result calls syscall_floor_over_stdio_floor %.3f\n", median(floors));
	return 0;
}

// One start of the program with only LD_PRELOAD=object in its environment,
// for every side alike (an empty one preloads nothing); its standard error goes to
// err_fd, or to /dev/null for -1. Returns the time to its exit, or -1 when
// it could not be started or did not exit 0.
double start_once(const std::string &program, const std::string &object, int err_fd)
{
	const std::string preload = "LD_PRELOAD=" + object;
	char *env[] = {const_cast<char *>(preload.c_str()), nullptr};
	char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	if (err_fd >= 0)
		posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
	else
		posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
	const double start = now_ns();
	pid_t pid = 0;
	const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env);
	posix_spawn_file_actions_destroy(&actions);
	if (failed != 0)
		return -1;
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	const double elapsed = now_ns() - start;
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

// A preload that fails only makes the loader complain on standard error and
// go on: the program must start and stay silent with each object.
int check_startup_world(const options &o)
{
	for (const std::string *object : {&o.library, &o.empty}) {
		FILE *err = tmpfile();
		if (err == nullptr)
			return mismatch("no temporary file for the program's standard error");
		const bool started = start_once(o.program, *object, fileno(err)) >= 0;
		char said[200]{};
		rewind(err);
		const size_t n = fread(said, 1, sizeof said - 1, err);
		fclose(err);
		if (!started || n != 0) {
			fprintf(stderr, "qc-unit-bench: %s with %s preloaded: %s%s\n",
				o.program.c_str(), object->c_str(),
				started ? "standard error: " : "did not exit 0", said);
			return mismatch("the program does not start cleanly");
		}
	}
	printf("checked: %s starts and exits 0, silent, with each object preloaded\n",
	       o.program.c_str());
	return 0;
}

int run_startup(const options &o)
{
	if (const int failed = check_startup_world(o); failed != 0)
		return failed;
	const long rounds = o.rounds > 0 ? o.rounds : 80;
	const std::string none;
	const std::string *objects[] = {&o.library, &o.empty, &none};
	constexpr size_t object_count = sizeof objects / sizeof objects[0];
	std::vector<double> round_us[object_count];
	std::vector<double> ratios;
	for (long round = 0; round < rounds; round++) {
		std::vector<double> runs[object_count];
		for (long i = 0; i < o.runs; i++) {
			for (size_t k = 0; k < object_count; k++) {
				const size_t s =
					(static_cast<size_t>(round + i) + k) % object_count;
				const double t = start_once(o.program, *objects[s], -1);
				if (t < 0)
					return mismatch("a run of the program failed");
				runs[s].push_back(t / 1e3);
			}
		}
		for (size_t s = 0; s < object_count; s++)
			round_us[s].push_back(median(runs[s]));
		ratios.push_back(round_us[0].back() / round_us[1].back());
	}
	const auto [q1, q3] = quartiles(ratios);
	printf("%ld rounds of %ld runs of each side\n", rounds, o.runs);
	printf("result startup library_us %.1f\n", median(round_us[0]));
	printf("result startup empty_us %.1f\n", median(round_us[1]));
	printf("result startup none_us %.1f\n", median(round_us[2]));
	printf("result startup library_over_empty %.3f\n", median(ratios));
	printf("  library / empty: rounds' quartiles %.3f-%.3f\n", q1, q3);
	return 0;
}

bool positive(const char *text, long &out)
{
	char *end = nullptr;
	errno = 0;
	const long v = strtol(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || v <= 0)
		return false;
	out = v;
	return true;
}

int usage_error(const char *what, const char *arg)
{
	fprintf(stderr, "qc-unit-bench: %s%s (see qc-unit-bench --help)\n", what, arg);
	return status_usage;
}

// Writes what was printed; a failed write is an error of its own.
int finish(int status)
{
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "qc-unit-bench: standard output: %s\n", strerror(errno));
		return status_output;
	}
	return status;
}

int run(int argc, char **argv)
{
	options o;
	for (int i = 1; i < argc; i++) {
		const std::string a = argv[i];
		if (a == "-h" || a == "--help") {
			fputs(usage_text, stdout);
			return 0;
		}
		if (a == "--version") {
			printf("qc-unit-bench %s\n", QC_VERSION);
			return 0;
		}
		if (a.empty() || a[0] != '-') {
			if (!o.mode.empty())
				return usage_error("unexpected argument ", argv[i]);
			o.mode = a;
			continue;
		}
		const std::string valued[] = {"--expect", "--library", "--empty", "--program",
					      "--rounds", "--batch",   "--runs"};
		if (std::find(std::begin(valued), std::end(valued), a) == std::end(valued))
			return usage_error("unknown option ", argv[i]);
		if (i + 1 == argc)
			return usage_error("a value is needed after ", argv[i]);
		const char *value = argv[++i];
		if (a == "--expect") {
			o.expect = value;
			o.have_expect = true;
		} else if (a == "--library") {
			o.library = value;
		} else if (a == "--empty") {
			o.empty = value;
		} else if (a == "--program") {
			o.program = value;
		} else if (long *count = a == "--rounds"  ? &o.rounds
					 : a == "--batch" ? &o.batch
					 : a == "--runs"  ? &o.runs
							  : nullptr) {
			if (!positive(value, *count))
				return usage_error("not a positive number: ", value);
		}
	}
	if (o.mode == "calls") {
		if (!o.have_expect)
			return usage_error("calls needs --expect NAME", "");
		return run_calls(o);
	}
	if (o.mode == "startup") {
		if (o.library.empty() || o.empty.empty() || o.program.empty())
			return usage_error("startup needs --library, --empty and --program", "");
		return run_startup(o);
	}
	return usage_error("give calls or startup", "");
}

} // namespace

int main(int argc, char **argv)
{
	return finish(run(argc, argv));
}
