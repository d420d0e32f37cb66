// SPDX-License-Identifier: GPL-2.0
/*
 * /dev/redun for the ppc development unit: a misc device that answers
 * REDUN_GET_STATUS with the unit's 8-byte status record, as the redundancy
 * driver of a real unit does, with the faults a test needs.
 *
 * Writing "active", "standby" or a state number to the device sets the
 * role; reading it gives a status line with the requests answered and the
 * last request code and record. The module parameters (also under
 * /sys/module/redun/parameters) set the role and the faults.
 */
#include <linux/atomic.h>
#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/ioctl.h>
#include <linux/kernel.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/types.h>
#include <linux/uaccess.h>

// The layout handed to user space: two 4-byte words without padding, so copying the whole struct
// exposes no stray kernel bytes.
struct redun_status {
	__s32 state;
	__u32 reserved;
};

#define REDUN_GET_STATUS _IOR('r', 3, struct redun_status)
#define REDUN_STATE_ACTIVE 2
#define REDUN_STATE_STANDBY 3

// Guards redun_state and the pair redun_last_cmd and redun_last_record, so that a reader gets the
// code and record of the same request. The request count is atomic and needs no lock.
static DEFINE_SPINLOCK(redun_lock);
static int redun_state = REDUN_STATE_ACTIVE;
static unsigned int redun_last_cmd;
static struct redun_status redun_last_record;
static atomic_long_t redun_requests = ATOMIC_LONG_INIT(0);

static unsigned int second_word;
module_param(second_word, uint, 0644);
MODULE_PARM_DESC(second_word, "the record's second word");

static int open_errno;
module_param(open_errno, int, 0644);
MODULE_PARM_DESC(open_errno, "every open fails with this errno (0: none)");

static int request_errno;
module_param(request_errno, int, 0644);
MODULE_PARM_DESC(request_errno, "the status request fails with this errno (0: none)");

static int result;
module_param(result, int, 0644);
MODULE_PARM_DESC(result, "a successful status request returns this (>= 0)");

static unsigned int delay_us;
module_param(delay_us, uint, 0644);
MODULE_PARM_DESC(delay_us, "each status request takes this many microseconds more");

/* "active", "standby" or a state number, with an optional final newline. */
static int redun_parse_role(const char *text, int *state)
{
	if (sysfs_streq(text, "active")) {
		*state = REDUN_STATE_ACTIVE;
		return 0;
	}
	if (sysfs_streq(text, "standby")) {
		*state = REDUN_STATE_STANDBY;
		return 0;
	}
	// Any decimal int passes, even a negative one; a number other than 2 or 3, such as 7, makes
	// the role undetermined.
	return kstrtoint(text, 10, state);
}

static void redun_set_state(int state)
{
	spin_lock(&redun_lock);
	redun_state = state;
	spin_unlock(&redun_lock);
}

static int redun_get_state(void)
{
	int state;

	spin_lock(&redun_lock);
	state = redun_state;
	spin_unlock(&redun_lock);
	return state;
}

// Serves role= at load time as well as later writes through sysfs. A value that does not parse
// leaves the state as it was.
static int role_param_set(const char *val, const struct kernel_param *kp)
{
	int state;
	int err = redun_parse_role(val, &state);

	if (err)
		return -EINVAL;
	redun_set_state(state);
	return 0;
}

static int role_param_get(char *buf, const struct kernel_param *kp)
{
	return sysfs_emit(buf, "%d\n", redun_get_state());
}

static const struct kernel_param_ops role_param_ops = {
	.set = role_param_set,
	.get = role_param_get,
};
module_param_cb(role, &role_param_ops, NULL, 0644);
MODULE_PARM_DESC(role, "active, standby or a state number");

static int requests_param_set(const char *val, const struct kernel_param *kp)
{
	long n;
	int err = kstrtol(val, 10, &n);

	if (err || n < 0)
		return -EINVAL;
	atomic_long_set(&redun_requests, n);
	return 0;
}

static int requests_param_get(char *buf, const struct kernel_param *kp)
{
	return sysfs_emit(buf, "%ld\n", atomic_long_read(&redun_requests));
}

static const struct kernel_param_ops requests_param_ops = {
	.set = requests_param_set,
	.get = requests_param_get,
};
module_param_cb(requests, &requests_param_ops, NULL, 0644);
MODULE_PARM_DESC(requests, "status requests answered (write 0 to reset)");

static const char *redun_role_name(int state)
{
	if (state == REDUN_STATE_ACTIVE)
		return "active";
	if (state == REDUN_STATE_STANDBY)
		return "standby";
	return "undetermined";
}

static int redun_open(struct inode *inode, struct file *file)
{
	// Read once, so that the test and the returned value agree even if the parameter changes in
	// between. With 13 the open returns -13; zero or a negative value lets it succeed.
	int err = READ_ONCE(open_errno);

	return err > 0 ? -err : 0;
}

static long redun_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct redun_status record;
	int err;

	if (cmd != REDUN_GET_STATUS)
		return -ENOTTY;
	// Counted before the faults apply, so a request that then fails with request_errno or EFAULT
	// is in the count, and its record is still kept as the last one.
	atomic_long_inc(&redun_requests);
	// The sleep has to stay outside the spinlock. Coming before it, it also means that a role set
	// during the delay shows in this answer.
	if (READ_ONCE(delay_us))
		usleep_range(READ_ONCE(delay_us), READ_ONCE(delay_us) + 10);

	spin_lock(&redun_lock);
	record.state = redun_state;
	record.reserved = READ_ONCE(second_word);
	redun_last_cmd = cmd;
	redun_last_record = record;
	spin_unlock(&redun_lock);

	err = READ_ONCE(request_errno);
	if (err > 0)
		return -err;
	// Copies from the local record after the unlock, because copy_to_user may fault and sleep.
	if (copy_to_user((void __user *)arg, &record, sizeof(record)))
		return -EFAULT;
	// A negative return would read as an error, so it is raised to 0: -5 gives 0, 7 gives 7.
	return max(READ_ONCE(result), 0);
}

static ssize_t redun_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	struct redun_status record;
	unsigned int cmd;
	int state;
	char line[160];
	int len;

	spin_lock(&redun_lock);
	state = redun_state;
	cmd = redun_last_cmd;
	record = redun_last_record;
	spin_unlock(&redun_lock);

	// %*phN prints the record's bytes in memory order as 16 hex digits without separators: state 2
	// with a zero second word is 0000000200000000 on a big-endian machine.
	len = scnprintf(line, sizeof(line),
			"role=%s state=%d second-word=%u requests=%ld last-request=0x%08x last-record=%*phN\n",
			redun_role_name(state), state, READ_ONCE(second_word),
			atomic_long_read(&redun_requests), cmd, (int)sizeof(record), &record);
	// Serves the line from *pos on, so a reader that has taken it all gets 0 next and sees the end
	// of the file.
	return simple_read_from_buffer(buf, count, pos, line, len);
}

static ssize_t redun_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	char word[16];
	int state;

	// At most 15 bytes, which leaves room for the terminator. The position is ignored, so each
	// write has to carry a whole word.
	if (count >= sizeof(word))
		return -EINVAL;
	if (copy_from_user(word, buf, count))
		return -EFAULT;
	word[count] = '\0';
	if (redun_parse_role(word, &state))
		return -EINVAL;
	redun_set_state(state);
	return count;
}

// compat_ptr_ioctl converts the pointer of a 32-bit caller and passes the request on to
// redun_ioctl; the record has the same layout for both.
static const struct file_operations redun_fops = {
	.owner = THIS_MODULE,
	.open = redun_open,
	.read = redun_read,
	.write = redun_write,
	.unlocked_ioctl = redun_ioctl,
	.compat_ioctl = compat_ptr_ioctl,
	.llseek = noop_llseek,
};

static struct miscdevice redun_device = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "redun",
	.fops = &redun_fops,
	.mode = 0666,
};

module_misc_device(redun_device);

MODULE_DESCRIPTION("Redundancy status device for the ppc development unit");
MODULE_LICENSE("GPL");
