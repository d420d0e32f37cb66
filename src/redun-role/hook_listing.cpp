/*
 * Walks a hook directory in name order and reports how each entry would be treated, running none
 * of them. each_entry does the walk for both callers: run_test_hooks prints the paths that would
 * run and logs the rest with reasons, while log_skipped logs only what is no hook.
 */
#include "hook_listing.h"

#include "descriptor.h"
#include "exit_status.h"
#include "hook_directory.h"
#include "output.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace redun_role {

namespace {

// Calls each(name, fd) for every entry of dir in the C locale's order;
// false with errno when dir cannot be read.
template <typename F> bool each_entry(const char *dir, F each)
{
	const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	DIR *d = fd < 0 ? nullptr : fdopendir(fd);
	if (d == nullptr) {
		// close may change errno, which the caller reports.
		const int error = errno;
		if (fd >= 0)
			close(fd);
		errno = error;
		return false;
	}
	// Two arrays, because next_name overwrites name during its scan while still comparing against
	// last; an empty last starts from the smallest name.
	std::array<char, NAME_MAX + 1> name{};
	std::array<char, NAME_MAX + 1> last{};
	while (next_name(d, last.data(), name, true)) {
		last = name;
		each(name.data(), dirfd(d));
	}
	// Closes fd too, which d has owned since fdopendir succeeded.
	closedir(d);
	return true;
}

} // namespace

int run_test_hooks(const options &opts)
{
	const char *dir = opts.hooks_dir;
	const uid_t uid = geteuid();
	passwd entry{};
	// Stays null when the lookup fails, and the log then says "uid" instead of a name. pw_name
	// points into names.
	passwd *user = nullptr;
	char names[4096];
	(void)getpwuid_r(uid, &entry, names, sizeof names, &user);
	log_line(priority::info,
		 {"judging ", dir, " as a watcher run by ", user != nullptr ? user->pw_name : "uid",
		  " (uid ", decimal(static_cast<long long>(uid)), ") would"});
	if (const char *why = directory_refusal(dir)) {
		log_line({dir, ": ", why, ": no hook would run"});
		return exit_usage;
	}
	const bool read = each_entry(dir, [&](const char *name, int fd) {
		// Asked first because check_hook does not apply the rule on names.
		const char *why = skip_reason(fd, name);
		if (why != nullptr) {
			log_line(priority::info, {name, ": skipped: ", why});
			return;
		}
		switch (check_hook(dir, fd, name, why)) {
		case hook_verdict::run: {
			// Room for the newline and terminator after a path that check_hook has held below
			// PATH_MAX.
			char line[PATH_MAX + 2];
			const int n = snprintf(line, sizeof line, "%s/%s\n", dir, name);
			if (n > 0 && static_cast<size_t>(n) < sizeof line)
				write_out_or_exit({line, static_cast<size_t>(n)});
			break;
		}
		case hook_verdict::skip: // changed since skip_reason looked
			log_line(priority::info, {name, ": skipped: ", why});
			break;
		case hook_verdict::refuse:
			log_line({name, ": refused: ", why});
			break;
		}
	});
	if (!read) {
		log_line({dir, ": ", strerror(errno), ": no hook would run"});
		return exit_usage;
	}
	return 0;
}

void log_skipped(const char *dir)
{
	(void)each_entry(dir, [&](const char *name, int fd) {
		if (const char *why = skip_reason(fd, name))
			log_line(priority::info, {name, ": skipped: ", why});
	});
}

} // namespace redun_role
