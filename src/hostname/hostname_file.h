// "/etc/hostname", open for the duration of one request.
#pragma once

#include <cstddef>

namespace quilcustom {

inline constexpr std::size_t HOSTNAME_BUF_LEN = 100;

class hostname_file {
public:
	hostname_file() noexcept;
	~hostname_file();
	hostname_file(const hostname_file &) = delete;
	hostname_file &operator=(const hostname_file &) = delete;

	bool is_open() const { return fd_ >= 0; }

	// The first line without its newline, at most HOSTNAME_BUF_LEN - 1
	// characters, terminated; of a FIFO or a terminal, only what is waiting
	// (and it is consumed); the empty string after a read error.
	void read_first_line(char (&line)[HOSTNAME_BUF_LEN]) const;

private:
	int fd_;
};

} // namespace quilcustom
