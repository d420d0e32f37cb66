// The caller's mount tree, as /proc/self/mountinfo shows it, placed into a
// unit's staged root (stage_unit_tree in unit_wall.h): every mount as an
// overlay whose upper layer is the unit's own, or read-only.
#pragma once

#include <string>

namespace redun_world {

// Where the tree is placed from and to, all in the unit's mount namespace.
struct staged_tree {
	std::string lower;  // the caller's whole tree, cloned and attached here
	std::string root;   // the unit's root being built, which exists
	std::string layers; // a directory for the overlays' upper layers
};

// Whether path lies at or below dir.
bool at_or_below(const std::string &path, const std::string &dir);

// Places the mounts below tree.lower into tree.root: writable file systems
// as overlays (a write stays in the unit), the rest read-only copies with
// everything below them, devices closed everywhere. /dev and /proc are left
// to the unit, and a mount the caller cannot read is an empty read-only
// directory. On failure why says which place could not be made.
bool place_caller_tree(const staged_tree &tree, std::string &why);

} // namespace redun_world
