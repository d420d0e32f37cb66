// call_driver library|syscall-floor|stdio-floor|none N: makes N host-name
// requests through the library, or one floor's calls (floor_calls.h) N
// times, or nothing; for counting system calls under strace, where the
// difference between two N gives the calls of one request and the program
// that makes none gives what a process makes anyway.
//
// call_driver allocs: counts every heap allocation made while requests run,
// libc's on the library's behalf included. The program replaces malloc and
// its relatives, which libc's own calls reach as well. The library's first
// request is the process's first, then more of them in each world the double
// can play (the world as it is, on a unit); it exits 1 when any of them
// allocates. The floors are counted after it: the stdio floor's stream
// shows that the counting sees libc's allocations.
#include "bench_world.h"
#include "floor_calls.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
void __libc_free(void *p);
}

namespace {

bool counting = false;
size_t allocations = 0;
std::array<void *, 4> callers{};

void note(void *caller)
{
	if (!counting)
		return;
	if (allocations < callers.size())
		callers[allocations] = caller;
	allocations++;
}

#define QC_CALLER __builtin_extract_return_addr(__builtin_return_address(0))

} // namespace

extern "C" {

void *malloc(size_t size)
{
	note(QC_CALLER);
	return __libc_malloc(size);
}

void *calloc(size_t n, size_t size)
{
	note(QC_CALLER);
	return __libc_calloc(n, size);
}

void *realloc(void *p, size_t size)
{
	note(QC_CALLER);
	return __libc_realloc(p, size);
}

void *memalign(size_t alignment, size_t size)
{
	note(QC_CALLER);
	return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
	note(QC_CALLER);
	return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
	note(QC_CALLER);
	void *p = __libc_memalign(alignment, size);
	if (p == nullptr)
		return ENOMEM;
	*out = p;
	return 0;
}

void *valloc(size_t size)
{
	note(QC_CALLER);
	return __libc_valloc(size);
}

void *pvalloc(size_t size)
{
	note(QC_CALLER);
	return __libc_pvalloc(size);
}

void free(void *p)
{
	__libc_free(p);
}

} // extern "C"

namespace {

void library_request()
{
	char name[100];
	gethostname(name, sizeof name);
}

template <qc_bench::floor_fn floor> void floor_request()
{
	char name[100];
	redun_status status{};
	floor(name, status);
}

const char *object_of(void *address)
{
	Dl_info info{};
	if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
		return "?";
	const char *slash = strrchr(info.dli_fname, '/');
	return slash != nullptr ? slash + 1 : info.dli_fname;
}

size_t count(void (*request)(), int calls, const char *label)
{
	allocations = 0;
	{
		const qc_bench::quiet_stderr quiet;
		counting = true;
		for (int i = 0; i < calls; i++)
			request();
		counting = false;
	}
	printf("%s: %zu allocation(s) in %d request(s)", label, allocations, calls);
	for (size_t i = 0; i < allocations && i < callers.size(); i++)
		printf("%s %s", i == 0 ? "; first from" : ",", object_of(callers[i]));
	printf("\n");
	return allocations;
}

// The worlds the library's requests are counted in, after the process's
// first request: every path of a request, the diagnostic's included.
struct world {
	const char *label;
	void (*set_up)();
};

#ifdef QC_BENCH_DOUBLE
const world worlds[] = {
	{"library, standby unit", [] {}},
	{"library, active unit", [] { qc_double::settings().state = REDUN_STATE_ACTIVE; }},
	{"library, no device (diagnostic)",
	 [] {
		 qc_double::settings().device = qc_double::device_kind::open_fails;
		 qc_double::settings().error = ENOENT;
	 }},
	{"library, request fails with an unknown errno (diagnostic)",
	 [] {
		 qc_double::settings().device = qc_double::device_kind::request_fails;
		 qc_double::settings().error = 4242;
	 }},
	{"library, unreadable host-name file",
	 [] { qc_double::settings().file = qc_double::file_kind::read_error; }},
	{"library, no host-name file",
	 [] { qc_double::settings().file = qc_double::file_kind::missing; }},
};
#else
const world worlds[] = {{"library, this unit", [] {}}};
#endif

// The world of set_up_world, whatever a world before it changed.
void reset_world()
{
#ifdef QC_BENCH_DOUBLE
	qc_double::settings() = qc_double::config{};
#endif
	qc_bench::set_up_world();
}

int allocs()
{
	void *bound = dlsym(RTLD_DEFAULT, "gethostname");
	Dl_info info{};
	if (bound == nullptr || dladdr(bound, &info) == 0 || info.dli_fname == nullptr ||
	    strstr(info.dli_fname, "libquilcustom.so") == nullptr) {
		printf("FAIL: gethostname is not the library's\n");
		return 1;
	}
	// In this order: the library's first request is also the process's.
	size_t library = count(library_request, 1, "library, first request of the process");
	for (const world &w : worlds) {
		reset_world();
		w.set_up();
		library += count(library_request, 100, w.label);
	}
	reset_world();
	const size_t syscall_floor =
		count(floor_request<qc_bench::syscall_floor>, 100, "system-call floor");
	const size_t stdio_floor = count(floor_request<qc_bench::stdio_floor>, 100, "stdio floor");

	printf("result allocs library_total %zu\n", library);
	printf("result allocs syscall_floor_per_call %.2f\n",
	       static_cast<double>(syscall_floor) / 100);
	printf("result allocs stdio_floor_per_call %.2f\n", static_cast<double>(stdio_floor) / 100);
	int failed = 0;
	if (library != 0) {
		printf("FAIL: a request through the library allocated\n");
		failed = 1;
	}
	if (stdio_floor == 0) {
		printf("FAIL: the stdio floor's stream went uncounted: libc's allocations are "
		       "not seen\n");
		failed = 1;
	}
	return failed;
}

} // namespace

int main(int argc, char **argv)
{
	qc_bench::set_up_world();
	if (argc == 2 && strcmp(argv[1], "allocs") == 0)
		return allocs();

	void (*request)() = nullptr;
	if (argc == 3 && strcmp(argv[1], "library") == 0)
		request = library_request;
	else if (argc == 3 && strcmp(argv[1], "syscall-floor") == 0)
		request = floor_request<qc_bench::syscall_floor>;
	else if (argc == 3 && strcmp(argv[1], "stdio-floor") == 0)
		request = floor_request<qc_bench::stdio_floor>;
	else if (argc != 3 || strcmp(argv[1], "none") != 0) {
		fprintf(stderr, "usage: %s library|syscall-floor|stdio-floor|none N | allocs\n",
			argv[0]);
		return 2;
	}
	const long n = strtol(argv[2], nullptr, 10);
	for (long i = 0; request != nullptr && i < n; i++)
		request();
	return 0;
}
