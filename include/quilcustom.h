/* Public interface of libquilcustom: the redundancy status query and the
 * trailer that marks the standby unit's host name. Usable from C and C++.
 * gethostname() itself keeps the declaration in <unistd.h>. */
#ifndef QUILCUSTOM_H
#define QUILCUSTOM_H

#include <stdint.h>
#include <sys/ioctl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The 8-byte record the redundancy driver fills, in host byte order. */
typedef struct redun_status {
	int32_t state;     /* REDUN_STATE_ACTIVE, REDUN_STATE_STANDBY or other */
	uint32_t reserved; /* written by the driver, never read by the library */
} redun_status;

#define REDUN_STATE_ACTIVE 2
#define REDUN_STATE_STANDBY 3

/* Read-direction request 'r' 3 carrying one redun_status; the value follows
 * the platform's ioctl encoding (0x40087203 on 32-bit PowerPC). */
#define REDUN_GET_STATUS _IOR('r', 3, redun_status)

/* Opens "/dev/redun", issues REDUN_GET_STATUS into *status and closes the
 * device. Returns 0 with errno set to 0, or -1 with errno holding the cause:
 * EEXIST when this thread is already inside a query (for example from a
 * signal handler), EIO when the driver answered non-zero without an errno. */
int redun_get_status(redun_status *status);

/* Appended to the host name on the standby unit; "(standby)" at load.
 * Writable; at most its 10 bytes are used, a terminator is not required. */
extern char standby_prompt_trailer[10];

#ifdef __cplusplus
}
#endif

#endif
