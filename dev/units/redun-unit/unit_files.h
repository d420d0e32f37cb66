// Files and mounts of a unit's own, made without touching the caller's:
// copies of directories whose entries are read-only binds, files created
// with exactly their mode, paths reached without following links.
#pragma once

#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace redun_world {

// "what: " and errno's message, for a step's why.
std::string failed(const std::string &what);

// Puts a read-only copy of what lies at source on target, which exists:
// a file, or a directory with every mount below it when with_submounts is
// set. A write through it fails with EROFS instead of reaching the
// original, and a device node in it does not open.
bool bind_read_only(const std::string &source, const std::string &target, bool with_submounts);

// Covers dir with a tmpfs that holds its entries again: directories and
// files are read-only copies of the originals (submounts included),
// symbolic links are copied. The names in leave_out are not copied. The
// tmpfs itself is private and writable, of 64 MiB. Only inside a private
// mount namespace.
bool mirror_directory(const std::string &dir, const std::vector<std::string> &leave_out,
		      std::string &why);

// An O_PATH descriptor of what path names, reached without following a
// symbolic link on any component, the last included: what a name leads to
// can be swapped, a descriptor's file cannot. Relative to the directory at
// when given, and then never above it. -1 otherwise, and why says why.
int open_without_links(const std::string &path, std::string &why, int at = AT_FDCWD);

// Writes text to the existing file at path (a file of /proc/self, say).
bool write_file(const char *path, std::string_view text);

// Creates the file at path holding text, with exactly the given mode; it
// must not exist yet.
bool create_file(const std::string &path, std::string_view text, std::string &why,
		 mode_t mode = 0644);

// Whether this process can open /dev/fuse, as a FUSE server that mounts by
// itself must.
bool fuse_device_usable(std::string &why);

} // namespace redun_world
