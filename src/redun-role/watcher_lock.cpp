#include "watcher_lock.h"

#include "exit_status.h"
#include "output.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace redun_role {

int lock_state_file(const char *path, descriptor &held)
{
	char name[PATH_MAX];
	if (snprintf(name, sizeof name, "%s.lock", path) >= static_cast<int>(sizeof name)) {
		log_line({path, ": ", strerror(ENAMETOOLONG)});
		return exit_system;
	}
	// A record lock, not flock: F_GETLK names its holder's process in the
	// asker's own PID namespace. A forked hook holds none of it, and the
	// descriptor closes on exec.
	held.reset(open(name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
	const int fd = held.get();
	struct stat st {};
	if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		log_line(
			{name, ": cannot lock: ", fd < 0 ? strerror(errno) : "not a regular file"});
		held.reset();
		return exit_system;
	}
	// The holder may go between the two calls: ask again then.
	for (int tries = 0; tries < 3; tries++) {
		struct flock lock {};
		lock.l_type = F_WRLCK;
		lock.l_whence = SEEK_SET;
		if (fcntl(fd, F_SETLK, &lock) == 0)
			return 0;
		if ((errno != EAGAIN && errno != EACCES) || fcntl(fd, F_GETLK, &lock) != 0)
			break;
		if (lock.l_type == F_UNLCK)
			continue;
		// 0: the holder is outside this PID namespace.
		const decimal pid(lock.l_pid);
		log_line({path, ": another watcher keeps its role there, ",
			  lock.l_pid > 0 ? "process " : "a process outside this PID namespace",
			  lock.l_pid > 0 ? static_cast<std::string_view>(pid) : "",
			  "; a second hook directory needs a --state-file of its own"});
		held.reset();
		return exit_locked;
	}
	log_line({name, ": cannot lock: ", strerror(errno)});
	held.reset();
	return exit_system;
}

} // namespace redun_role
