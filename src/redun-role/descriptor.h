// A file descriptor closed when it goes out of scope.
#pragma once

#include <unistd.h>

namespace redun_role {

class descriptor {
public:
	descriptor() = default;
	explicit descriptor(int fd) : fd_(fd) {}
	~descriptor() { reset(); }
	descriptor(const descriptor &) = delete;
	descriptor &operator=(const descriptor &) = delete;
	int get() const { return fd_; }
	void reset(int fd = -1)
	{
		if (fd_ >= 0)
			close(fd_);
		fd_ = fd;
	}

private:
	int fd_ = -1;
};

} // namespace redun_role
