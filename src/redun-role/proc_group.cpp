/*
 * Scans /proc for a live process whose group id is leader's, reading the stat file of one process
 * after another and stopping at the first match.
 */
#include "proc_group.h"

#include "descriptor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace redun_role {

bool others_in_group(pid_t leader)
{
	DIR *proc = opendir("/proc");
	if (proc == nullptr)
		return true;
	bool found = false;
	while (const dirent *entry = readdir(proc)) {
		char *end = nullptr;
		const long pid = strtol(entry->d_name, &end, 10);
		// An entry such as "self" leaves end on a letter and is passed over, while "1234" leaves
		// it on the NUL.
		if (*end != '\0' || pid <= 0 || pid == leader)
			continue;
		char path[64];
		char stat_line[512];
		(void)snprintf(path, sizeof path, "/proc/%ld/stat", pid);
		const descriptor fd(open(path, O_RDONLY | O_CLOEXEC));
		const ssize_t n =
			fd.get() < 0 ? -1 : read(fd.get(), stat_line, sizeof stat_line - 1);
		if (n <= 0)
			continue; // gone meanwhile
		stat_line[n] = '\0';
		// "pid (comm) state ppid pgrp ...": comm may hold anything, so the
		// fields are counted from its last ')'.
		const char *after = strrchr(stat_line, ')');
		char state = 0;
		long ppid = 0;
		long pgrp = 0;
		// For leader 40, "42 (a) b) S 1 40" gives S, 1 and 40 after the last ')', a match; with Z
		// for S it is not.
		if (after != nullptr &&
		    sscanf(after + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 && pgrp == leader &&
		    state != 'Z') {
			found = true;
			break;
		}
	}
	closedir(proc);
	return found;
}

} // namespace redun_role
