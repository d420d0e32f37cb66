/*
 * Sets out, as data, what gethostname() must return, write, leave in errno and print for each mix
 * of host-name file, device answer, trailer and buffer length. Nothing here calls the library:
 * call_gethostname() turns a row's trailer, null_buffer and len into a call, and expect_outcome()
 * compares what happened. A field that a row leaves out keeps its default from struct scenario, so
 * a row names mainly what departs from a successful call with 100 bytes. Changing a default there
 * changes the meaning of many rows here.
 */
#include "scenarios.h"

#include <cstdint>

namespace qc_test {
namespace {

// The longest name a row expects from the file: with a 100-byte buffer it leaves one byte, for the
// zero or for the first byte of the mark. The parentheses matter, since braces would pick the
// initializer list and give the two characters "cn".
const std::string name99(99, 'n');
// expect_outcome() compares all of standard error for equality, so the newline counts and a second
// line would fail the row. The words after "returned" are the C library's message for ENOENT.
const std::string no_device = "redun_get_status returned No such file or directory\n";

// Designated initialisers must keep the order of the fields in struct scenario. Strings holding a
// zero byte need their length: "-sb\0" with 4 also overwrites the fourth trailer byte, ending the
// mark; copying just 3 would leave the old tail and give "-sbandby)". The written field counts the
// zero padding too, so "alpha" in 100 bytes has 95 zeros after it, while len 7 cuts
// "alpha(standby)" to "alpha(s" with no zero. The null-buffer row expects errno_before_call, which
// shows that errno was left alone.
std::vector<scenario> make_table()
{
	// clang-format off
	return {
	{.name = "active_unit_gets_bare_name", .etc_hostname = file("alpha"), .device = active(),
	 .name_out = "alpha"},
	{.name = "standby_unit_gets_marked_name", .etc_hostname = file("alpha"), .device = standby(),
	 .name_out = "alpha(standby)"},
	{.name = "state_zero_is_unmarked", .etc_hostname = file("alpha"), .device = state(0),
	 .name_out = "alpha"},
	{.name = "state_one_is_unmarked", .etc_hostname = file("alpha"), .device = state(1),
	 .name_out = "alpha"},
	{.name = "state_four_is_unmarked", .etc_hostname = file("alpha"), .device = state(4),
	 .name_out = "alpha"},
	{.name = "negative_state_is_unmarked", .etc_hostname = file("alpha"), .device = state(-3),
	 .name_out = "alpha"},
	{.name = "second_word_does_not_decide_role", .etc_hostname = file("alpha"),
	 .device = state(2, 3), .name_out = "alpha"},
	{.name = "state_is_read_from_first_word", .etc_hostname = file("alpha"), .device = state(3, 2),
	 .name_out = "alpha(standby)"},

	{.name = "final_newline_is_not_part_of_name", .etc_hostname = file("alpha\n"),
	 .device = active(), .name_out = "alpha"},
	{.name = "standby_mark_follows_name_not_newline", .etc_hostname = file("alpha\n"),
	 .device = standby(), .name_out = "alpha(standby)"},
	{.name = "only_first_line_is_read", .etc_hostname = file("alpha\nbeta\n"),
	 .device = standby(), .name_out = "alpha(standby)"},
	{.name = "only_the_newline_is_removed", .etc_hostname = file("alpha \r\n"),
	 .device = active(), .name_out = "alpha \r"},
	{.name = "nul_byte_ends_the_name", .etc_hostname = file(std::string("al\0pha\nbeta\n", 12)),
	 .device = standby(), .name_out = "al(standby)"},
	{.name = "blank_first_line_gives_empty_name", .etc_hostname = file("\nalpha\n"),
	 .device = standby(), .name_out = "(standby)"},
	{.name = "long_line_is_cut_at_99_characters", .etc_hostname = file(std::string(150, 'x') + "\n"),
	 .device = active(), .name_out = std::string(99, 'x')},
	{.name = "newline_after_98_characters_is_removed",
	 .etc_hostname = file(std::string(98, 'x') + "\n"), .device = active(),
	 .name_out = std::string(98, 'x')},
	{.name = "newline_after_99_characters_is_never_read",
	 .etc_hostname = file(name99 + "\n"), .device = active(), .name_out = name99},
	{.name = "empty_file_gives_empty_name", .etc_hostname = file(""), .device = active(),
	 .name_out = ""},
	{.name = "empty_file_on_standby_gives_mark_alone", .etc_hostname = file(""),
	 .device = standby(), .name_out = "(standby)"},
	{.name = "unreadable_file_gives_empty_name", .etc_hostname = unreadable_file(),
	 .device = standby(), .name_out = "(standby)"},
	{.name = "missing_file_gives_empty_string_and_no_query", .etc_hostname = no_file(),
	 .device = standby(), .name_out = "", .written = 1, .errno_after = ENOENT},
	{.name = "missing_file_with_zero_length_writes_nothing", .etc_hostname = no_file(),
	 .device = standby(), .len = 0, .name_out = "", .written = 0, .errno_after = ENOENT},

	{.name = "null_buffer_is_refused_before_any_read", .etc_hostname = file("alpha"),
	 .device = standby(), .null_buffer = true, .result = -1, .written = 0,
	 .errno_after = errno_before_call},
	{.name = "zero_length_writes_nothing", .etc_hostname = file("alpha"), .device = standby(),
	 .len = 0, .name_out = "", .written = 0},
	{.name = "length_one_gets_first_character_unterminated", .etc_hostname = file("alpha"),
	 .device = active(), .len = 1, .name_out = "a", .written = 1},
	{.name = "short_buffer_gets_name_unterminated", .etc_hostname = file("alpha"),
	 .device = standby(), .len = 7, .name_out = "alpha(s", .written = 7},
	{.name = "exact_fit_gets_no_terminator", .etc_hostname = file("alpha"), .device = active(),
	 .len = 5, .name_out = "alpha", .written = 5},
	{.name = "length_over_100_is_clamped_to_100", .etc_hostname = file("alpha"),
	 .device = standby(), .len = 1000, .name_out = "alpha(standby)", .written = 100},
	{.name = "largest_length_is_clamped_to_100", .etc_hostname = file("alpha"),
	 .device = standby(), .len = SIZE_MAX, .name_out = "alpha(standby)", .written = 100},
	{.name = "marked_99_character_name_is_cut_at_100_bytes", .etc_hostname = file(name99),
	 .device = standby(), .len = 100, .name_out = name99 + "(", .written = 100},

	{.name = "changed_trailer_marks_standby", .etc_hostname = file("alpha\n"),
	 .device = standby(), .trailer = std::string("-sb\0", 4), .name_out = "alpha-sb"},
	{.name = "trailer_filling_its_10_bytes_is_read_no_further", .etc_hostname = file("alpha"),
	 .device = standby(), .trailer = "0123456789", .name_out = "alpha0123456789"},
	{.name = "full_trailer_after_99_characters_fits", .etc_hostname = file(name99),
	 .device = standby(), .trailer = "0123456789", .name_out = name99 + "0"},
	{.name = "changed_trailer_leaves_active_unmarked", .etc_hostname = file("alpha"),
	 .device = active(), .trailer = std::string("-sb\0", 4), .name_out = "alpha"},

	{.name = "missing_device_is_reported_and_unmarked", .etc_hostname = file("alpha\n"),
	 .device = open_fails(ENOENT), .name_out = "alpha", .errno_after = ENOENT,
	 .stderr_text = no_device},
	{.name = "device_permission_denied_is_reported", .etc_hostname = file("alpha"),
	 .device = open_fails(EACCES), .name_out = "alpha", .errno_after = EACCES,
	 .stderr_text = "redun_get_status returned Permission denied\n"},
	{.name = "failed_request_is_reported_with_its_errno", .etc_hostname = file("alpha"),
	 .device = request_fails(ENOTTY), .name_out = "alpha", .errno_after = ENOTTY,
	 .stderr_text = "redun_get_status returned Inappropriate ioctl for device\n"},
	{.name = "nonzero_result_without_errno_is_io_error", .etc_hostname = file("alpha"),
	 .device = nonzero_result(), .name_out = "alpha", .errno_after = EIO,
	 .stderr_text = "redun_get_status returned Input/output error\n"},
	};
	// clang-format on
}

} // namespace

// Every call returns the same vector, which lives until the program exits, so callers may keep
// references to its rows.
const std::vector<scenario> &scenarios()
{
	// Built on the first call, once even if threads race. The strings above are set up at run
	// time, so a first call from another file's static initialiser could come before they exist.
	static const std::vector<scenario> table = make_table();
	return table;
}

} // namespace qc_test
