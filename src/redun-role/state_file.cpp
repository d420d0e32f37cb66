#include "state_file.h"

#include "descriptor.h"
#include "output.h"
#include "trust.h"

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

// The directory that holds path: "." for a bare name; false when it does
// not fit.
bool parent_of(const char *path, char (&parent)[PATH_MAX])
{
	const char *slash = strrchr(path, '/');
	if (slash == nullptr)
		return snprintf(parent, sizeof parent, ".") > 0;
	const int length = slash == path ? 1 : static_cast<int>(slash - path);
	return snprintf(parent, sizeof parent, "%.*s", length, path) <
	       static_cast<int>(sizeof parent);
}

void make_parent_directory(const char *path)
{
	char parent[PATH_MAX];
	if (strchr(path, '/') == nullptr || !parent_of(path, parent))
		return;
	if (mkdir(parent, 0755) != 0 && errno != EEXIST)
		log_line({parent, ": ", strerror(errno)});
}

bool own_regular_file(const struct stat &st)
{
	return S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

// A file of this user's own made afresh at path, or -1 with errno set. A
// leftover there (from a watcher killed before its rename) goes only when
// it is the watcher's own regular file: a FIFO would hold the open, and
// someone else's file would become the state file. EEXIST: something else
// is in the way.
int create_fresh(const char *path)
{
	// O_NONBLOCK: nothing the open meets may make the watcher wait.
	constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
	const int fd = open(path, flags, 0644);
	if (fd >= 0 || errno != EEXIST)
		return fd;
	struct stat st {};
	if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) != 0 || !own_regular_file(st)) {
		errno = EEXIST;
		return -1;
	}
	if (unlink(path) != 0)
		return -1;
	return open(path, flags, 0644);
}

bool write_fresh(int fd, std::string_view text)
{
	int error = 0;
	if (!write_all(fd, text, error)) {
		errno = error;
		return false;
	}
	return fsync(fd) == 0;
}

// The rename lasts only once the directory that holds it is on disk.
bool sync_directory(const char *path)
{
	char parent[PATH_MAX];
	if (!parent_of(path, parent)) {
		errno = ENAMETOOLONG;
		return false;
	}
	const descriptor dir(open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	return dir.get() >= 0 && fsync(dir.get()) == 0;
}

} // namespace

const char *state_directory_refusal(const char *path, bool make_parent)
{
	static distrust why;
	char parent[PATH_MAX];
	if (!parent_of(path, parent)) {
		(void)snprintf(why.data(), why.size(), "%s", strerror(ENAMETOOLONG));
		return why.data();
	}
	if (make_parent && mkdir(parent, 0755) != 0 && errno != EEXIST) {
		(void)snprintf(why.data(), why.size(), "%s: %s", parent, strerror(errno));
		return why.data();
	}
	if (!trusted_path(parent, why))
		return why.data();
	struct stat st {};
	if (stat(parent, &st) != 0 || !S_ISDIR(st.st_mode)) {
		(void)snprintf(why.data(), why.size(), "%s is not a directory", parent);
		return why.data();
	}
	return nullptr;
}

std::optional<role> read_kept_role(const char *path)
{
	// Neither a link nor a FIFO is followed or waited on.
	const descriptor fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
	struct stat st {};
	if (fd.get() < 0 && errno == ENOENT)
		return std::nullopt;
	if (fd.get() < 0 && errno != ELOOP) {
		log_line({path, ": ", strerror(errno), ": no role kept"});
		return std::nullopt;
	}
	if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !own_regular_file(st)) {
		log_line({path, ": not a regular file of this user: ignored"});
		return std::nullopt;
	}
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
	const descriptor fd(create_fresh(fresh));
	if (fd.get() < 0 && errno == EEXIST) {
		log_line({path, ": cannot keep the role handled: ", fresh,
			  " is in the way: not a regular file of this user"});
		return;
	}
	char text[16];
	const int length = snprintf(text, sizeof text, "%s\n", role_name(r).data());
	if (fd.get() < 0 || !write_fresh(fd.get(), {text, static_cast<size_t>(length)}) ||
	    rename(fresh, path) != 0) {
		log_line({path, ": cannot keep the role handled: ", strerror(errno)});
		if (fd.get() >= 0)
			(void)unlink(fresh);
		return;
	}
	if (!sync_directory(path))
		log_line(
			{path, ": kept, but its directory could not be synced: ", strerror(errno)});
}

} // namespace redun_role
