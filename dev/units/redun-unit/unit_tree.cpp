#include "unit_tree.h"

#include "unit_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace redun_world {

bool at_or_below(const std::string &path, const std::string &dir)
{
	return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
			       path[dir.size()] == '/');
}

namespace {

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

// The mounts of the tree below lower that a path lookup reaches, in
// mount order (parents first), each with its place relative to the tree:
// a mount overmounted at its place, or covered by a later mount of a
// directory above it, is hidden, and so is everything below it.
std::vector<mount_entry> visible_mounts(const std::string &lower)
{
	const std::vector<mount_entry> all = read_mountinfo();
	std::vector<mount_entry> tree;
	for (const mount_entry &m : all)
		if (at_or_below(m.point, lower))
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
			relative.point = m.point.substr(lower.size());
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
		const std::string &layer_dir)
{
	const int fd = open(lower.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	struct stat st = {};
	if (fd < 0 || fstat(fd, &st) != 0) {
		if (fd >= 0)
			close(fd);
		return false;
	}
	const std::string &dir = layer_dir;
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

// Whether the caller may list the directory at path, by its permissions,
// without opening it; errno says why not.
bool readable(const std::string &path)
{
	return faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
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
	tree_placer(const staged_tree &tree, std::vector<mount_entry> mounts)
	    : tree_(tree), mounts_(std::move(mounts))
	{}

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
		const std::string lower = tree_.lower + rel;
		const std::string target = tree_.root + rel;
		if ((m.point == rel || must_rebuild(rel)) && !readable(lower))
			return errno == EACCES && bind_read_only(target, target, true);
		if (has_option(m.options, "ro") || !overlay_capable(m.type) ||
		    at_or_below(rel, "/sys"))
			return bind_read_only(lower, target, true);
		if (!must_rebuild(rel))
			return overlay_on(lower, target, m.options,
					  tree_.layers + "/" + std::to_string(layer_++)) ||
			       bind_read_only(lower, target, true);
		return rebuild(rel, m);
	}

	bool rebuild(const std::string &rel, const mount_entry &m)
	{
		const std::string lower = tree_.lower + rel;
		struct stat dir = {};
		DIR *listing = opendir(lower.c_str());
		if (listing == nullptr || lstat(lower.c_str(), &dir) != 0 ||
		    !take_attributes(tree_.root + rel, dir)) {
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
		const std::string lower = tree_.lower + rel;
		const std::string target = tree_.root + rel;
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
		return bind_read_only(lower, target, own != nullptr);
	}

	const staged_tree &tree_;
	std::vector<mount_entry> mounts_;
	std::vector<std::pair<std::string, const mount_entry *>> waiting_;
	int layer_ = 0;
};

} // namespace

bool place_caller_tree(const staged_tree &tree, std::string &why)
{
	tree_placer placer(tree, visible_mounts(tree.lower));
	return placer.place_root(why);
}

} // namespace redun_world
