// SPDX-License-Identifier: GPL-2.0
/*
 * /dev/redun for the ppc development unit: a misc device that answers
 * REDUN_GET_STATUS with the unit's 8-byte status record, as the redundancy
 * driver of a real unit does, with the faults a test needs.
 *
 * Writing "active", "standby" or a state number to the device sets the
 * role; "ROLE SECOND" (such as "standby 305419896") sets the role and the
 * record's second word together, so that no request answers with one of
 * them new and the other old. Reading it gives a status line with the requests answered and the
 * last request code and record. The module parameters (also under
 * /sys/module/redun/parameters) set the role and the faults.
 */
#include <linux/atomic.h>
#include <linux/fs.h>
#include <linux/hrtimer.h>
#include <linux/ioctl.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/sched/signal.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/types.h>
#include <linux/uaccess.h>

struct redun_status {
	__s32 state;
	__u32 reserved;
};

#define REDUN_GET_STATUS _IOR('r', 3, struct redun_status)
#define REDUN_STATE_ACTIVE 2
#define REDUN_STATE_STANDBY 3

static DEFINE_SPINLOCK(redun_lock);
static int redun_state = REDUN_STATE_ACTIVE;
static unsigned int redun_last_cmd;
static struct redun_status redun_last_record;
static atomic_long_t redun_requests = ATOMIC_LONG_INIT(0);

/*
 * The fault settings, each bounded so that no value can reach a caller as
 * something else: an errno stays below the kernel's internal restart codes
 * (ERESTARTSYS is 512), which must never leave a system call, and an open
 * errno beyond 4095 would read as a file pointer; a result stays positive
 * as an int, so a 32-bit caller never takes it for an error; a delay stays
 * within minutes. A value out of range is refused with EINVAL, at load as
 * through sysfs, and leaves the setting as it was. The ranges are those of
 * dev/units/device-settings.txt, which every front end takes.
 */
#define REDUN_ERRNO_MAX 511
#define REDUN_RESULT_MAX INT_MAX
#define REDUN_DELAY_US_MAX (10U * 60 * USEC_PER_SEC)

struct redun_bounded {
	unsigned int *value;
	unsigned int max;
};

static int bounded_param_set(const char *val, const struct kernel_param *kp)
{
	const struct redun_bounded *setting = kp->arg;
	unsigned int n;

	/* Decimal, as dev/units/device-settings.txt has them everywhere. */
	if (kstrtouint(val, 10, &n) || n > setting->max)
		return -EINVAL;
	WRITE_ONCE(*setting->value, n);
	return 0;
}

static int bounded_param_get(char *buf, const struct kernel_param *kp)
{
	const struct redun_bounded *setting = kp->arg;

	return sysfs_emit(buf, "%u\n", READ_ONCE(*setting->value));
}

static const struct kernel_param_ops bounded_param_ops = {
	.set = bounded_param_set,
	.get = bounded_param_get,
};

static unsigned int second_word;
static const struct redun_bounded second_word_bounds = { &second_word, UINT_MAX };
module_param_cb(second_word, &bounded_param_ops, (void *)&second_word_bounds, 0644);
MODULE_PARM_DESC(second_word, "the record's second word");

static unsigned int open_errno;
static const struct redun_bounded open_errno_bounds = { &open_errno, REDUN_ERRNO_MAX };
module_param_cb(open_errno, &bounded_param_ops, (void *)&open_errno_bounds, 0644);
MODULE_PARM_DESC(open_errno, "every open fails with this errno (0: none; at most 511)");

static unsigned int request_errno;
static const struct redun_bounded request_errno_bounds = { &request_errno, REDUN_ERRNO_MAX };
module_param_cb(request_errno, &bounded_param_ops, (void *)&request_errno_bounds, 0644);
MODULE_PARM_DESC(request_errno, "the status request fails with this errno (0: none; at most 511)");

static unsigned int result;
static const struct redun_bounded result_bounds = { &result, REDUN_RESULT_MAX };
module_param_cb(result, &bounded_param_ops, (void *)&result_bounds, 0644);
MODULE_PARM_DESC(result, "a successful status request returns this (0 to 2147483647)");

static unsigned int delay_us;
static const struct redun_bounded delay_us_bounds = { &delay_us, REDUN_DELAY_US_MAX };
module_param_cb(delay_us, &bounded_param_ops, (void *)&delay_us_bounds, 0644);
MODULE_PARM_DESC(delay_us,
		 "each status request takes this many microseconds more (at most 600000000: 10 minutes)");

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
	return kstrtoint(text, 10, state);
}

static void redun_set_state(int state)
{
	spin_lock(&redun_lock);
	redun_state = state;
	spin_unlock(&redun_lock);
}

static void redun_set_record(int state, unsigned int second)
{
	spin_lock(&redun_lock);
	redun_state = state;
	WRITE_ONCE(second_word, second);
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
	return -(int)READ_ONCE(open_errno);
}

/*
 * Sleeps until the deadline, as a device that answers late would keep its
 * caller. Only a fatal signal ends the wait early: any other neither wakes
 * it nor restarts the request, so a storm of them cannot keep a request
 * from ever finishing, while SIGKILL still frees the caller.
 */
static int redun_delay(unsigned int us)
{
	ktime_t deadline = ktime_add_us(ktime_get(), us);

	while (ktime_before(ktime_get(), deadline)) {
		if (fatal_signal_pending(current))
			return -EINTR;
		set_current_state(TASK_KILLABLE);
		schedule_hrtimeout_range(&deadline, 10 * NSEC_PER_USEC, HRTIMER_MODE_ABS);
	}
	return 0;
}

static long redun_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct redun_status record;
	unsigned int err;

	if (cmd != REDUN_GET_STATUS)
		return -ENOTTY;
	atomic_long_inc(&redun_requests);
	if (redun_delay(READ_ONCE(delay_us)))
		return -EINTR;

	spin_lock(&redun_lock);
	record.state = redun_state;
	record.reserved = READ_ONCE(second_word);
	redun_last_cmd = cmd;
	redun_last_record = record;
	spin_unlock(&redun_lock);

	err = READ_ONCE(request_errno);
	if (err)
		return -(long)err;
	if (copy_to_user((void __user *)arg, &record, sizeof(record)))
		return -EFAULT;
	return READ_ONCE(result);
}

static ssize_t redun_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	struct redun_status record;
	unsigned int cmd;
	unsigned int second;
	int state;
	char line[160];
	int len;

	spin_lock(&redun_lock);
	state = redun_state;
	second = READ_ONCE(second_word);
	cmd = redun_last_cmd;
	record = redun_last_record;
	spin_unlock(&redun_lock);

	len = scnprintf(line, sizeof(line),
			"role=%s state=%d second-word=%u requests=%ld last-request=0x%08x last-record=%*phN\n",
			redun_role_name(state), state, second,
			atomic_long_read(&redun_requests), cmd, (int)sizeof(record), &record);
	return simple_read_from_buffer(buf, count, pos, line, len);
}

static ssize_t redun_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	char word[32];
	char *second_text;
	unsigned int second;
	int state;

	if (count >= sizeof(word))
		return -EINVAL;
	if (copy_from_user(word, buf, count))
		return -EFAULT;
	word[count] = '\0';
	second_text = strchr(word, ' ');
	if (second_text)
		*second_text++ = '\0';
	if (redun_parse_role(word, &state))
		return -EINVAL;
	if (!second_text) {
		redun_set_state(state);
		return count;
	}
	if (kstrtouint(second_text, 10, &second))
		return -EINVAL;
	redun_set_record(state, second);
	return count;
}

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
