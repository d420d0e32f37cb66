// The pieces of a private world for one process and its children: a mount
// namespace of their own, in which /etc and /dev are replaced by copies whose
// entries are bound from the real ones, so that single entries can be added,
// replaced or left out without touching the machine's files.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace redun_world {

// Gives the calling process a mount namespace of its own whose mounts
// propagate nowhere. As root it is a plain mount namespace; otherwise it
// lies inside a new user namespace that maps the caller to root. The caller
// must be single-threaded. On failure, why says what the machine lacks.
bool enter_private_mount_namespace(std::string &why);

// Covers dir with a tmpfs that holds its entries again: directories and
// files are bind mounts of the originals, symbolic links are copied. The
// names in leave_out are not copied. Only inside a private namespace.
bool mirror_directory(const std::string &dir, std::initializer_list<std::string_view> leave_out,
		      std::string &why);

// Creates the file at path holding text; it must not exist yet.
bool create_file(const std::string &path, std::string_view text, std::string &why);

// Whether this process can open /dev/fuse, as a FUSE server that mounts by
// itself must.
bool fuse_device_usable(std::string &why);

} // namespace redun_world
