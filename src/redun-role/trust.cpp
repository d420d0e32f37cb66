#include "trust.h"

#include "descriptor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace redun_role {

namespace {

// The kernel's own bound on the links one lookup follows (ELOOP).
constexpr int max_links = 40;

// A small file of /proc as text; false when it cannot be read whole.
bool read_proc(const char *path, char *text, size_t size)
{
	const descriptor fd(open(path, O_RDONLY | O_CLOEXEC));
	if (fd.get() < 0)
		return false;
	size_t length = 0;
	ssize_t n = 0;
	while (length < size - 1 && ((n = read(fd.get(), text + length, size - 1 - length)) > 0 ||
				     (n < 0 && errno == EINTR)))
		if (n > 0)
			length += static_cast<size_t>(n);
	text[length] = '\0';
	return n == 0;
}

// Whether no line of this user namespace's uid_map ("inside outside count")
// takes in uid. The initial namespace maps every uid.
bool unmapped(uid_t uid)
{
	// Up to 340 lines of three numbers; a map that does not fit counts as
	// mapping everything.
	char map[16384];
	if (!read_proc("/proc/self/uid_map", map, sizeof map))
		return false;
	for (const char *at = map; *at != '\0';) {
		char *end = nullptr;
		const unsigned long inside = strtoul(at, &end, 10);
		(void)strtoul(end, &end, 10);
		const unsigned long count = strtoul(end, &end, 10);
		if (end == at)
			return false;
		if (uid >= inside && uid - inside < count)
			return false;
		at = end;
		while (*at == '\n' || *at == ' ')
			++at;
	}
	return true;
}

bool overflow_uid(uid_t uid)
{
	char text[16];
	return read_proc("/proc/sys/kernel/overflowuid", text, sizeof text) &&
	       strtoul(text, nullptr, 10) == uid;
}

bool owner_trusted(const struct stat &st, const char *path, distrust &why)
{
	if (trusted_owner(st.st_uid))
		return true;
	(void)snprintf(why.data(), why.size(), "%s is owned by uid %u", path,
		       static_cast<unsigned>(st.st_uid));
	return false;
}

bool closed_to_others(const struct stat &st, const char *path, distrust &why)
{
	if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
		return true;
	(void)snprintf(why.data(), why.size(), "%s is writable by group or others", path);
	return false;
}

// Whether only a trusted owner can rename, remove or replace the entry
// below the directory dir. In a sticky directory only the entry's owner and
// the directory's may, so a root-owned hook in /tmp stays root's.
bool holds_fast(const struct stat &dir, const char *dir_path, const struct stat &entry,
		const char *entry_path, distrust &why)
{
	if (!owner_trusted(dir, dir_path, why))
		return false;
	if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) != 0)
		return owner_trusted(entry, entry_path, why);
	return closed_to_others(dir, dir_path, why);
}

// A path walked as the kernel resolves it, one entry at a time, each judged
// before it is taken.
class path_walk {
public:
	explicit path_walk(distrust &why) : why_(why) {}
	bool run(const char *path);

private:
	bool fail(const char *where, int error)
	{
		(void)snprintf(why_.data(), why_.size(), "%s: %s", where, strerror(error));
		return false;
	}
	const char *where() const { return at_[0] != '\0' ? at_ : "/"; }
	std::string_view take_name();
	bool to_root();
	bool up();
	bool enter(std::string_view name);
	bool follow(const char *link);

	distrust &why_;
	char rest_[PATH_MAX]{}; // what is left to walk, from next_ on
	const char *next_ = rest_;
	char at_[PATH_MAX]{}; // the real path walked so far: "" for /
	struct stat dir_ {};  // what at_ names
	int links_ = 0;
};

bool path_walk::run(const char *path)
{
	char cwd[PATH_MAX] = "";
	if (path[0] != '/' && getcwd(cwd, sizeof cwd) == nullptr)
		return fail(".", errno);
	if (snprintf(rest_, sizeof rest_, "%s/%s", cwd, path) >= static_cast<int>(sizeof rest_))
		return fail(path, ENAMETOOLONG);
	if (!to_root())
		return false;
	for (std::string_view name = take_name(); !name.empty(); name = take_name())
		if (name != "." && !(name == ".." ? up() : enter(name)))
			return false;
	// Where the path leads: no sticky bit excuses the file itself.
	return owner_trusted(dir_, where(), why_) && closed_to_others(dir_, where(), why_);
}

std::string_view path_walk::take_name()
{
	while (*next_ == '/')
		++next_;
	const char *end = strchrnul(next_, '/');
	const std::string_view name(next_, static_cast<size_t>(end - next_));
	next_ = end;
	return name;
}

bool path_walk::to_root()
{
	at_[0] = '\0';
	return lstat("/", &dir_) == 0 || fail("/", errno);
}

bool path_walk::up()
{
	if (char *slash = strrchr(at_, '/'))
		*slash = '\0';
	return lstat(where(), &dir_) == 0 || fail(where(), errno);
}

bool path_walk::enter(std::string_view name)
{
	char entry[PATH_MAX];
	struct stat st {};
	if (snprintf(entry, sizeof entry, "%s/%.*s", at_, static_cast<int>(name.size()),
		     name.data()) >= static_cast<int>(sizeof entry))
		return fail(where(), ENAMETOOLONG);
	if (lstat(entry, &st) != 0)
		return fail(entry, errno);
	if (!holds_fast(dir_, where(), st, entry, why_))
		return false;
	if (S_ISLNK(st.st_mode))
		return follow(entry);
	memcpy(at_, entry, sizeof entry);
	dir_ = st;
	return true;
}

// What the link leads to takes its place, and is walked in turn.
bool path_walk::follow(const char *link)
{
	if (++links_ > max_links)
		return fail(link, ELOOP);
	char target[PATH_MAX];
	char spliced[PATH_MAX];
	const ssize_t length = readlink(link, target, sizeof target - 1);
	if (length < 0)
		return fail(link, errno);
	target[length] = '\0';
	if (snprintf(spliced, sizeof spliced, "%s/%s", target, next_) >=
	    static_cast<int>(sizeof spliced))
		return fail(link, ENAMETOOLONG);
	memcpy(rest_, spliced, sizeof spliced);
	next_ = rest_;
	return target[0] != '/' || to_root();
}

} // namespace

bool trusted_owner(uid_t uid)
{
	return uid == 0 || uid == geteuid() || (overflow_uid(uid) && unmapped(uid));
}

bool trusted_path(const char *path, distrust &why)
{
	return path_walk(why).run(path);
}

} // namespace redun_role
