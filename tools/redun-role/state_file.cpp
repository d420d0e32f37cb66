/*
 * Reads and replaces a small file that holds one role name and a newline. keep_role writes the
 * text to a sibling, the path with .new added, flushes it and renames it over the path;
 * read_kept_role strips the newline and lets parse_role judge the rest.
 */
#include "state_file.h"

#include "descriptor.h"
#include "output.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace redun_role {

namespace {

void make_parent_directory(const char *path)
{
	char parent[PATH_MAX];
	const char *slash = strrchr(path, '/');
	// A bare name or a file directly under the root needs no directory. Only the last level is
	// made: for /run/a/b that is /run/a.
	if (slash == nullptr || slash == path || static_cast<size_t>(slash - path) >= sizeof parent)
		return;
	memcpy(parent, path, static_cast<size_t>(slash - path));
	parent[slash - path] = '\0';
	if (mkdir(parent, 0755) != 0 && errno != EEXIST)
		log_line({parent, ": ", strerror(errno)});
}

bool write_new(const char *path, std::string_view text)
{
	const descriptor fd(
		open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
	if (fd.get() < 0)
		return false;
	int error = 0;
	if (!write_all(fd.get(), text, error)) {
		errno = error;
		return false;
	}
	return fsync(fd.get()) == 0;
}

} // namespace

std::optional<role> read_kept_role(const char *path)
{
	// O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer.
	const descriptor fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
	if (fd.get() < 0)
		return std::nullopt;
	char text[32];
	ssize_t n = 0;
	do
		n = read(fd.get(), text, sizeof text);
	while (n < 0 && errno == EINTR);
	if (n <= 0)
		return std::nullopt;
	std::string_view kept(text, static_cast<size_t>(n));
	if (kept.back() == '\n')
		kept.remove_suffix(1);
	return parse_role(kept);
}

void keep_role(const char *path, role r, bool make_parent)
{
	char fresh[PATH_MAX];
	if (snprintf(fresh, sizeof fresh, "%s.new", path) >= static_cast<int>(sizeof fresh)) {
		log_line({path, ": ", strerror(ENAMETOOLONG)});
		return;
	}
	if (make_parent)
		make_parent_directory(path);
	char text[16];
	const int length = snprintf(text, sizeof text, "%s\n", role_name(r).data());
	// The rename comes only after a complete, flushed write, so a failure leaves the old file in
	// place. errno is logged before unlink can change it.
	if (!write_new(fresh, {text, static_cast<size_t>(length)}) || rename(fresh, path) != 0) {
		log_line({path, ": cannot keep the role handled: ", strerror(errno)});
		(void)unlink(fresh);
	}
}

} // namespace redun_role
