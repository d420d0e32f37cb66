// The mount of redun-sim's node as root, made and undone with the system
// calls themselves. libfuse's own paths for root run /bin/mount and
// /bin/umount whenever /etc/mtab is a writable file, and in a unit both may
// be the command's: as root, redun-sim runs no program at all.
#pragma once

namespace redun_sim {

// Opens /dev/fuse and mounts it on the node, an O_PATH descriptor of an
// empty regular file, with the kernel checking the node's mode against
// each caller; allow_other lets in users besides this one. Returns the
// channel's descriptor, for fuse_session_mount's "/dev/fd/N", or -1 with
// errno set.
int mount_node(int node_fd, bool allow_other);

// Detaches the mount from the node, unless the kernel has already ended the
// connection (it was unmounted from outside, say).
void unmount_node(int node_fd, int channel_fd);

} // namespace redun_sim
