// scenario_probe ROW: makes the call of one row of the scenario table in
// this process, linked against the unmodified library, with whatever
// /etc/hostname and /dev/redun this process finds; then writes a
// probe_report to standard output.
#include "probe_report.h"
#include "scenarios.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

int open_descriptors()
{
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr)
		return -1;
	int n = 0;
	while (readdir(d) != nullptr)
		n++;
	closedir(d);
	return n;
}

void read_status(qc_world::probe_report &r)
{
	const int fd = open("/dev/redun", O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		r.status_errno = errno;
		return;
	}
	const ssize_t n = read(fd, r.status, sizeof r.status - 1);
	r.status_errno = n < 0 ? errno : 0;
	close(fd);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fputs("usage: scenario_probe ROW\n", stderr);
		return 2;
	}
	const qc_test::scenario *row = nullptr;
	for (const qc_test::scenario &s : qc_test::scenarios())
		if (s.name == argv[1])
			row = &s;
	if (row == nullptr) {
		fprintf(stderr, "scenario_probe: no row %s\n", argv[1]);
		return 2;
	}
	qc_world::probe_report r{};
	r.fds_before = open_descriptors();
	r.call = qc_test::call_gethostname(*row);
	r.fds_after = open_descriptors();
	read_status(r);
	const char *p = reinterpret_cast<const char *>(&r);
	size_t left = sizeof r;
	while (left > 0) {
		const ssize_t n = write(STDOUT_FILENO, p, left);
		if (n <= 0)
			return 1;
		p += n;
		left -= static_cast<size_t>(n);
	}
	return 0;
}
