#include "unit_wall.h"

#include "unit_files.h"
#include "unit_tree.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace redun_world {
namespace {

// The staging tmpfs covers /tmp in the unit's mount namespace only: the
// caller's tree, cloned beforehand, is attached below it as the lower
// layers' source, the unit's root is built beside it, and the overlays'
// upper layers live in it, so that they vanish with the unit.
constexpr const char *staging = "/tmp";
constexpr const char *lower_tree = "/tmp/lower";
constexpr const char *layers = "/tmp/layers";
constexpr const char *empty_file = "/tmp/empty";

// The unit's /dev holds nodes, links and small files of a command's own.
constexpr unsigned long long dev_size = 1 << 20;

bool exists(const std::string &path, mode_t type)
{
	struct stat st = {};
	return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

std::string unit_path(const std::string &path)
{
	return unit_staging_root + path;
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

const char *const unit_staging_root = "/tmp/root";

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

bool enter_namespaces(int flags, const std::vector<const char *> &kinds, const char *what,
		      std::string &why)
{
	std::vector<std::string> before(kinds.size());
	for (size_t i = 0; i < kinds.size(); i++)
		before[i] = namespace_of(kinds[i]);
	if (unshare(flags) != 0) {
		why = failed(std::string("cannot create ") + what);
		return false;
	}
	// Private all the way down: nothing mounted here reaches another
	// namespace, and nothing mounted elsewhere arrives here.
	if ((flags & CLONE_NEWNS) != 0 &&
	    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		why = failed("cannot make the new mount namespace private") + user_namespace_hint();
		return false;
	}
	// Everything after this mounts and renames: never in the caller's
	// namespaces. Not being in new ones is a fault of this code, not of
	// the machine, so it stops the program.
	for (size_t i = 0; i < kinds.size(); i++) {
		if (before[i].empty() || namespace_of(kinds[i]) == before[i]) {
			fprintf(stderr, "the new %s namespace cannot be told from the caller's\n",
				kinds[i]);
			abort();
		}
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

std::string callers_file(const std::string &path)
{
	return lower_tree + path;
}

bool enter_unit_namespaces(std::string &why)
{
	if (getpid() != 1) {
		fputs("redun-unit: the unit's PID namespace cannot be told from the caller's\n",
		      stderr);
		abort();
	}
	return enter_namespaces(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET |
					CLONE_NEWCGROUP,
				{"mnt", "uts", "ipc", "net", "cgroup"},
				"the unit's mount, UTS, IPC, network and cgroup namespaces", why);
}

bool bring_up_loopback(std::string &why)
{
	const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ifreq lo = {};
	snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
	const bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &lo) == 0 &&
			(lo.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &lo) == 0);
	if (!ok)
		why = failed("cannot bring up the unit's loopback interface");
	if (s >= 0)
		close(s);
	return ok;
}

// The size= of a tmpfs of the unit's.
std::string sized(const char *options, unsigned long long bytes)
{
	return std::string(options) + ",size=" + std::to_string(bytes);
}

bool stage_unit_tree(unsigned long long size, std::string &why)
{
	// Cloned before the staging tmpfs covers /tmp, so that the copy is the
	// caller's whole tree, /tmp included.
	const int tree = static_cast<int>(syscall(
		SYS_open_tree, AT_FDCWD, "/", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
	if (tree < 0) {
		why = failed("cannot copy the mount tree");
		return false;
	}
	// The unit's root is a mount of its own, as pivot_root wants.
	const bool staged =
		mount("tmpfs", staging, "tmpfs", 0, sized("mode=0700", size).c_str()) == 0 &&
		mkdir(lower_tree, 0700) == 0 && mkdir(unit_staging_root, 0755) == 0 &&
		mkdir(layers, 0700) == 0 && create_file(empty_file, "", why, 0444) &&
		mount(unit_staging_root, unit_staging_root, nullptr, MS_BIND, nullptr) == 0 &&
		syscall(SYS_move_mount, tree, "", AT_FDCWD, lower_tree, MOVE_MOUNT_F_EMPTY_PATH) ==
			0;
	close(tree);
	if (!staged) {
		why = failed(std::string("cannot stage the unit's tree on ") + staging);
		return false;
	}
	return place_caller_tree({lower_tree, unit_staging_root, layers}, why);
}

bool build_unit_dev(bool with_node, unsigned long long shm_size, std::string &why)
{
	const std::string dev = unit_path("/dev");
	if (mount("tmpfs", dev.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC,
		  sized("mode=0755", dev_size).c_str()) != 0) {
		why = failed("cannot mount the unit's /dev");
		return false;
	}
	for (const char *name : {"null", "zero", "full", "random", "urandom", "tty"}) {
		const std::string source = std::string(lower_tree) + "/dev/" + name;
		const std::string target = dev + "/" + name;
		if (!exists(source, S_IFCHR))
			continue;
		if (!create_file(target, "", why, 0666) ||
		    mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
			why = failed(std::string("cannot bind /dev/") + name + " into the unit");
			return false;
		}
	}
	const std::string pts = dev + "/pts";
	const std::string shm = dev + "/shm";
	const std::string mqueue = dev + "/mqueue";
	if (mkdir(pts.c_str(), 0755) != 0 ||
	    mount("devpts", pts.c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
		  "newinstance,ptmxmode=0666,mode=0620") != 0 ||
	    symlink("pts/ptmx", (dev + "/ptmx").c_str()) != 0) {
		why = failed("cannot mount the unit's own /dev/pts");
		return false;
	}
	if (mkdir(shm.c_str(), 01777) != 0 ||
	    mount("tmpfs", shm.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
		  sized("mode=1777", shm_size).c_str()) != 0) {
		why = failed("cannot mount the unit's /dev/shm");
		return false;
	}
	// The unit's own message queues; a kernel without them has none to show.
	if (mkdir(mqueue.c_str(), 01777) != 0 ||
	    (mount("mqueue", mqueue.c_str(), "mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
		     0 &&
	     errno != ENODEV)) {
		why = failed("cannot mount the unit's /dev/mqueue");
		return false;
	}
	const std::array<std::array<const char *, 2>, 4> links = {{{"/proc/self/fd", "fd"},
								   {"/proc/self/fd/0", "stdin"},
								   {"/proc/self/fd/1", "stdout"},
								   {"/proc/self/fd/2", "stderr"}}};
	for (const auto &[to, name] : links) {
		if (symlink(to, (dev + "/" + name).c_str()) != 0) {
			why = failed(std::string("cannot link /dev/") + name);
			return false;
		}
	}
	if (with_node && !create_file(dev + "/redun", "", why, 0644)) {
		why = failed("cannot make the node for /dev/redun");
		return false;
	}
	return true;
}

bool mount_unit_proc(std::string &why)
{
	const std::string proc = unit_path("/proc");
	if (mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
		why = failed("cannot mount the unit's /proc");
		return false;
	}
	// What container runtimes keep from root in a container: the kernel's
	// settings and triggers read-only, its memory, keys and timers masked.
	for (const char *name : {"sys", "sysrq-trigger", "irq", "bus", "fs"}) {
		const std::string path = proc + "/" + name;
		struct stat st = {};
		if (lstat(path.c_str(), &st) == 0 && !bind_read_only(path, path, true)) {
			why = failed("cannot make /proc/" + std::string(name) + " read-only");
			return false;
		}
	}
	for (const char *name :
	     {"kcore", "keys", "timer_list", "sched_debug", "latency_stats", "kallsyms"}) {
		const std::string path = proc + "/" + name;
		if (exists(path, S_IFREG) && !bind_read_only(empty_file, path, false)) {
			why = failed("cannot mask /proc/" + std::string(name));
			return false;
		}
	}
	for (const char *name : {"acpi", "scsi", "asound"}) {
		const std::string path = proc + "/" + name;
		if (exists(path, S_IFDIR) &&
		    mount("tmpfs", path.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV,
			  "size=4096") != 0) {
			why = failed("cannot mask /proc/" + std::string(name));
			return false;
		}
	}
	return true;
}

bool open_read_write_directory(const std::string &dir, read_write_directory &opened,
			       std::string &why)
{
	const std::string what = "--rw " + dir + ": ";
	why.clear();
	opened.fd = open_without_links(dir, why);
	if (opened.fd < 0) {
		why = what + why;
		return false;
	}
	// The kernel's name for what was opened: where the unit shows it.
	std::array<char, 4096> place = {};
	struct stat st = {};
	const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(opened.fd)).c_str(),
				   place.data(), place.size() - 1);
	opened.place = n > 0 ? std::string(place.data(), static_cast<size_t>(n)) : "";
	if (fstat(opened.fd, &st) != 0 || n <= 0 || opened.place[0] != '/')
		why = what + "cannot tell where it is";
	else if (!S_ISDIR(st.st_mode))
		why = what + "not a directory";
	else if (opened.place == "/")
		why = what + "the whole tree cannot be written from a unit";
	for (const char *own : {"/etc", "/dev", "/proc", "/sys"})
		if (why.empty() && at_or_below(opened.place, own))
			why = what + "the unit has its own " + own;
	if (!why.empty()) {
		close(opened.fd);
		opened.fd = -1;
	}
	return why.empty();
}

bool copy_read_write_tree(read_write_directory &dir, std::string &why)
{
	dir.tree = static_cast<int>(
		syscall(SYS_open_tree, dir.fd, "",
			OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH));
	if (dir.tree < 0)
		why = failed("cannot copy " + dir.place + " for the unit");
	close(dir.fd);
	dir.fd = -1;
	return dir.tree >= 0;
}

bool bind_read_write(const std::vector<read_write_directory> &dirs, std::string &why)
{
	why.clear();
	const int root = open(unit_staging_root, O_PATH | O_DIRECTORY | O_CLOEXEC);
	mount_attr shut = {};
	shut.attr_set = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
	for (const read_write_directory &dir : dirs) {
		std::string on;
		const int target =
			root < 0 ? -1 : open_without_links(dir.place.substr(1), on, root);
		const bool bound = target >= 0 &&
				   syscall(SYS_mount_setattr, dir.tree, "",
					   AT_EMPTY_PATH | AT_RECURSIVE, &shut, sizeof shut) == 0 &&
				   syscall(SYS_move_mount, dir.tree, "", target, "",
					   MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) == 0;
		if (!bound)
			why = "cannot bind " + dir.place + " read-write into the unit: " +
			      (target < 0 && !on.empty() ? on : strerror(errno));
		if (target >= 0)
			close(target);
		close(dir.tree);
		if (!bound)
			break;
	}
	if (root >= 0)
		close(root);
	return why.empty();
}

bool enter_unit_root(std::string &why)
{
	// pivot_root(".", ".") stacks the old root on the new one; detaching
	// it then leaves nothing of the caller's tree reachable, the staging
	// tmpfs included (the overlays hold their layers themselves).
	if (chdir(unit_staging_root) != 0 || syscall(SYS_pivot_root, ".", ".") != 0 ||
	    umount2(".", MNT_DETACH) != 0 || chdir("/") != 0) {
		why = failed("cannot enter the unit's root");
		return false;
	}
	return true;
}

bool drop_rights(std::string &why)
{
	// A container runtime's default set for root, without CAP_MKNOD: it
	// may own, change modes, signal its own processes and change users
	// (sudo, setpriv), and none of what reaches beyond the unit.
	const std::array<int, 13> kept = {
		CAP_CHOWN,   CAP_DAC_OVERRIDE, CAP_FOWNER,     CAP_FSETID,  CAP_KILL,
		CAP_SETGID,  CAP_SETUID,       CAP_SETPCAP,    CAP_SETFCAP, CAP_NET_BIND_SERVICE,
		CAP_NET_RAW, CAP_SYS_CHROOT,   CAP_AUDIT_WRITE};
	uint64_t keep = 0;
	for (const int cap : kept)
		keep |= uint64_t{1} << cap;
	for (int cap = 0; cap < 64 && prctl(PR_CAPBSET_READ, cap) >= 0; cap++) {
		if ((keep & (uint64_t{1} << cap)) == 0 && prctl(PR_CAPBSET_DROP, cap) != 0) {
			why = failed("cannot drop right " + std::to_string(cap));
			return false;
		}
	}
	__user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
	std::array<__user_cap_data_struct, 2> data = {};
	if (syscall(SYS_capget, &header, data.data()) != 0) {
		why = failed("cannot read this process's rights");
		return false;
	}
	for (size_t i = 0; i < data.size(); i++) {
		const auto mask = static_cast<uint32_t>(i == 0 ? keep : keep >> 32);
		data[i].effective &= mask;
		data[i].permitted &= mask;
		data[i].inheritable &= mask;
	}
	if (syscall(SYS_capset, &header, data.data()) != 0 ||
	    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
		why = failed("cannot drop this process's rights");
		return false;
	}
	return true;
}

} // namespace redun_world
