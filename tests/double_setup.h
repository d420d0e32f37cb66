// Puts a scenario's host-name file and device answer into the test double,
// and takes a copy of what the double saw.
#pragma once

#include "double/redun_double.h"
#include "scenarios.h"

namespace qc_test {

inline void configure_double(const scenario &row)
{
	qc_double::config &c = qc_double::settings();
	c.file = row.etc_hostname.how == hostname_file::missing ? qc_double::file_kind::missing
		 : row.etc_hostname.how == hostname_file::read_error
			 ? qc_double::file_kind::read_error
			 : qc_double::file_kind::content;
	c.content = row.etc_hostname.bytes;
	c.device = static_cast<qc_double::device_kind>(row.device.how);
	c.state = row.device.state;
	c.reserved = row.device.reserved;
	c.error = row.device.error;
}

// All of one width, so that no padding travels uninitialised from a child.
struct double_snapshot {
	long file_opens, file_closes, file_reads, device_opens, device_closes, requests, bad_closes;
	long file_open_flags, device_open_flags;
	unsigned long request_code;
};

inline double_snapshot snapshot_double()
{
	const qc_double::observed &o = qc_double::seen();
	return {o.file_opens,        o.file_closes, o.file_reads, o.device_opens,
		o.device_closes,     o.requests,    o.bad_closes, o.file_open_flags,
		o.device_open_flags, o.request_code};
}

} // namespace qc_test
