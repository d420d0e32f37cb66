// gethostname(): the first line of "/etc/hostname", marked with
// standby_prompt_trailer on the standby unit.
//
// As safe as the libc function it replaces, in threads, signal handlers and
// forked children: both name buffers live on the caller's stack, nothing is
// locked or allocated, and every call on the way (open, read, ioctl, write,
// close and string functions) is async-signal-safe.
//
// <unistd.h> is deliberately not included: it declares the buffer nonnull,
// which would let the optimiser delete the null check below.
#include "quilcustom.h"

#include "../redun/role.h"
#include "../support/cancel_guard.h"
#include "hostname_file.h"

#include <cstddef>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int gethostname(char *name, size_t len);

extern "C" {
__attribute__((visibility("default"))) constinit char standby_prompt_trailer[10] = "(standby)";
}

namespace {

using quilcustom::HOSTNAME_BUF_LEN;
constexpr size_t COMPOSED_BUF_LEN = 110;
static_assert(HOSTNAME_BUF_LEN - 1 + sizeof standby_prompt_trailer + 1 == COMPOSED_BUF_LEN,
	      "a 99-character name and a full 10-byte trailer fit with their terminator");

int compose_hostname(char (&composed_hostname)[COMPOSED_BUF_LEN])
{
	const quilcustom::hostname_file file;
	if (!file.is_open())
		return -1;
	char raw_hostname[HOSTNAME_BUF_LEN];
	file.read_first_line(raw_hostname);

	// The name may hold a NUL byte of the file: it ends there.
	size_t n = strnlen(raw_hostname, sizeof raw_hostname);
	memcpy(composed_hostname, raw_hostname, n);
	// The role is asked with the file still open, as the name was read.
	if (quilcustom::redun_is_active() == quilcustom::role_standby) {
		// Any program may overwrite the trailer: never read past its 10 bytes.
		const size_t t = strnlen(standby_prompt_trailer, sizeof standby_prompt_trailer);
		memcpy(composed_hostname + n, standby_prompt_trailer, t);
		n += t;
	}
	composed_hostname[n] = '\0';
	return 0;
}

} // namespace

int gethostname(char *name, size_t len)
{
	if (name == nullptr)
		return -1;
	if (len > HOSTNAME_BUF_LEN)
		len = HOSTNAME_BUF_LEN;

	const quilcustom::cancel_guard no_cancel;
	char composed_hostname[COMPOSED_BUF_LEN];
	if (compose_hostname(composed_hostname) != 0) {
		if (len > 0)
			name[0] = '\0';
		return 0;
	}
	// strncpy's rule: zero-padded to len, and unterminated when the name
	// has len characters or more.
	const size_t n = strnlen(composed_hostname, len);
	memcpy(name, composed_hostname, n);
	memset(name + n, 0, len - n);
	return 0;
}
