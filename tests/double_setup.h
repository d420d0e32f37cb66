// Puts a scenario's host-name file and device answer into the test double,
// and takes a copy of what the double saw.
#pragma once

#include "double/redun_double.h"
#include "scenarios.h"

namespace qc_test {

inline void configure_double(const scenario &row)
{
	qc_double::config &c = qc_double::settings();
	c.file = row.etc_hostname.how == hostname_file::missing	     ? qc_double::file_kind::missing
		 : row.etc_hostname.how == hostname_file::read_error ? qc_double::file_kind::read_error
								     : qc_double::file_kind::content;
	c.content = row.etc_hostname.bytes;
	c.device = static_cast<qc_double::device_kind>(row.device.how);
	c.state = row.device.state;
	c.reserved = row.device.reserved;
	c.error = row.device.error;
}

struct double_snapshot {
	int file_opens, file_closes, device_opens, device_closes, requests, bad_closes;
	int device_open_flags;
	unsigned long request_code;
	char file_mode[8];
};

inline double_snapshot snapshot_double()
{
	const qc_double::observed &o = qc_double::seen();
	double_snapshot s{o.file_opens,	  o.file_closes, o.device_opens,      o.device_closes,
			  o.requests,	  o.bad_closes,	 o.device_open_flags, o.request_code,
			  {}};
	static_assert(sizeof s.file_mode == sizeof o.file_mode);
	for (size_t i = 0; i < sizeof s.file_mode; i++)
		s.file_mode[i] = o.file_mode[i];
	return s;
}

} // namespace qc_test
