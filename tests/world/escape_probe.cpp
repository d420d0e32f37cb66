// What a command on a unit tries that no shell tool does: escape_probe
// ACTION ARG. Prints "done" and exits 0 when the call succeeded, or why it
// failed and exits 1; 2 for a command line it does not know.
//   mq NAME              creates the POSIX message queue NAME
//   shm KEY              creates the System V shared memory segment KEY
//   connect-tcp PORT     connects to 127.0.0.1:PORT
//   connect-abstract NAME  connects to the abstract Unix socket NAME
//   connect-path PATH    connects to the Unix socket at PATH
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int report(bool done)
{
	if (done) {
		puts("done");
		return 0;
	}
	puts(strerror(errno));
	return 1;
}

bool connect_to(int family, const sockaddr *address, socklen_t length)
{
	const int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
	const bool connected = s >= 0 && connect(s, address, length) == 0;
	if (s >= 0)
		close(s);
	return connected;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		fputs("usage: escape_probe mq|shm|connect-tcp|connect-abstract|connect-path ARG\n",
		      stderr);
		return 2;
	}
	const char *action = argv[1], *arg = argv[2];
	if (strcmp(action, "mq") == 0) {
		const mqd_t q = mq_open(arg, O_CREAT | O_RDWR | O_CLOEXEC, 0600, nullptr);
		return report(q != static_cast<mqd_t>(-1));
	}
	if (strcmp(action, "shm") == 0)
		return report(shmget(static_cast<key_t>(atoi(arg)), 4096, IPC_CREAT | 0600) >= 0);
	if (strcmp(action, "connect-tcp") == 0) {
		sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_port = htons(static_cast<uint16_t>(atoi(arg)));
		to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		return report(connect_to(AF_INET, reinterpret_cast<sockaddr *>(&to), sizeof to));
	}
	if (strcmp(action, "connect-abstract") == 0) {
		sockaddr_un to = {};
		to.sun_family = AF_UNIX;
		const size_t n = strnlen(arg, sizeof to.sun_path - 1);
		memcpy(to.sun_path + 1, arg, n);
		return report(connect_to(
			AF_UNIX, reinterpret_cast<sockaddr *>(&to),
			static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)));
	}
	if (strcmp(action, "connect-path") == 0) {
		sockaddr_un to = {};
		to.sun_family = AF_UNIX;
		snprintf(to.sun_path, sizeof to.sun_path, "%s", arg);
		return report(connect_to(AF_UNIX, reinterpret_cast<sockaddr *>(&to), sizeof to));
	}
	fprintf(stderr, "escape_probe: unknown action %s\n", action);
	return 2;
}
