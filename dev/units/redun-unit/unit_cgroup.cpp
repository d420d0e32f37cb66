#include "unit_cgroup.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace redun_world {
namespace {

constexpr const char *prefix = "redun-unit-";

bool has_item(const std::string &list, const std::string &item)
{
	return ("," + list + ",").find("," + item + ",") != std::string::npos;
}

// Whether every controller of the hierarchy (a /proc/self/cgroup field,
// "pids" or "cpu,cpuacct" or "name=systemd") is among a v1 mount's options.
bool mounts_controllers(const std::string &options, const std::string &controllers)
{
	std::stringstream each(controllers);
	std::string c;
	while (std::getline(each, c, ','))
		if (!has_item(options, c))
			return false;
	return true;
}

struct cgroup_mount {
	std::string root, point, type, options;
};

// The mounts of cgroup file systems in /proc/self/mountinfo.
std::vector<cgroup_mount> cgroup_mounts()
{
	std::vector<cgroup_mount> mounts;
	FILE *f = fopen("/proc/self/mountinfo", "re");
	char line[4096];
	while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
		char root[1024];
		char point[1024];
		char type[64];
		char options[1024];
		const char *dash = strstr(line, " - ");
		if (dash == nullptr ||
		    sscanf(line, "%*d %*d %*s %1023s %1023s", root, point) != 2 ||
		    sscanf(dash + 3, "%63s %*s %1023s", type, options) != 2)
			continue;
		if (strcmp(type, "cgroup") == 0 || strcmp(type, "cgroup2") == 0)
			mounts.push_back({root, point, type, options});
	}
	if (f != nullptr)
		fclose(f);
	return mounts;
}

// Where the cgroup at path of a hierarchy with controllers ("" for v2)
// lies in mount m; "" where m is not of that hierarchy or does not hold it.
std::string place_in(const cgroup_mount &m, const std::string &controllers, const std::string &path)
{
	const bool v2 = controllers.empty();
	if ((m.type == "cgroup2") != v2 || (!v2 && !mounts_controllers(m.options, controllers)))
		return "";
	const std::string root = m.root == "/" ? "" : m.root;
	if (path.compare(0, root.size(), root) != 0 ||
	    (path.size() > root.size() && path[root.size()] != '/'))
		return "";
	return m.point + path.substr(root.size());
}

// The directory of the caller's own cgroup in each hierarchy that is
// mounted here, from /proc/self/cgroup ("4:memory:/a/b").
std::vector<std::string> callers_cgroups()
{
	const std::vector<cgroup_mount> mounts = cgroup_mounts();
	std::vector<std::string> dirs;
	FILE *f = fopen("/proc/self/cgroup", "re");
	char line[4096];
	while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
		std::string entry = line;
		entry.erase(entry.find_last_not_of('\n') + 1);
		const size_t first = entry.find(':');
		const size_t second = entry.find(':', first + 1);
		if (first == std::string::npos || second == std::string::npos)
			continue;
		const std::string controllers = entry.substr(first + 1, second - first - 1);
		const std::string path = entry.substr(second + 1);
		for (const cgroup_mount &m : mounts) {
			std::string dir = place_in(m, controllers, path);
			if (!dir.empty()) {
				dirs.push_back(std::move(dir));
				break;
			}
		}
	}
	if (f != nullptr)
		fclose(f);
	return dirs;
}

bool write_at(int dir, const char *name, const std::string &text)
{
	const int fd = openat(dir, name, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	close(fd);
	return ok;
}

std::string read_at(int dir, const char *name)
{
	const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "";
	char buf[4096];
	const ssize_t n = read(fd, buf, sizeof buf);
	close(fd);
	return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

bool has_file(int dir, const char *name)
{
	return faccessat(dir, name, F_OK, 0) == 0;
}

// Removes path and the cgroups below it, deepest first; a cgroup that
// still holds a process stays, and so does everything above it.
bool remove_tree(const std::string &path)
{
	std::vector<std::string> pending = {path};
	std::vector<std::string> refused;
	while (!pending.empty()) {
		const std::string top = pending.back();
		DIR *d = opendir(top.c_str());
		bool below = false;
		while (const dirent *e = d != nullptr ? readdir(d) : nullptr) {
			const std::string name = e->d_name;
			const std::string child = top + "/" + name;
			if (e->d_type == DT_DIR && name != "." && name != ".." &&
			    std::find(refused.begin(), refused.end(), child) == refused.end()) {
				pending.push_back(child);
				below = true;
			}
		}
		if (d != nullptr)
			closedir(d);
		if (below)
			continue;
		pending.pop_back();
		if (rmdir(top.c_str()) != 0 && errno != ENOENT) {
			if (top == path)
				return false;
			refused.push_back(top);
		}
	}
	return true;
}

// remove_tree, again while a cgroup is busy, for up to 5 s: the last
// processes of a unit leave their cgroups a moment after they are reaped,
// and on a loaded machine that moment has been seen to last seconds. The
// same for a unit's own cgroups and for a killed runner's: those are
// unlocked only once the unit's first process, which holds their locks,
// has ended with everything in the unit.
void remove_tree_once_left(const std::string &path)
{
	const timespec pause = {0, 10'000'000L};
	for (int i = 0; !remove_tree(path) && errno == EBUSY && i < 500; i++)
		nanosleep(&pause, nullptr);
}

// The pid a cgroup of this runner's kind is named for; 0 for other names.
pid_t owner_of(const char *name)
{
	if (strncmp(name, prefix, strlen(prefix)) != 0)
		return 0;
	char *end = nullptr;
	const long pid = strtol(name + strlen(prefix), &end, 10);
	if (end == name + strlen(prefix) || pid <= 0 || (*end != '\0' && *end != '-'))
		return 0;
	return static_cast<pid_t>(pid);
}

// The cgroups beside the caller's own that killed runners left: named for
// a process that is gone here, unlocked (a runner holds its cgroup locked
// while it lives, in whatever PID namespace it runs) and empty.
void remove_abandoned(const std::string &dir)
{
	DIR *d = opendir(dir.c_str());
	while (const dirent *e = d != nullptr ? readdir(d) : nullptr) {
		const pid_t owner = owner_of(e->d_name);
		if (owner == 0 || e->d_type != DT_DIR || kill(owner, 0) == 0 || errno != ESRCH)
			continue;
		const std::string path = dir + "/" + e->d_name;
		const int lock = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0)
			remove_tree_once_left(path);
		if (lock >= 0)
			close(lock);
	}
	if (d != nullptr)
		closedir(d);
}

// A new cgroup of the runner's in dir, locked; lock is -1 where the
// caller may not make one.
unit_cgroups::made_cgroup make_in(const std::string &dir)
{
	unit_cgroups::made_cgroup m;
	// Another PID namespace's runner may have the same pid.
	for (int n = 0; n < 100 && m.lock < 0; n++) {
		m.path = dir + "/" + prefix + std::to_string(getpid());
		// Appended apart: g++ 12 at -O3 reports "-" + a temporary string
		// as an overlapping copy (-Wrestrict), a known false report.
		if (n != 0) {
			m.path += '-';
			m.path += std::to_string(n);
		}
		if (mkdir(m.path.c_str(), 0755) != 0) {
			if (errno == EEXIST)
				continue;
			break; // not the caller's to make
		}
		m.lock = open(m.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		// Taken away by another runner's sweep before it was locked.
		if (m.lock >= 0 &&
		    (flock(m.lock, LOCK_EX | LOCK_NB) != 0 || !has_file(m.lock, "cgroup.procs"))) {
			close(m.lock);
			m.lock = -1;
		}
	}
	return m;
}

// A v1 cpuset starts empty, and takes no process until it has the CPUs
// and memory nodes of the cgroup above, at parent.
bool fill_cpuset(int cgroup, const std::string &parent)
{
	if (!has_file(cgroup, "cgroup.clone_children"))
		return true; // v2's takes its parent's by itself
	const int above = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	bool ok = above >= 0;
	for (const char *name : {"cpuset.cpus", "cpuset.mems"})
		if (ok && has_file(cgroup, name) && read_at(cgroup, name) == "\n")
			ok = write_at(cgroup, name, read_at(above, name));
	if (above >= 0)
		close(above);
	return ok;
}

} // namespace

bool unit_cgroups::make(const cgroup_limits &limits, std::string &why)
{
	for (const std::string &dir : callers_cgroups()) {
		remove_abandoned(dir);
		made_cgroup m = make_in(dir);
		if (m.lock < 0)
			continue;
		bool ok = fill_cpuset(m.lock, dir);
		if (ok && has_file(m.lock, "pids.max")) {
			ok = write_at(m.lock, "pids.max", std::to_string(limits.pids));
			pids_limited_ = pids_limited_ || ok;
		}
		for (const char *name : {"memory.max", "memory.limit_in_bytes"}) {
			if (ok && has_file(m.lock, name)) {
				ok = write_at(m.lock, name, std::to_string(limits.memory));
				memory_limited_ = memory_limited_ || ok;
			}
		}
		// The unit's processes are in a cgroup below the one with the
		// limits: the root of their cgroup namespace, whose own files
		// (a fresh mount's, from a user namespace inside a root's unit)
		// they may write, leaving the limits above out of reach.
		const int inner =
			ok && mkdirat(m.lock, "unit", 0755) == 0
				? openat(m.lock, "unit", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
				: -1;
		ok = inner >= 0 && fill_cpuset(inner, m.path) &&
		     (m.procs = openat(inner, "cgroup.procs", O_WRONLY | O_CLOEXEC)) >= 0;
		if (inner >= 0)
			close(inner);
		made_.push_back(m);
		if (!ok) {
			why = "cannot set up the unit's cgroup " + m.path + ": " + strerror(errno);
			return false;
		}
	}
	return true;
}

bool unit_cgroups::enter(std::string &why) const
{
	for (const made_cgroup &m : made_) {
		if (write(m.procs, "0", 1) != 1) {
			why = "cannot enter the unit's cgroup " + m.path + ": " + strerror(errno);
			return false;
		}
	}
	return true;
}

void unit_cgroups::remove()
{
	for (const made_cgroup &m : made_) {
		if (m.procs >= 0)
			close(m.procs);
		remove_tree_once_left(m.path);
		close(m.lock);
	}
	made_.clear();
}

} // namespace redun_world
