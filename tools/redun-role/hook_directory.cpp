#include "hook_directory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace redun_role {

namespace {

bool writable_by_others(const struct stat &st)
{
	return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

} // namespace

// Letters, digits, '_' and '-', so that packaging leftovers (foo.dpkg-old)
// and editors' backups (foo~) never run.
bool runnable_name(std::string_view name)
{
	return !name.empty() && std::ranges::all_of(name, [](char c) {
		return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		       c == '_' || c == '-';
	});
}

bool next_name(DIR *dir, const char *after, std::array<char, NAME_MAX + 1> &found)
{
	bool any = false;
	rewinddir(dir);
	while (const dirent *entry = readdir(dir)) {
		const char *name = entry->d_name;
		if (!runnable_name(name) || (after[0] != '\0' && strcmp(name, after) <= 0))
			continue;
		if (!any || strcmp(name, found.data()) < 0) {
			(void)snprintf(found.data(), found.size(), "%s", name);
			any = true;
		}
	}
	return any;
}

const char *directory_refusal(int dir_fd)
{
	struct stat st {};
	if (fstat(dir_fd, &st) != 0)
		return strerror(errno);
	// Whoever could put a file there could run it as this watcher's user.
	if (writable_by_others(st))
		return "writable by group or others";
	return nullptr;
}

hook_verdict check_hook(int dir_fd, const char *name, const char *&why)
{
	struct stat st {};
	if (fstatat(dir_fd, name, &st, 0) != 0 || !S_ISREG(st.st_mode) ||
	    (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
		return hook_verdict::skip;
	// As cron and sshd refuse such files: whoever could change the hook
	// could run anything as this watcher's user.
	if (writable_by_others(st)) {
		why = "writable by group or others";
		return hook_verdict::refuse;
	}
	if (geteuid() == 0 && st.st_uid != 0) {
		why = "not owned by root";
		return hook_verdict::refuse;
	}
	return hook_verdict::run;
}

} // namespace redun_role
