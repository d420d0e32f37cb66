// gethostname(): the first line of "/etc/hostname", marked with
// standby_prompt_trailer on the standby unit.
//
// <unistd.h> is deliberately not included: it declares the buffer nonnull,
// which would let the optimiser delete the null check below.
#include "quilcustom.h"

#include "../redun/role.h"
#include "../support/call_lock.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int gethostname(char *name, size_t len);

extern "C" {
__attribute__((visibility("default"))) constinit char standby_prompt_trailer[10] = "(standby)";
}

namespace {

constexpr size_t HOSTNAME_BUF_LEN = 100;
constexpr size_t COMPOSED_BUF_LEN = 110;
static_assert(HOSTNAME_BUF_LEN - 1 + sizeof standby_prompt_trailer + 1 == COMPOSED_BUF_LEN,
	      "a 99-character name and a full 10-byte trailer fit with their terminator");

constinit char raw_hostname[HOSTNAME_BUF_LEN] = {};
constinit char composed_hostname[COMPOSED_BUF_LEN] = {};

class file_stream {
public:
	file_stream(const char *path, const char *mode) : file_(fopen(path, mode)) {}
	~file_stream()
	{
		if (file_ != nullptr)
			(void)fclose(file_); // read-only: nothing is lost
	}
	file_stream(const file_stream &) = delete;
	file_stream &operator=(const file_stream &) = delete;
	FILE *get() const { return file_; }

private:
	FILE *file_;
};

int compose_hostname()
{
	const file_stream file("/etc/hostname", "re");
	if (file.get() == nullptr)
		return -1;

	if (fgets(raw_hostname, sizeof raw_hostname, file.get()) == nullptr) {
		raw_hostname[0] = '\0';
	} else {
		// The line's own terminator is not part of the name.
		const size_t n = strlen(raw_hostname);
		if (n > 0 && raw_hostname[n - 1] == '\n')
			raw_hostname[n - 1] = '\0';
	}

	// The role is asked with the file still open, as the name was read.
	if (quilcustom::redun_is_active() == quilcustom::role_standby)
		// Any program may overwrite the trailer: never read past its 10 bytes.
		(void)snprintf(composed_hostname, COMPOSED_BUF_LEN, "%s%.*s", raw_hostname,
			       static_cast<int>(sizeof standby_prompt_trailer),
			       standby_prompt_trailer);
	else
		(void)snprintf(composed_hostname, HOSTNAME_BUF_LEN, "%s", raw_hostname);
	return 0;
}

} // namespace

int gethostname(char *name, size_t len)
{
	if (name == nullptr)
		return -1;
	if (len > HOSTNAME_BUF_LEN)
		len = HOSTNAME_BUF_LEN;

	const quilcustom::call_guard guard;
	if (compose_hostname() != 0) {
		if (len > 0)
			name[0] = '\0';
		return 0;
	}
	// strncpy semantics: zero-padded to len, unterminated when the name
	// has len characters or more.
	size_t i = 0;
	for (; i < len && composed_hostname[i] != '\0'; i++)
		name[i] = composed_hostname[i];
	memset(name + i, 0, len - i);
	return 0;
}
