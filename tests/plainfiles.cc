/*
 * Small stateless helpers that build test text and inspect or remove files. A failed lookup comes
 * back as an ordinary value (an empty list, 0 or a marker string), not as an exception. RemoveTree
 * recurses through Names and Join.
 */
#include "plainfiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

namespace posun_test {

std::string Join(const std::string& dir, const std::string& name) {
  std::string path = dir;
  path += '/';
  path += name;
  return path;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* stream = opendir(dir.c_str())) {
    // readdir_r is deprecated; readdir on a stream of one's own is safe.
    // cppcheck-suppress readdirCalled
    while (const dirent* entry = readdir(stream)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(stream);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void RemoveTree(const std::string& path) {
  struct stat info;
  // lstat, so that a link to a directory is itself unlinked and its target left alone.
  if (lstat(path.c_str(), &info) < 0) return;
  if (!S_ISDIR(info.st_mode)) {
    unlink(path.c_str());
    return;
  }
  // Without owner permissions on the directory, its entries could be neither listed nor removed.
  chmod(path.c_str(), 0700);
  for (const std::string& name : Names(path)) RemoveTree(Join(path, name));
  rmdir(path.c_str());
}

unsigned Mode(const std::string& path) {
  struct stat info = {};
  if (lstat(path.c_str(), &info) < 0) return 0;
  return info.st_mode & 07777;
}

std::string Attribute(const std::string& path, const char* name) {
  std::array<char, 256> value;
  const ssize_t n = getxattr(path.c_str(), name, value.data(), value.size());
  return n < 0 ? "<none>" : std::string(value.data(), static_cast<std::size_t>(n));
}

std::string Repeated(const std::string& line, std::size_t size) {
  std::string text;
  // Leaves room for the last copy's overshoot: "abc" with size 7 gives 9 bytes.
  text.reserve(size + line.size());
  while (text.size() < size) text += line;
  return text;
}

std::string Shifted(const std::string& text, int shift) {
  std::string out = text;
  // Brings negative shifts into 0 to 25: -3 becomes 23, so 'a' turns into 'x'.
  const int rotation = ((shift % 26) + 26) % 26;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>('a' + (c - 'a' + rotation) % 26);
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>('A' + (c - 'A' + rotation) % 26);
  }
  return out;
}

std::string ReadPath(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream content;
  // An empty file sets only content's failbit, and the result is "".
  content << in.rdbuf();
  return content.str();
}

}  // namespace posun_test
