/* signal_storm [EXPECTED]: a crash or watchdog handler's pattern. SIGALRM
 * arrives every 200 us, and its handler asks for the host name, while the
 * main thread allocates and frees; a second thread exists, so malloc takes
 * its locks, and the handler may interrupt it holding them. Every name must
 * be EXPECTED (without it, the empty name). After 3000 signals it says whether all were, exiting 0 if so; a
 * call that hangs is ended by the second thread after 60 s, with exit 3. */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

enum { wanted = 3000, deadline_s = 60 };

static const char *expected;
static volatile sig_atomic_t handled, wrong;

static void ask_for_the_name(int sig)
{
	(void)sig;
	const int saved = errno;
	char name[100];
	memset(name, 'x', sizeof name);
	if (gethostname(name, sizeof name) != 0 || strncmp(name, expected, sizeof name) != 0)
		wrong = wrong + 1;
	handled = handled + 1;
	errno = saved;
}

static void *watchdog(void *arg)
{
	(void)arg;
	struct timespec left = {deadline_s, 0};
	while (nanosleep(&left, &left) != 0)
		;
	static const char hung[] = "signal_storm: hung\n";
	(void)write(STDERR_FILENO, hung, sizeof hung - 1);
	_exit(3);
}

int main(int argc, char **argv)
{
	if (argc > 2) {
		fprintf(stderr, "usage: %s [EXPECTED-NAME]\n", argv[0]);
		return 2;
	}
	expected = argc == 2 ? argv[1] : "";

	/* The signals go to the main thread only. */
	sigset_t alarm_only;
	sigemptyset(&alarm_only);
	sigaddset(&alarm_only, SIGALRM);
	pthread_sigmask(SIG_BLOCK, &alarm_only, NULL);
	pthread_t idle;
	if (pthread_create(&idle, NULL, watchdog, NULL) != 0)
		return 2;
	pthread_sigmask(SIG_UNBLOCK, &alarm_only, NULL);

	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = ask_for_the_name;
	sa.sa_flags = SA_RESTART;
	sigaction(SIGALRM, &sa, NULL);
	const struct itimerval every = {{0, 200}, {0, 200}};
	setitimer(ITIMER_REAL, &every, NULL);

	for (unsigned i = 0; handled < wanted; i++) {
		char *p = malloc(16 + i % 4000);
		if (p == NULL)
			return 2;
		p[0] = (char)i;
		char *q = realloc(p, 32 + i % 9000);
		free(q != NULL ? q : p);
	}
	const struct itimerval stop = {{0, 0}, {0, 0}};
	setitimer(ITIMER_REAL, &stop, NULL);
	if (wrong != 0) {
		printf("%d wrong names in %d signals\n", (int)wrong, (int)handled);
		return 1;
	}
	printf("every name right\n");
	return 0;
}
