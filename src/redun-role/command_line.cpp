/*
 * Turns argv into one options value or ends the program. parse_command_line walks the arguments
 * with getopt_long, checks each value as it comes, and notes in a given which options were named,
 * while set_mode keeps two modes from mixing. Once all are read, check_together judges the
 * combination, and only then does check_hook_paths look at the file system. Bad input ends in
 * refuse, which does not return, so the code after a check may rely on it.
 */
#include "command_line.h"

#include "exit_status.h"
#include "output.h"
#include "state_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <initializer_list>
#include <string_view>
#include <sys/stat.h>

#ifndef QC_VERSION
#error "QC_VERSION names the project's version"
#endif

namespace redun_role {

namespace {

// Also the opening line of help_text, spelled out in both places: a new mode has to be added to
// each.
constexpr char short_usage[] =
	"usage: redun-role [--state | --is ROLE | --wait [OPTION]... | --watch [OPTION]...]\n";

constexpr char help_text[] =
	"usage: redun-role [--state | --is ROLE | --wait [OPTION]... | --watch [OPTION]...]\n"
	"       redun-role --hooks DIR --test\n"
	"Tells which unit of the redundant pair this is, asking /dev/redun through\n"
	"libquilcustom's redun_get_status.\n"
	"\n"
	"  (no option)           print the role: active, standby or undetermined\n"
	"      --state           print the driver's raw state number\n"
	"      --is ROLE         print nothing; answer whether the role is ROLE (active\n"
	"                        or standby) by the exit status alone\n"
	"      --wait            wait until the role differs from --from, then print\n"
	"                        the new role; at once if it differs already\n"
	"      --from ROLE       the role to wait away from: active, standby or\n"
	"                        undetermined (default: the role found at start)\n"
	"      --timeout SECONDS give up waiting after SECONDS: nothing printed, exit 3\n"
	"      --watch           print \"ROLE PREVIOUS STATE\" at once (PREVIOUS is\n"
	"                        \"start\"), then a line for each change of role; STATE\n"
	"                        is the raw state, \"-\" after a failed query; ends on\n"
	"                        SIGTERM or SIGINT, and on SIGHUP without --hooks\n"
	"      --hooks DIR       with --watch: on each change of role run the hooks in\n"
	"                        DIR, one at a time in name order, with the new role and\n"
	"                        the previous one (or \"start\") as arguments; SIGHUP\n"
	"                        runs the last pass again\n"
	"      --hook-timeout SECONDS\n"
	"                        end a hook and its process group after SECONDS\n"
	"                        (default 60)\n"
	"      --settle SECONDS  run the hooks for undetermined only once it has\n"
	"                        lasted SECONDS (default 2; 0: at once)\n"
	"      --start-grace SECONDS\n"
	"                        while /dev/redun is missing at start, hold the first\n"
	"                        pass up to SECONDS for it (default 60)\n"
	"      --state-file FILE keep the role the last pass of hooks handled in FILE\n"
	"                        (default /run/redun-role/last-role)\n"
	"      --interval SECONDS\n"
	"                        with --wait or --watch: how often to ask the device\n"
	"                        (default 0.5)\n"
	"      --json            with --watch, --wait or no option: print each role\n"
	"                        as a JSON object on a line of its own: role,\n"
	"                        previous, state, error, time and sequence\n"
	"      --test            with --hooks DIR alone: print the hooks that a watcher\n"
	"                        run by this user would run, in order, one path a\n"
	"                        line; each entry skipped or refused, with why, on\n"
	"                        standard error\n"
	"  -h, --help            show this help and exit\n"
	"      --version         show the version and exit\n"
	"\n"
	"SECONDS may have a decimal fraction, such as 0.05. A failed query counts as\n"
	"undetermined; its reason goes to standard error, once for each change.\n"
	"\n"
	"Exit status:\n"
	"  0   active (--is: yes); --watch ended by a signal; --help, --version\n"
	"  1   standby (--is: no)\n"
	"  2   undetermined: another state or a failed query (--is: cannot tell)\n"
	"  3   --wait: no change within --timeout\n"
	"  4   --watch: its reader went away\n"
	"  64  bad usage; --test: no hook of DIR would run (DIR refused)\n"
	"  71  a system call that waiting or running hooks needs failed\n"
	"  74  standard output could not be written\n"
	"  75  --hooks: another watcher keeps its role in the same --state-file\n";

// Takes the message in pieces, so that callers can mix literals with text from argv. Being
// [[noreturn]] lets them use a checked value straight afterwards, as seconds_of does with *ns.
[[noreturn]] void refuse(std::initializer_list<std::string_view> what)
{
	log_line(what);
	write_err(short_usage);
	write_err("Try 'redun-role --help' for more information.\n");
	exit(exit_usage);
}

// The codes start at 256, above what one byte holds, so none can meet the 'h', ':' or '?' that
// getopt_long returns. The default case below also relies on this, and on opt_state being the
// lowest, to tell a letter from a long option.
enum option_code {
	opt_state = 256,
	opt_is,
	opt_wait,
	opt_from,
	opt_timeout,
	opt_watch,
	opt_test,
	opt_json,
	opt_hooks,
	opt_hook_timeout,
	opt_state_file,
	opt_settle,
	opt_start_grace,
	opt_interval,
	opt_help,
	opt_version,
};

// With a null flag, getopt_long returns the last field of the entry. It also takes an unambiguous
// start of a name, such as --time for --timeout, so a new name can make a shorthand ambiguous. The
// zeroed entry ends the table.
constexpr option long_options[] = {
	{"state", no_argument, nullptr, opt_state},
	{"is", required_argument, nullptr, opt_is},
	{"wait", no_argument, nullptr, opt_wait},
	{"from", required_argument, nullptr, opt_from},
	{"timeout", required_argument, nullptr, opt_timeout},
	{"watch", no_argument, nullptr, opt_watch},
	{"test", no_argument, nullptr, opt_test},
	{"json", no_argument, nullptr, opt_json},
	{"hooks", required_argument, nullptr, opt_hooks},
	{"hook-timeout", required_argument, nullptr, opt_hook_timeout},
	{"state-file", required_argument, nullptr, opt_state_file},
	{"settle", required_argument, nullptr, opt_settle},
	{"start-grace", required_argument, nullptr, opt_start_grace},
	{"interval", required_argument, nullptr, opt_interval},
	{"help", no_argument, nullptr, opt_help},
	{"version", no_argument, nullptr, opt_version},
	{nullptr, 0, nullptr, 0},
};

constexpr std::int64_t seconds(std::int64_t n)
{
	return n * nanoseconds_per_second;
}

// range is only the wording for the message and has to be kept in step with min_ns and max_ns by
// hand.
std::int64_t seconds_of(const char *option, const char *text, std::int64_t min_ns,
			std::int64_t max_ns, const char *range)
{
	const auto ns = parse_seconds(text, min_ns, max_ns);
	if (!ns)
		refuse({option, " takes a number of seconds ", range, ", not '", text, "'"});
	return *ns;
}

// Which options the command line named, for the rules on what goes together.
struct given {
	// The values in options cannot tell this: --interval 0.5 leaves the same number there as no
	// --interval at all.
	bool from = false, timeout = false, interval = false, hooks = false, hook_timeout = false,
	     settle = false, start_grace = false;
	// Null as long as the default print_role stands; otherwise the name that messages quote.
	const char *mode_option = nullptr;
};

void set_mode(options &opts, given &seen, mode m, const char *name)
{
	// The null test lets the first mode option through, since its mode differs from the default
	// print_role. Repeating a mode (--wait --wait) passes; a different second one is refused.
	if (seen.mode_option != nullptr && opts.m != m)
		refuse({seen.mode_option, " and ", name, " do not go together"});
	seen.mode_option = name;
	opts.m = m;
}

// Needs the whole of argv read first, so that order does not matter: --timeout 5 --wait is as good
// as --wait --timeout 5.
void check_together(const options &opts, const given &seen)
{
	const bool waits = opts.m == mode::wait;
	const bool watches = opts.m == mode::watch;
	// When both are given without --wait, only --from is named.
	if ((seen.from || seen.timeout) && !waits)
		refuse({seen.from ? "--from" : "--timeout", " goes only with --wait"});
	if (seen.interval && !waits && !watches)
		refuse({"--interval goes only with --wait or --watch"});
	const bool tests = opts.m == mode::test_hooks;
	if (seen.hooks && !watches && !tests)
		refuse({"--hooks goes only with --watch or --test"});
	if (tests && !seen.hooks)
		refuse({"--test goes only with --hooks"});
	// print_role, the mode without an option, may go with --json; testing mode_option lets it pass
	// and also keeps a null out of the message.
	if (opts.json && seen.mode_option != nullptr && !waits && !watches)
		refuse({"--json does not go with ", seen.mode_option});
	// These need no test of the mode: the checks above have already tied --hooks to --watch or
	// --test.
	const struct {
		bool given;
		const char *name;
	} hook_options[] = {{seen.hook_timeout, "--hook-timeout"},
			    {seen.settle, "--settle"},
			    {seen.start_grace, "--start-grace"},
			    {opts.state_file_given, "--state-file"}};
	for (const auto &o : hook_options)
		if (o.given && !seen.hooks)
			refuse({o.name, " goes only with --hooks"});
}

void check_hook_paths(const options &opts)
{
	const char *dir = opts.hooks_dir;
	struct stat st {};
	// stat follows links, so a link to a directory is accepted.
	if (stat(dir, &st) != 0)
		refuse({"--hooks ", dir, ": ", strerror(errno)});
	if (!S_ISDIR(st.st_mode))
		refuse({"--hooks ", dir, ": not a directory"});
	// Refused as a bad --hooks is: a restart would not mend it.
	if (opts.m == mode::watch)
		if (const char *why =
			    state_directory_refusal(opts.state_file, !opts.state_file_given))
			refuse({"--state-file ", opts.state_file, ": ", why});
}

} // namespace

// Works in integers throughout, so a decimal fraction is exact to the nanosecond. Returns nothing
// for a sign, a space, a missing whole part (".5"), a bare point ("5.") or a value out of range.
std::optional<std::int64_t> parse_seconds(const char *text, std::int64_t min_ns,
					  std::int64_t max_ns)
{
	std::string_view rest(text);
	std::int64_t whole = 0;
	size_t digits = 0;
	while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
		whole = whole * 10 + (rest[digits] - '0');
		// Checked at each digit, so that a long run of digits stops here before whole, or its
		// product with nanoseconds_per_second below, can overflow.
		if (whole > max_ns / nanoseconds_per_second)
			return std::nullopt;
		++digits;
	}
	if (digits == 0)
		return std::nullopt;
	rest.remove_prefix(digits);
	std::int64_t fraction = 0;
	if (!rest.empty()) {
		// The size counts the point: 2 is one digit, 10 is nine digits, the last of which stands
		// for a single nanosecond.
		if (rest[0] != '.' || rest.size() < 2 || rest.size() > 10)
			return std::nullopt;
		std::int64_t scale = nanoseconds_per_second;
		for (const char c : rest.substr(1)) {
			if (c < '0' || c > '9')
				return std::nullopt;
			// For "0.05" scale falls to 100,000,000 for the '0', adding nothing, then to
			// 10,000,000 for the '5', giving 50,000,000 ns.
			scale /= 10;
			fraction += (c - '0') * scale;
		}
	}
	const std::int64_t ns = whole * nanoseconds_per_second + fraction;
	// Still needed after the check on whole: with a maximum of 3600 seconds, "3600.5" passes that
	// one and is caught here.
	if (ns < min_ns || ns > max_ns)
		return std::nullopt;
	return ns;
}

options parse_command_line(int argc, char **argv)
{
	options opts;
	given seen;
	// Silences getopt_long's own messages, so that refuse alone words the errors.
	opterr = 0;
	for (;;) {
		// The leading colon makes a missing value come back as ':' instead of '?', which gives it
		// a message of its own.
		const int c = getopt_long(argc, argv, ":h", long_options, nullptr);
		if (c == -1)
			break;
		switch (c) {
		case 'h':
		case opt_help:
			// Acts as soon as it is met: options after it are not looked at, while a bad value
			// before it has already been refused.
			write_out_or_exit(help_text);
			exit(0);
		case opt_version:
			write_out_or_exit("redun-role " QC_VERSION "\n");
			exit(0);
		case opt_state:
			set_mode(opts, seen, mode::print_state, "--state");
			break;
		case opt_is: {
			set_mode(opts, seen, mode::answer_is, "--is");
			const auto r = parse_role(optarg);
			// undetermined is a valid role for --from but no question for --is, whose exit status
			// 2 already means that it cannot tell.
			if (!r || *r == role::undetermined)
				refuse({"--is takes active or standby, not '", optarg, "'"});
			opts.asked = *r;
			break;
		}
		case opt_wait:
			set_mode(opts, seen, mode::wait, "--wait");
			break;
		case opt_json:
			opts.json = true;
			break;
		case opt_test:
			set_mode(opts, seen, mode::test_hooks, "--test");
			break;
		case opt_watch:
			set_mode(opts, seen, mode::watch, "--watch");
			break;
		case opt_from:
			opts.from = parse_role(optarg);
			if (!opts.from)
				refuse({"--from takes active, standby or undetermined, not '",
					optarg, "'"});
			seen.from = true;
			break;
		case opt_timeout:
			opts.timeout_ns = seconds_of("--timeout", optarg, 0, seconds(31'536'000),
						     "from 0 to 31536000");
			seen.timeout = true;
			break;
		case opt_interval:
			opts.interval_ns = seconds_of("--interval", optarg, 1'000'000,
						      seconds(3600), "from 0.001 to 3600");
			seen.interval = true;
			break;
		case opt_hooks:
			// Points into argv, as state_file does below; nothing is copied, so argv has to
			// outlive the options.
			opts.hooks_dir = optarg;
			seen.hooks = true;
			break;
		case opt_hook_timeout:
			opts.hook_timeout_ns = seconds_of("--hook-timeout", optarg, 1'000'000,
							  seconds(86'400), "from 0.001 to 86400");
			seen.hook_timeout = true;
			break;
		case opt_settle:
			opts.settle_ns =
				seconds_of("--settle", optarg, 0, seconds(3600), "from 0 to 3600");
			seen.settle = true;
			break;
		case opt_start_grace:
			opts.start_grace_ns = seconds_of("--start-grace", optarg, 0, seconds(3600),
							 "from 0 to 3600");
			seen.start_grace = true;
			break;
		case opt_state_file:
			if (*optarg == '\0')
				refuse({"--state-file takes a file name"});
			opts.state_file = optarg;
			opts.state_file_given = true;
			break;
		case ':':
			// Only long options take a value, so the argument just consumed is the option itself:
			// for "--wait --timeout" it is "--timeout".
			refuse({"option '", argv[optind - 1], "' needs a value"});
		default:
			// A short option may sit inside a cluster; a long one is the
			// argument just consumed.
			if (optopt > 0 && optopt < 256) {
				// A lone char has no terminator, hence the view with an explicit length of 1.
				const char letter = static_cast<char>(optopt);
				refuse({"unknown option '-", {&letter, 1}, "'"});
			}
			// getopt_long sets optopt to the option's code when a known long option is given a
			// value it does not take, as in --wait=5; for an unknown long name it leaves 0.
			if (optopt >= opt_state)
				refuse({"option '", argv[optind - 1], "' takes no value"});
			refuse({"unknown option '", argv[optind - 1], "'"});
		}
	}
	// getopt_long has stopped, so anything from optind on is an operand, and no mode takes one.
	if (optind < argc)
		refuse({"unexpected operand '", argv[optind], "'"});
	// Comes before the paths are checked, so a wrong combination is reported without touching the
	// file system.
	check_together(opts, seen);
	if (opts.hooks_dir != nullptr)
		check_hook_paths(opts);
	return opts;
}

} // namespace redun_role
