#include "private_world.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace redun_world {
namespace {

std::string failed(const std::string &what) { return what + ": " + strerror(errno); }

// Writes text to path, opened with flags (and created with mode 0644).
bool put_file(const char *path, int flags, std::string_view text)
{
	const int fd = open(path, O_WRONLY | O_CLOEXEC | flags, 0644);
	if (fd < 0)
		return false;
	const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	close(fd);
	return ok;
}

bool write_file(const char *path, const std::string &text) { return put_file(path, 0, text); }

bool make_file(const std::string &path, std::string_view text)
{
	return put_file(path.c_str(), O_CREAT | O_EXCL, text);
}

// The first number in a /proc/sys file, or -1 when there is none.
long sysctl_value(const char *path)
{
	FILE *f = fopen(path, "re");
	if (f == nullptr)
		return -1;
	long value = -1;
	if (fscanf(f, "%ld", &value) != 1)
		value = -1;
	fclose(f);
	return value;
}

// What usually stops an ordinary user from creating a user namespace.
std::string user_namespace_hint()
{
	if (sysctl_value("/proc/sys/user/max_user_namespaces") == 0)
		return " (user namespaces are off: sysctl user.max_user_namespaces is 0)";
	if (sysctl_value("/proc/sys/kernel/unprivileged_userns_clone") == 0)
		return " (sysctl kernel.unprivileged_userns_clone is 0)";
	if (sysctl_value("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == 1)
		return " (sysctl kernel.apparmor_restrict_unprivileged_userns is 1)";
	return "";
}

bool map_caller_to_root(uid_t uid, gid_t gid, std::string &why)
{
	// Without "deny" an unprivileged process may not write its gid_map.
	if (!write_file("/proc/self/setgroups", "deny") && errno != ENOENT) {
		why = failed("cannot write /proc/self/setgroups");
		return false;
	}
	if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
	    !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
		why = failed("cannot map this user to root in the new user namespace");
		return false;
	}
	return true;
}

} // namespace

bool enter_private_mount_namespace(std::string &why)
{
	const uid_t uid = geteuid();
	const gid_t gid = getegid();
	if (uid == 0) {
		if (unshare(CLONE_NEWNS) != 0) {
			why = failed(
			    "cannot create a mount namespace (root without CAP_SYS_ADMIN, as "
			    "in an unprivileged container?)");
			return false;
		}
	} else {
		if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
			why = failed("cannot create a user namespace") + user_namespace_hint();
			return false;
		}
		if (!map_caller_to_root(uid, gid, why))
			return false;
	}
	// Private all the way down: nothing mounted here reaches another
	// namespace, and nothing mounted elsewhere arrives here.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		why = failed("cannot make the new mount namespace private") + user_namespace_hint();
		return false;
	}
	return true;
}

bool mirror_directory(const std::string &dir, std::initializer_list<std::string_view> leave_out,
		      std::string &why)
{
	// The original stays reachable through this descriptor once covered.
	const int original = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (original < 0) {
		why = failed("cannot open " + dir);
		return false;
	}
	struct entry {
		std::string name;
		mode_t type;
	};
	std::vector<entry> entries;
	DIR *listing = fdopendir(dup(original));
	if (listing == nullptr) {
		why = failed("cannot list " + dir);
		close(original);
		return false;
	}
	while (const dirent *d = readdir(listing)) {
		const std::string_view name = d->d_name;
		struct stat st = {};
		if (name == "." || name == ".." ||
		    std::find(leave_out.begin(), leave_out.end(), name) != leave_out.end() ||
		    fstatat(original, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
			continue;
		entries.push_back({std::string(name), st.st_mode & S_IFMT});
	}
	closedir(listing);

	bool ok = mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID, "mode=0755") == 0;
	if (!ok)
		why = failed("cannot mount a tmpfs on " + dir);
	const std::string from = "/proc/self/fd/" + std::to_string(original) + "/";
	for (const entry &e : entries) {
		if (!ok)
			break;
		const std::string source = from + e.name;
		const std::string target = dir + "/" + e.name;
		if (e.type == S_IFLNK) {
			char link[4096];
			const ssize_t n =
			    readlinkat(original, e.name.c_str(), link, sizeof link - 1);
			ok = n >= 0 && (link[n] = '\0', symlink(link, target.c_str()) == 0);
		} else if (e.type == S_IFDIR) {
			ok = mkdir(target.c_str(), 0755) == 0 &&
			     mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC,
				   nullptr) == 0;
		} else {
			ok = make_file(target, "") &&
			     mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
		}
		if (!ok)
			why = failed("cannot copy " + dir + "/" + e.name + " into the private " +
				     dir);
	}
	close(original);
	return ok;
}

bool create_file(const std::string &path, std::string_view text, std::string &why)
{
	if (!make_file(path, text)) {
		why = failed("cannot create " + path);
		return false;
	}
	return true;
}

bool fuse_device_usable(std::string &why)
{
	const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		why = errno == ENOENT   ? "no /dev/fuse: FUSE is not available on this machine"
		      : errno == EACCES ? failed("cannot open /dev/fuse") +
					      " (only root may use FUSE on this machine)"
					: failed("cannot open /dev/fuse");
		return false;
	}
	close(fd);
	return true;
}

} // namespace redun_world
