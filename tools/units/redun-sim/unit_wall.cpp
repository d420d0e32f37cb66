#include "unit_wall.h"

#include "private_world.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <map>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace redun_world {
namespace {

std::string failed(const std::string &what)
{
	return what + ": " + strerror(errno);
}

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

// One line of /proc/self/mountinfo.
struct mount_entry {
	int id = 0, parent = 0;
	std::string point;   // where it is mounted, unescaped
	std::string type;    // the file system's type
	std::string options; // the mount's own options (ro, nosuid, ...)
};

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string &text)
{
	std::string out;
	for (size_t i = 0; i < text.size(); i++) {
		if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' &&
		    text[i + 1] <= '3') {
			out += static_cast<char>((text[i + 1] - '0') * 64 +
						 (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
			i += 3;
		} else {
			out += text[i];
		}
	}
	return out;
}

std::vector<mount_entry> read_mountinfo()
{
	std::vector<mount_entry> mounts;
	FILE *f = fopen("/proc/self/mountinfo", "re");
	if (f == nullptr)
		return mounts;
	// Longer lines (super options past this) are not of mounts placed here.
	std::vector<char> line(65536);
	while (fgets(line.data(), static_cast<int>(line.size()), f) != nullptr) {
		mount_entry m;
		std::array<char, 4096> point = {};
		std::array<char, 1024> options = {};
		int used = 0;
		if (sscanf(line.data(), "%d %d %*s %*s %4095s %1023s %n", &m.id, &m.parent,
			   point.data(), options.data(), &used) != 4)
			continue;
		// The optional fields end at " - ", then the type.
		const char *dash = strstr(line.data() + used, "- ");
		std::array<char, 256> type = {};
		if (dash == nullptr || sscanf(dash + 2, "%255s", type.data()) != 1)
			continue;
		m.point = unescape(point.data());
		m.type = type.data();
		m.options = options.data();
		mounts.push_back(std::move(m));
	}
	fclose(f);
	return mounts;
}

bool has_option(const std::string &options, const char *name)
{
	const std::string wanted = std::string(",") + name + ",";
	return ("," + options + ",").find(wanted) != std::string::npos;
}

// Whether path lies at or below dir.
bool at_or_below(const std::string &path, const std::string &dir)
{
	return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
			       path[dir.size()] == '/');
}

// The mounts of the tree below lower_tree that a path lookup reaches, in
// mount order (parents first), each with its place relative to the tree:
// a mount overmounted at its place, or covered by a later mount of a
// directory above it, is hidden, and so is everything below it.
std::vector<mount_entry> visible_mounts()
{
	const std::vector<mount_entry> all = read_mountinfo();
	std::vector<mount_entry> tree;
	for (const mount_entry &m : all)
		if (at_or_below(m.point, lower_tree))
			tree.push_back(m);
	std::map<int, bool> visible;
	std::vector<mount_entry> seen;
	for (size_t i = 0; i < tree.size(); i++) {
		const mount_entry &m = tree[i];
		const auto covers = [&](const mount_entry &later) {
			return at_or_below(m.point, later.point) &&
			       (later.point == m.point || later.parent == m.parent);
		};
		const bool shown = (i == 0 || visible[m.parent]) &&
				   std::none_of(tree.begin() + static_cast<std::ptrdiff_t>(i) + 1,
						tree.end(), covers);
		visible[m.id] = shown;
		if (shown) {
			mount_entry relative = m;
			relative.point = m.point.substr(strlen(lower_tree));
			seen.push_back(relative);
		}
	}
	return seen;
}

// File systems whose mounts may be an overlay's lower layer.
bool overlay_capable(const std::string &type)
{
	constexpr std::array<const char *, 11> capable = {"ext2",  "ext3",  "ext4",  "xfs",
							  "btrfs", "f2fs",  "tmpfs", "overlay",
							  "vfat",  "exfat", "jfs"};
	return std::any_of(capable.begin(), capable.end(),
			   [&](const char *t) { return type == t; });
}

bool in_initial_user_namespace()
{
	FILE *f = fopen("/proc/self/uid_map", "re");
	if (f == nullptr)
		return false;
	unsigned long inside = 1;
	unsigned long outside = 1;
	unsigned long count = 0;
	const bool read = fscanf(f, "%lu %lu %lu", &inside, &outside, &count) == 3;
	fclose(f);
	return read && inside == 0 && outside == 0 && count == 4294967295UL;
}

// Device nodes outside the unit's /dev stay closed: only files, never
// a way to a device of the machine's.
unsigned long mount_flags_of(const std::string &options)
{
	return MS_NODEV | (has_option(options, "nosuid") ? MS_NOSUID : 0) |
	       (has_option(options, "noexec") ? MS_NOEXEC : 0);
}

// Gives path the mode and, where this user namespace maps it, the owner of
// the file st describes.
bool take_attributes(const std::string &path, const struct stat &st)
{
	if (chmod(path.c_str(), st.st_mode & 07777) != 0)
		return false;
	return chown(path.c_str(), st.st_uid, st.st_gid) == 0 || errno == EINVAL;
}

// An overlay of the directory lower (its own files, not its submounts) on
// target, its upper layer a fresh directory of the staging tmpfs, whose
// root takes lower's mode and owner.
bool overlay_on(const std::string &lower, const std::string &target, const std::string &options,
		int layer)
{
	const int fd = open(lower.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	struct stat st = {};
	if (fd < 0 || fstat(fd, &st) != 0) {
		if (fd >= 0)
			close(fd);
		return false;
	}
	const std::string dir = std::string(layers) + "/" + std::to_string(layer);
	const std::string upper = dir + "/upper";
	const std::string work = dir + "/work";
	bool ok = mkdir(dir.c_str(), 0700) == 0 && mkdir(upper.c_str(), 0755) == 0 &&
		  mkdir(work.c_str(), 0700) == 0 && take_attributes(upper, st);
	if (ok) {
		std::string settings = "lowerdir=/proc/self/fd/" + std::to_string(fd) +
				       ",upperdir=" + upper + ",workdir=" + work +
				       ",index=off,metacopy=off,redirect_dir=off,xino=off";
		if (!in_initial_user_namespace())
			settings += ",userxattr";
		ok = mount("overlay", target.c_str(), "overlay", mount_flags_of(options),
			   settings.c_str()) == 0;
	}
	close(fd);
	return ok;
}

// A read-only copy of what lies at lower, with every mount below it, on
// target.
bool read_only_copy_on(const std::string &lower, const std::string &target)
{
	const int tree =
		static_cast<int>(syscall(SYS_open_tree, AT_FDCWD, lower.c_str(),
					 OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
	if (tree < 0)
		return false;
	mount_attr read_only = {};
	read_only.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NODEV;
	const bool ok = syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH | AT_RECURSIVE,
				&read_only, sizeof read_only) == 0 &&
			syscall(SYS_move_mount, tree, "", AT_FDCWD, target.c_str(),
				MOVE_MOUNT_F_EMPTY_PATH) == 0;
	close(tree);
	return ok;
}

// Binds path on itself and makes the bind read-only, submounts included.
bool read_only_in_place(const std::string &path)
{
	mount_attr read_only = {};
	read_only.attr_set = MOUNT_ATTR_RDONLY;
	return mount(path.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
	       syscall(SYS_mount_setattr, AT_FDCWD, path.c_str(), AT_RECURSIVE, &read_only,
		       sizeof read_only) == 0;
}

// Whether the caller may list the directory at path, by its permissions,
// without opening it; errno says why not.
bool readable(const std::string &path)
{
	return faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

bool exists(const std::string &path, mode_t type)
{
	struct stat st = {};
	return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

std::string unit_path(const std::string &path)
{
	return unit_staging_root + path;
}

// Places of the unit that are not taken from the caller: /dev and /proc
// are the unit's own, built later.
constexpr std::array<const char *, 2> unit_owned = {"/dev", "/proc"};

bool left_to_the_unit(const std::string &rel)
{
	return std::any_of(unit_owned.begin(), unit_owned.end(),
			   [&](const char *dir) { return at_or_below(rel, dir); });
}

// Puts the caller's tree, as visible_mounts() lists it, into the staged
// root: a directory whose files come from one mount and which holds no
// other mount becomes an overlay of its own; a directory that holds
// mounts, or places left to the unit, is rebuilt in the staging tmpfs entry
// by entry (files bound read-only, links copied, FIFOs, sockets and device
// nodes left out) and each entry placed in turn. A socket or FIFO of the
// caller's seen through an overlay is the overlay's own inode, which no
// listener or reader of the caller's is bound to: connects are refused and
// opens wait, as measured. Whole directories, not
// mounts, are the overlays' lower layers: a user namespace's mounts hold
// their submounts locked, and an overlay takes no lower layer that has any.
// Mounts that are read-only, of a kind an overlay cannot take, or the
// kernel's (/sys), are copied read-only with everything below them.
class tree_placer {
public:
	explicit tree_placer(std::vector<mount_entry> mounts) : mounts_(std::move(mounts)) {}

	// Each directory waiting to be placed is on a list rather than on the
	// call stack: no tree is too deep for it.
	bool place_root(std::string &why)
	{
		const mount_entry *root = mount_at("");
		if (root == nullptr) {
			why = "found no root mount to copy into the unit";
			return false;
		}
		waiting_.emplace_back("", root);
		while (!waiting_.empty()) {
			const auto [rel, m] = waiting_.back();
			waiting_.pop_back();
			// Gone since its parent was listed: gone for the unit too.
			if (!place(rel, *m) && errno != ENOENT) {
				if (why.empty())
					why = failed("cannot place " + (rel.empty() ? "/" : rel) +
						     " in the unit");
				return false;
			}
		}
		return true;
	}

private:
	const mount_entry *mount_at(const std::string &rel) const
	{
		const mount_entry *found = nullptr;
		for (const mount_entry &m : mounts_)
			if (m.point == rel)
				found = &m;
		return found;
	}

	bool must_rebuild(const std::string &rel) const
	{
		const auto below = [&](const std::string &path) {
			return path != rel && at_or_below(path, rel);
		};
		return std::any_of(mounts_.begin(), mounts_.end(),
				   [&](const mount_entry &m) { return below(m.point); }) ||
		       std::any_of(unit_owned.begin(), unit_owned.end(), below);
	}

	// rel, a directory of mount m, on its place, which exists. A mount the
	// caller cannot read (another user's private tmpfs), or a directory
	// holding mounts that it cannot list (a desktop's /run/user/UID, which
	// holds gvfs), would stop the unit: it is left out instead, its place
	// an empty read-only directory, as the caller sees nothing in it either.
	bool place(const std::string &rel, const mount_entry &m)
	{
		const std::string lower = lower_tree + rel;
		const std::string target = unit_path(rel);
		if ((m.point == rel || must_rebuild(rel)) && !readable(lower))
			return errno == EACCES && read_only_in_place(target);
		if (has_option(m.options, "ro") || !overlay_capable(m.type) ||
		    at_or_below(rel, "/sys"))
			return read_only_copy_on(lower, target);
		if (!must_rebuild(rel))
			return overlay_on(lower, target, m.options, layer_++) ||
			       read_only_copy_on(lower, target);
		return rebuild(rel, m);
	}

	bool rebuild(const std::string &rel, const mount_entry &m)
	{
		const std::string lower = lower_tree + rel;
		struct stat dir = {};
		DIR *listing = opendir(lower.c_str());
		if (listing == nullptr || lstat(lower.c_str(), &dir) != 0 ||
		    !take_attributes(unit_path(rel), dir)) {
			if (listing != nullptr)
				closedir(listing);
			return false;
		}
		bool ok = true;
		while (const dirent *e = ok ? readdir(listing) : nullptr) {
			const std::string name = e->d_name;
			if (name != "." && name != "..")
				ok = place_entry(rel + "/" + name, m);
		}
		closedir(listing);
		return ok;
	}

	bool place_entry(const std::string &rel, const mount_entry &m)
	{
		const std::string lower = lower_tree + rel;
		const std::string target = unit_path(rel);
		struct stat st = {};
		if (lstat(lower.c_str(), &st) != 0)
			return true; // gone since it was listed
		const mount_entry *own = mount_at(rel);
		if (S_ISDIR(st.st_mode)) {
			if (mkdir(target.c_str(), 0755) != 0 || !take_attributes(target, st))
				return false;
			if (!left_to_the_unit(rel))
				waiting_.emplace_back(rel, own != nullptr ? own : &m);
			return true;
		}
		if (left_to_the_unit(rel))
			return true;
		if (S_ISLNK(st.st_mode)) {
			std::array<char, 4096> link = {};
			const ssize_t n = readlink(lower.c_str(), link.data(), link.size() - 1);
			return n >= 0 && symlink(link.data(), target.c_str()) == 0;
		}
		if (!S_ISREG(st.st_mode))
			return true;
		std::string ignored; // place_root says why, from errno
		if (!create_file(target, "", ignored, st.st_mode & 0777))
			return false;
		if (own != nullptr)
			return read_only_copy_on(lower, target);
		mount_attr read_only = {};
		read_only.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NODEV;
		return mount(lower.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
		       syscall(SYS_mount_setattr, AT_FDCWD, target.c_str(), 0, &read_only,
			       sizeof read_only) == 0;
	}

	std::vector<mount_entry> mounts_;
	std::vector<std::pair<std::string, const mount_entry *>> waiting_;
	int layer_ = 0;
};

} // namespace

const char *const unit_staging_root = "/tmp/root";

std::string callers_file(const std::string &path)
{
	return lower_tree + path;
}

bool enter_unit_namespaces(std::string &why)
{
	const char *kinds[] = {"mnt", "uts", "ipc", "net", "cgroup"};
	std::array<std::string, 5> before;
	for (size_t i = 0; i < before.size(); i++)
		before[i] = namespace_of(kinds[i]);
	if (unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWCGROUP) !=
	    0) {
		why = failed(
			"cannot create the unit's mount, UTS, IPC, network and cgroup namespaces");
		return false;
	}
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		why = failed("cannot make the unit's mount namespace private");
		return false;
	}
	// Everything after this mounts and renames: never in the caller's
	// namespaces. Not being in new ones is a fault of this code, not of
	// the machine, so it stops the program.
	for (size_t i = 0; i < before.size(); i++) {
		if (before[i].empty() || namespace_of(kinds[i]) == before[i] || getpid() != 1) {
			fprintf(stderr,
				"redun-unit: the unit's %s namespace cannot be told from "
				"the caller's\n",
				getpid() != 1 ? "PID" : kinds[i]);
			abort();
		}
	}
	return true;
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
	tree_placer placer(visible_mounts());
	return placer.place_root(why);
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
		if (lstat(path.c_str(), &st) == 0 && !read_only_in_place(path)) {
			why = failed("cannot make /proc/" + std::string(name) + " read-only");
			return false;
		}
	}
	for (const char *name :
	     {"kcore", "keys", "timer_list", "sched_debug", "latency_stats", "kallsyms"}) {
		const std::string path = proc + "/" + name;
		if (exists(path, S_IFREG) &&
		    (mount(empty_file, path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
		     !read_only_in_place(path))) {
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
