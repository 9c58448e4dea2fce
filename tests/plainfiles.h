// Plain file helpers shared by the tests and the fuzzing harness.
#pragma once

#include <string>
#include <vector>

namespace posun_test {

/// Returns dir + "/" + name.
std::string Join(const std::string& dir, const std::string& name);

/// Returns the names in dir, sorted, without "." and ".."; none when it
/// cannot be read.
std::vector<std::string> Names(const std::string& dir);

/// Removes path and, for a directory, all below it; ignores what is gone.
void RemoveTree(const std::string& path);

/// Returns the bytes of the file at path; "<missing>" when it cannot be read.
std::string ReadPath(const std::string& path);

/// Returns the permission bits of path itself (a link is not followed), 0
/// when it is missing.
unsigned Mode(const std::string& path);

/// Returns the value of path's extended attribute name (up to 256 bytes),
/// "<none>" when it has none.
std::string Attribute(const std::string& path, const char* name);

/// Returns line repeated until the text is at least size bytes long.
std::string Repeated(const std::string& line, std::size_t size);

/// Returns text with every ASCII letter moved shift places through its own
/// case, cyclically, worked out independently of the program.
std::string Shifted(const std::string& text, int shift);

}  // namespace posun_test
