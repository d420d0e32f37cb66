/*
 * Provides the file and mount steps a unit is built from: read-only binds, a tmpfs that stands in
 * for a directory, files created with an exact mode, and paths opened without following links.
 * mirror_directory combines several of them, making an empty target for an entry and then putting
 * a bind over it. Functions with a why parameter fill it in when they fail; bind_read_only reports
 * through errno instead, which mirror_directory turns into text with failed.
 */
#include "unit_files.h"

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

std::string failed(const std::string &what)
{
	// Reads errno at the moment of the call, so nothing that may change it can come between the
	// failing step and this.
	return what + ": " + strerror(errno);
}

namespace {

// Writes text to path, opened with flags; a file it creates gets exactly
// mode, whatever the umask.
bool put_file(const char *path, int flags, std::string_view text, mode_t mode = 0644)
{
	const int fd = open(path, O_WRONLY | O_CLOEXEC | flags, mode);
	if (fd < 0)
		return false;
	// The umask has already trimmed the mode given to open: 0666 under umask 022 comes out as
	// 0644, and fchmod puts 0666 back. A short write counts as failure.
	const bool ok = ((flags & O_CREAT) == 0 || fchmod(fd, mode) == 0) &&
			write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	close(fd);
	return ok;
}

bool make_file(const std::string &path, std::string_view text, mode_t mode = 0644)
{
	return put_file(path.c_str(), O_CREAT | O_EXCL, text, mode);
}

} // namespace

bool write_file(const char *path, std::string_view text)
{
	return put_file(path, 0, text);
}

bool bind_read_only(const std::string &source, const std::string &target, bool with_submounts)
{
	const unsigned recursive = with_submounts ? AT_RECURSIVE : 0;
	// The clone is detached and gets its attributes before it is attached, so target never shows a
	// writable copy in between.
	const int tree = static_cast<int>(syscall(SYS_open_tree, AT_FDCWD, source.c_str(),
						  OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | recursive));
	if (tree < 0)
		return false;
	mount_attr read_only = {};
	read_only.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NODEV;
	const bool ok = syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH | recursive, &read_only,
				sizeof read_only) == 0 &&
			syscall(SYS_move_mount, tree, "", AT_FDCWD, target.c_str(),
				MOVE_MOUNT_F_EMPTY_PATH) == 0;
	// close may change errno, which the caller needs for its message.
	const int saved = errno;
	close(tree);
	errno = saved;
	return ok;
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
	// closedir also closes the descriptor behind the listing, hence the duplicate: original is
	// still needed for the binds below.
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
	// Once the tmpfs is mounted, dir plus a name leads into it; the path through the descriptor
	// still leads to the covered entries.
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
			// readlinkat adds no terminator; the size passed to it leaves one byte of the buffer
			// for this one.
			ok = n >= 0 && (link[n] = '\0', symlink(link, target.c_str()) == 0);
		} else if (e.type == S_IFDIR) {
			ok = mkdir(target.c_str(), 0755) == 0 &&
			     bind_read_only(source, target, true);
		} else {
			// Other types, a socket or device node included, get an empty regular file to be
			// mounted over, as a bind needs an existing target that is not a directory.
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
	// RESOLVE_BENEATH refuses absolute paths, so it is added only when at is a directory to stay
	// below.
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
