#include "private_world.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace redun_world {
namespace {

std::string failed(const std::string &what)
{
	return what + ": " + strerror(errno);
}

// Writes text to path, opened with flags; a file it creates gets exactly
// mode, whatever the umask.
bool put_file(const char *path, int flags, std::string_view text, mode_t mode = 0644)
{
	const int fd = open(path, O_WRONLY | O_CLOEXEC | flags, mode);
	if (fd < 0)
		return false;
	const bool ok = ((flags & O_CREAT) == 0 || fchmod(fd, mode) == 0) &&
			write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	close(fd);
	return ok;
}

bool write_file(const char *path, const std::string &text)
{
	return put_file(path, 0, text);
}

bool make_file(const std::string &path, std::string_view text, mode_t mode = 0644)
{
	return put_file(path.c_str(), O_CREAT | O_EXCL, text, mode);
}

// Binds source on target and makes the new mount read-only, with every
// mount beneath it when the source is a directory: a write through it
// fails with EROFS instead of reaching the original.
bool bind_read_only(const std::string &source, const std::string &target, bool tree)
{
	mount_attr read_only = {};
	read_only.attr_set = MOUNT_ATTR_RDONLY;
	return mount(source.c_str(), target.c_str(), nullptr, MS_BIND | (tree ? MS_REC : 0),
		     nullptr) == 0 &&
	       mount_setattr(AT_FDCWD, target.c_str(), tree ? AT_RECURSIVE : 0, &read_only,
			     sizeof read_only) == 0;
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

std::string namespace_of(const char *kind)
{
	char link[64] = {};
	const std::string path = std::string("/proc/self/ns/") + kind;
	const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
	return n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
}

bool enter_own_user_namespace(std::string &why)
{
	const uid_t uid = geteuid();
	const gid_t gid = getegid();
	if (unshare(CLONE_NEWUSER) != 0) {
		why = failed("cannot create a user namespace") + user_namespace_hint();
		return false;
	}
	return map_caller_to_root(uid, gid, why);
}

bool enter_private_world(std::string &why)
{
	const std::string machine_mounts = namespace_of("mnt");
	const std::string machine_names = namespace_of("uts");
	if (geteuid() != 0 && !enter_own_user_namespace(why))
		return false;
	if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) {
		why = failed("cannot create mount and UTS namespaces (root without CAP_SYS_ADMIN, "
			     "as in an unprivileged container?)");
		return false;
	}
	// Private all the way down: nothing mounted here reaches another
	// namespace, and nothing mounted elsewhere arrives here.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		why = failed("cannot make the new mount namespace private") + user_namespace_hint();
		return false;
	}
	// Everything after this mounts and renames: never in the machine's
	// namespaces. Not being in new ones is a fault of this code, not of
	// the machine, so it stops the program.
	if (machine_mounts.empty() || namespace_of("mnt") == machine_mounts ||
	    namespace_of("uts") == machine_names) {
		fputs("private world: the new namespaces cannot be told from the machine's\n",
		      stderr);
		abort();
	}
	return true;
}

bool mirror_directory(const std::string &dir, const std::vector<std::string> &leave_out,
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

	bool ok = mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID, "mode=0755,size=64m") == 0;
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
			     bind_read_only(source, target, true);
		} else {
			ok = make_file(target, "") && bind_read_only(source, target, false);
		}
		if (!ok)
			why = failed("cannot copy " + dir + "/" + e.name + " into the private " +
				     dir);
	}
	close(original);
	return ok;
}

int open_without_links(const std::string &path, std::string &why, int at)
{
	open_how how = {};
	how.flags = O_PATH | O_CLOEXEC;
	how.resolve = RESOLVE_NO_SYMLINKS | (at == AT_FDCWD ? 0 : RESOLVE_BENEATH);
	const auto fd = static_cast<int>(syscall(SYS_openat2, at, path.c_str(), &how, sizeof how));
	if (fd < 0)
		why = errno == ELOOP ? "a symbolic link is on the way, and none is followed"
				     : strerror(errno);
	return fd;
}

bool create_file(const std::string &path, std::string_view text, std::string &why, mode_t mode)
{
	if (!make_file(path, text, mode)) {
		why = failed("cannot create " + path);
		return false;
	}
	return true;
}

bool set_kernel_name(std::string_view name, std::string &why)
{
	constexpr size_t kernel_limit = 64;
	name = name.substr(0, kernel_limit);
	if (sethostname(name.data(), name.size()) != 0) {
		why = failed("cannot set the unit's kernel host name");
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
