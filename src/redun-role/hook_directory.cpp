#include "hook_directory.h"

#include "trust.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace redun_role {

// Letters, digits, '_' and '-', so that packaging leftovers (foo.dpkg-old)
// and editors' backups (foo~) never run.
bool runnable_name(std::string_view name)
{
	return !name.empty() && std::ranges::all_of(name, [](char c) {
		return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		       c == '_' || c == '-';
	});
}

bool next_name(DIR *dir, const char *after, std::array<char, NAME_MAX + 1> &found, bool every)
{
	bool any = false;
	rewinddir(dir);
	while (const dirent *entry = readdir(dir)) {
		const char *name = entry->d_name;
		const bool listed = every ? strcmp(name, ".") != 0 && strcmp(name, "..") != 0
					  : runnable_name(name);
		if (!listed || (after[0] != '\0' && strcmp(name, after) <= 0))
			continue;
		if (!any || strcmp(name, found.data()) < 0) {
			(void)snprintf(found.data(), found.size(), "%s", name);
			any = true;
		}
	}
	return any;
}

const char *directory_refusal(const char *dir)
{
	// Whoever could put a file there could run it as this watcher's user.
	static distrust why;
	return trusted_path(dir, why) ? nullptr : why.data();
}

namespace {

// Why the entry is no file to run, or nullptr when it is one.
const char *not_runnable(int dir_fd, const char *name)
{
	struct stat st {};
	if (fstatat(dir_fd, name, &st, 0) != 0)
		return strerror(errno);
	if (!S_ISREG(st.st_mode))
		return "not a regular file";
	if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
		return "not executable";
	return nullptr;
}

} // namespace

hook_verdict check_hook(const char *dir, int dir_fd, const char *name, const char *&why)
{
	why = not_runnable(dir_fd, name);
	if (why != nullptr)
		return hook_verdict::skip;
	// As cron and sshd refuse such files: whoever could change the hook,
	// or where a link of it leads, could run anything as this watcher's
	// user. Once nobody else can, the path run is the path judged.
	static distrust reason;
	char path[PATH_MAX];
	if (snprintf(path, sizeof path, "%s/%s", dir, name) >= static_cast<int>(sizeof path)) {
		why = strerror(ENAMETOOLONG);
		return hook_verdict::refuse;
	}
	if (!trusted_path(path, reason)) {
		why = reason.data();
		return hook_verdict::refuse;
	}
	return hook_verdict::run;
}

const char *skip_reason(int dir_fd, const char *name)
{
	if (!runnable_name(name))
		return "its name holds more than letters, digits, '_' and '-'";
	return not_runnable(dir_fd, name);
}

} // namespace redun_role
