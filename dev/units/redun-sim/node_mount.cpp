#include "node_mount.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace redun_sim {

int mount_node(int node_fd, bool allow_other)
{
	const int channel = open("/dev/fuse", O_RDWR | O_CLOEXEC);
	if (channel < 0)
		return -1;
	// The options libfuse would give: the root is a regular file owned by
	// this user; nosuid and nodev as for every FUSE mount.
	char data[160];
	snprintf(data, sizeof data,
		 "fd=%d,rootmode=%o,user_id=%u,group_id=%u,default_permissions%s", channel, S_IFREG,
		 getuid(), getgid(), allow_other ? ",allow_other" : "");
	// mount(2) follows the descriptor's magic link to the checked file,
	// never a name that could have been swapped since.
	const std::string target = "/proc/self/fd/" + std::to_string(node_fd);
	if (mount("redun-sim", target.c_str(), "fuse.redun-sim", MS_NOSUID | MS_NODEV, data) != 0) {
		const int saved = errno;
		close(channel);
		errno = saved;
		return -1;
	}
	return channel;
}

void unmount_node(int node_fd, int channel_fd)
{
	// POLLERR: the connection is gone, and with it the mount, or the
	// mount that now covers the node is not this one.
	pollfd channel = {channel_fd, 0, 0};
	if (poll(&channel, 1, 0) == 1 && (channel.revents & POLLERR) != 0)
		return;
	const std::string target = "/proc/self/fd/" + std::to_string(node_fd);
	if (umount2(target.c_str(), MNT_DETACH) != 0)
		fprintf(stderr, "redun-sim: cannot unmount the node: %s\n", strerror(errno));
}

} // namespace redun_sim
