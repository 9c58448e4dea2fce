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

}  // namespace posun_test
