// The walls of a simulated unit, one step a function, in the order the unit
// runner takes them. The first process of the unit (pid 1 of its own PID
// namespace) takes every step up to enter_unit_root; the command's process
// makes a session of its own, loads its filter (command_filter.h) and takes
// drop_rights just before it runs the command. A step that fails says why,
// and the command does not run.
//
// The unit's root is built in a staging tmpfs of the unit's own mount
// namespace and entered with pivot_root:
//   - every mount of the tree as the runner sees it, submounts included,
//     appears at its place either as an overlay whose upper layer is the
//     unit's own (writable file systems: a write stays in the unit and
//     vanishes with it) or read-only (the rest, and where an overlay cannot
//     be made);
//   - /dev is the unit's own tmpfs with a few harmless nodes, a private
//     devpts, shm and mqueue; /proc is the unit's own, with the files that
//     reach the kernel read-only or masked;
//   - directories the caller names are bound read-write, for output, from
//     descriptors opened before anything was mounted;
//   - a mount the caller cannot read, or a directory holding mounts that it
//     cannot list, is left out: an empty read-only directory in its place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace redun_world {

// For an ordinary user: a user namespace in which the caller is root, for
// the namespaces that a unit then makes. The caller must be
// single-threaded.
bool enter_own_user_namespace(std::string &why);

// The namespace of the given kind (mnt, uts, ...) that this process is in,
// as /proc/self/ns names it; "" when it cannot be read.
std::string namespace_of(const char *kind);

// Unshares the namespaces of flags, kinds naming each as namespace_of
// does, and makes a new mount namespace's mounts propagate nowhere. What
// names them in why's "cannot create WHAT". Stops the program when a new
// namespace cannot be told from the caller's: everything after this
// mounts and renames, which must never reach the caller's.
bool enter_namespaces(int flags, const std::vector<const char *> &kinds, const char *what,
		      std::string &why);

// Mount, UTS, IPC, network and cgroup namespaces of the calling process's
// own, whose mounts propagate nowhere (the cgroup namespace's root is the
// cgroup the process is in: unit_cgroup.h); the caller must already be in its own
// PID namespace (and user namespace, for an ordinary user).
bool enter_unit_namespaces(std::string &why);

// The kernel's host name in this UTS namespace, cut to the kernel's 64
// bytes.
bool set_kernel_name(std::string_view name, std::string &why);

// The loopback interface up: the unit's network is loopback only.
bool bring_up_loopback(std::string &why);

// Where the unit's root is built, before enter_unit_root moves into it.
extern const char *const unit_staging_root;

// While the unit is built (from stage_unit_tree to enter_unit_root), the
// caller's file at the absolute path, which the staging tmpfs may cover.
std::string callers_file(const std::string &path);

// Copies the caller's tree under unit_staging_root: overlays and read-only
// copies, as above, their upper layers in a staging tmpfs of size bytes
// (which becomes the unit's /). /dev and /proc are left to build_unit_dev
// and mount_unit_proc.
bool stage_unit_tree(unsigned long long size, std::string &why);

// The unit's /dev: null, zero, full, random, urandom and tty bound from the
// caller's (those it has), a private devpts with ptmx, an empty shm, the
// unit's mqueue, the fd links, and an empty file for the device node when
// with_node is set. /dev is a tmpfs of 1 MiB, shm one of shm_size bytes.
bool build_unit_dev(bool with_node, unsigned long long shm_size, std::string &why);

// The unit's own /proc, showing only its processes, with /proc/sys,
// /proc/sysrq-trigger and the other files that reach the kernel read-only
// or masked.
bool mount_unit_proc(std::string &why);

// A directory of the caller's, for --rw: the descriptor it was opened and
// checked by, then a copy of its mount tree, and its place, where the unit
// shows it.
struct read_write_directory {
	int fd = -1;
	int tree = -1;
	std::string place;
};

// Opens dir, as given to --rw, without following a link (as
// open_without_links), and checks what was opened: a directory, neither
// the root nor within /etc, /dev, /proc or /sys. why begins with
// "--rw dir: ".
bool open_read_write_directory(const std::string &dir, read_write_directory &opened,
			       std::string &why);

// Copies the opened directory's mount tree, the mounts below it included,
// from its descriptor, which it closes: in the unit's mount namespace
// before anything is mounted there, as a descriptor of the caller's
// namespace cannot be copied into the unit's, and a copy taken later would
// hold the staging tmpfs.
bool copy_read_write_tree(read_write_directory &dir, std::string &why);

// Puts each copy on its place in the staged tree, found without following a
// link, with nosuid and nodev: what the directory holds gives no rights
// and opens no device.
bool bind_read_write(const std::vector<read_write_directory> &dirs, std::string &why);

// Makes the staged tree the root of this mount namespace; the caller's
// root is then out of reach.
bool enter_unit_root(std::string &why);

// Keeps only the rights a container runtime's default leaves root, and
// none of those that change mounts, names, modules, the clock or devices:
// from the bounding set, so that no program run later (set-user-ID ones
// included) gets them back.
bool drop_rights(std::string &why);

} // namespace redun_world
