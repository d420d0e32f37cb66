// --pty: a terminal of the unit's own for the command, a pty pair of the
// unit's devpts, whose master side the runner relays to the caller's
// terminal. Without it the command has no terminal at all (it runs in a
// session of its own), so nothing in the unit can push input into the
// caller's.
#pragma once

#include <string>

namespace redun_world {

struct unit_terminal {
	int master = -1;
	int slave = -1;
};

// In the unit's first process, once in the unit's root: a new pty of the
// unit's /dev/pts, its slave side given the caller's terminal modes and
// window size where the caller has a terminal (standard input, or output
// for the size).
bool open_unit_terminal(unit_terminal &t, std::string &why);

// In the command's process, which has just made a session of its own:
// slave becomes its controlling terminal, and its standard input, output
// and error.
bool take_terminal(int slave, std::string &why);

// The master passes from the unit's first process to the runner over a
// Unix socket; -1 when none came (the unit was never made).
bool send_terminal(int socket, int master);
int receive_terminal(int socket);

// In the runner: relays the caller's standard input to master and master
// to the caller's standard output until the unit's first process (its
// pidfd) has ended and master has no more to give. The caller's terminal
// (standard input, when it is one) is raw meanwhile, so that every key
// reaches the unit's terminal, which does its own echo and signals; its
// modes are restored on every way out but SIGKILL, and its window size is
// passed on as it changes.
void relay_terminal(int master, int unit_pidfd);

} // namespace redun_world
