// The floor of one host-name request: the libc calls that every request has
// to make, in the library's order, with nothing around them. The first line
// of the host-name file through stdio, then the device opened, asked once and
// closed. No lock, no formatting, no copy into a caller's buffer.
#pragma once

#include "quilcustom.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qc_bench {

// 0 when the file was read and the device answered, else -1: a world in
// which the floor fails is not the one the library is measured in.
inline int floor_calls(char (&line)[100], redun_status &status)
{
	FILE *file = fopen("/etc/hostname", "re");
	if (file == nullptr)
		return -1;
	int result = 0;
	if (fgets(line, sizeof line, file) == nullptr)
		result = -1;
	const int fd = open("/dev/redun", O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		result = -1;
	} else {
		if (ioctl(fd, REDUN_GET_STATUS, &status) != 0)
			result = -1;
		close(fd);
	}
	fclose(file);
	return result;
}

} // namespace qc_bench
