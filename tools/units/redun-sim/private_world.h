// The pieces of a private world for one process and its children: mount
// and UTS namespaces of their own, in which /etc and /dev are replaced by
// copies whose entries are read-only binds of the real ones, so that single
// entries can be added, replaced or left out, and the kernel's host name
// set, without touching the machine.
#pragma once

#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace redun_world {

// Gives the calling process a mount namespace whose mounts propagate
// nowhere and a UTS namespace (host name) of its own. As root they are plain
// namespaces; otherwise they lie inside a new user namespace that maps the
// caller to root. The caller must be single-threaded. On failure, why says
// what the machine lacks.
bool enter_private_world(std::string &why);

// For an ordinary user: a user namespace in which the caller is root, for
// the namespaces that a unit then makes. The caller must be
// single-threaded.
bool enter_own_user_namespace(std::string &why);

// Covers dir with a tmpfs that holds its entries again: directories and
// files are read-only bind mounts of the originals (submounts included),
// symbolic links are copied. The names in leave_out are not copied. The
// tmpfs itself is private and writable, of 64 MiB. Only inside a private
// namespace.
bool mirror_directory(const std::string &dir, const std::vector<std::string> &leave_out,
		      std::string &why);

// An O_PATH descriptor of what path names, reached without following a
// symbolic link on any component, the last included: what a name leads to
// can be swapped, a descriptor's file cannot. Relative to the directory at
// when given, and then never above it. -1 otherwise, and why says why.
int open_without_links(const std::string &path, std::string &why, int at = AT_FDCWD);

// Creates the file at path holding text, with exactly the given mode; it
// must not exist yet.
bool create_file(const std::string &path, std::string_view text, std::string &why,
		 mode_t mode = 0644);

// The kernel's host name in this UTS namespace, cut to the kernel's 64
// bytes.
bool set_kernel_name(std::string_view name, std::string &why);

// The namespace of the given kind (mnt, uts, ...) that this process is in,
// as /proc/self/ns names it; "" when it cannot be read.
std::string namespace_of(const char *kind);

// Whether this process can open /dev/fuse, as a FUSE server that mounts by
// itself must.
bool fuse_device_usable(std::string &why);

} // namespace redun_world
