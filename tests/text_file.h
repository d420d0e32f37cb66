// The whole of a file as text, for tests and their fixtures: "" when it
// cannot be opened; what was read up to an error otherwise.
#pragma once

#include <cstdio>
#include <string>

namespace qc_test {

inline std::string file_text(const std::string &path)
{
	std::string text;
	if (FILE *f = fopen(path.c_str(), "re")) {
		char buf[4096];
		size_t n = 0;
		while ((n = fread(buf, 1, sizeof buf, f)) > 0)
			text.append(buf, n);
		fclose(f);
	}
	return text;
}

// Copies from, cut to fit, into a fixed buffer of a result that a child
// brings back (child_process.h).
template <size_t N> void copy_text(char (&to)[N], const std::string &from)
{
	snprintf(to, N, "%s", from.c_str());
}

} // namespace qc_test
