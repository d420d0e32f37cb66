// call_driver library|floor|none N: makes N host-name requests through the
// library, or the floor's calls N times, or nothing; for counting system
// calls under strace, where the difference between two N gives the calls of
// one request.
//
// call_driver allocs: counts heap allocations during one request, by their
// immediate caller. The program replaces malloc and its relatives, so libc's
// own allocations (fopen's FILE, the stream's buffer) are seen as well. It
// exits 1 when code of the library allocates, or when a request through the
// library allocates more than the floor's calls do.
#include "bench_world.h"
#include "floor_calls.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *p);
}

namespace {

bool counting = false;
size_t allocations = 0;
size_t own_allocations = 0; // immediate caller inside libquilcustom.so
std::array<void *, 8> callers{};
uintptr_t library_begin = 0, library_end = 0;

void note(void *caller)
{
	if (!counting)
		return;
	if (allocations < callers.size())
		callers[allocations] = caller;
	allocations++;
	const auto at = reinterpret_cast<uintptr_t>(caller);
	if (at >= library_begin && at < library_end)
		own_allocations++;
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

void floor_request()
{
	char line[100];
	redun_status status{};
	qc_bench::floor_calls(line, status);
}

struct tally {
	size_t total = 0;
	size_t own = 0;
};

// The library's mapped extent, found before counting, so that malloc
// attributes a call with two comparisons.
int find_library(dl_phdr_info *info, size_t, void *)
{
	const char *slash = strrchr(info->dlpi_name, '/');
	if (strcmp(slash != nullptr ? slash + 1 : info->dlpi_name, "libquilcustom.so") != 0)
		return 0;
	for (int i = 0; i < info->dlpi_phnum; i++) {
		const ElfW(Phdr) &ph = info->dlpi_phdr[i];
		if (ph.p_type != PT_LOAD)
			continue;
		const uintptr_t begin = info->dlpi_addr + ph.p_vaddr, end = begin + ph.p_memsz;
		if (library_begin == 0 || begin < library_begin)
			library_begin = begin;
		if (end > library_end)
			library_end = end;
	}
	return 1;
}

const char *object_of(void *address)
{
	Dl_info info{};
	if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
		return "?";
	const char *slash = strrchr(info.dli_fname, '/');
	return slash != nullptr ? slash + 1 : info.dli_fname;
}

tally count(void (*request)(), int calls, const char *label)
{
	allocations = own_allocations = 0;
	counting = true;
	for (int i = 0; i < calls; i++)
		request();
	counting = false;

	printf("%s: %zu allocation(s) in %d request(s), %zu by the library's code", label,
	       allocations, calls, own_allocations);
	for (size_t i = 0; i < allocations && i < 4; i++)
		printf("%s %s", i == 0 ? "; first from" : ",", object_of(callers[i]));
	printf("\n");
	return {allocations, own_allocations};
}

int allocs()
{
	if (dl_iterate_phdr(find_library, nullptr) == 0) {
		printf("FAIL: libquilcustom.so is not loaded\n");
		return 1;
	}
	// In this order: the library's first request is also the process's.
	const tally first = count(library_request, 1, "library, first request");
	const tally library = count(library_request, 100, "library");
	count(floor_request, 1, "floor, first request");
	const tally floor = count(floor_request, 100, "floor");

	printf("result allocs library_own %zu\n", first.own + library.own);
	printf("result allocs library_per_call %.2f\n", static_cast<double>(library.total) / 100);
	printf("result allocs floor_per_call %.2f\n", static_cast<double>(floor.total) / 100);
	int failed = 0;
	if (first.own + library.own != 0) {
		printf("FAIL: code of the library allocated\n");
		failed = 1;
	}
	if (library.total > floor.total) {
		printf("FAIL: a request through the library allocates more than the floor's\n");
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
	else if (argc == 3 && strcmp(argv[1], "floor") == 0)
		request = floor_request;
	else if (argc != 3 || strcmp(argv[1], "none") != 0) {
		fprintf(stderr, "usage: %s library|floor|none N | allocs\n", argv[0]);
		return 2;
	}
	const long n = strtol(argv[2], nullptr, 10);
	for (long i = 0; request != nullptr && i < n; i++)
		request();
	return 0;
}
