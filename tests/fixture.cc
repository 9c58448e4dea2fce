#include "fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace posun_test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr int kRunSeconds = 20;

// The program, copied once to a place any user may run it from.
const std::string& ProgramPath() {
  static const std::string path = [] {
    if (!RunningAsRoot()) return std::string(POSUN_BIN);
    std::string dir = MakeTempDir();
    chmod(dir.c_str(), 0755);
    std::string copy = dir + "/posun";
    std::ifstream in(POSUN_BIN, std::ios::binary);
    std::ofstream(copy, std::ios::binary) << in.rdbuf();
    chmod(copy.c_str(), 0755);
    return copy;
  }();
  return path;
}

std::string Join(const std::string& dir, const std::string& name) {
  std::string path = dir;
  path += '/';
  path += name;
  return path;
}

// The names in dir, sorted, without "." and "..".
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

void Fail(const char* what) {
  std::perror(what);
  _exit(127);
}

}  // namespace

int RunResult::ExitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

::testing::AssertionResult EndsWithErrorLine(const std::string& out, int code) {
  constexpr std::size_t kLineLength = 33;  // "Runtime error NNN at MMMM:LLLL.\r\n"
  if (out.size() < kLineLength)
    return ::testing::AssertionFailure() << "output was \"" << out << "\"";
  return EndsWithError(out, out.substr(0, out.size() - kLineLength), code);
}

::testing::AssertionResult EndsWithError(const std::string& out, const std::string& output,
                                         int code) {
  // "Runtime error NNN at MMMM:LLLL.\r\n", with upper-case hexadecimal digits.
  char number[8];
  (void)std::snprintf(number, sizeof number, "%03d", code % 256);
  const std::string head = std::string("Runtime error ") + number + " at ";
  const std::string line = out.substr(std::min(output.size(), out.size()));
  auto hex = [&line](std::size_t from) {
    return line.find_first_not_of("0123456789ABCDEF", from) == from + 4;
  };
  const bool ok = out.compare(0, output.size(), output) == 0 && line.size() == head.size() + 12 &&
                  line.compare(0, head.size(), head) == 0 && hex(head.size()) &&
                  line[head.size() + 4] == ':' && hex(head.size() + 5) &&
                  line.compare(head.size() + 9, 3, ".\r\n") == 0;
  if (!ok) return ::testing::AssertionFailure() << "output was \"" << out << "\"";
  return ::testing::AssertionSuccess();
}

bool RunningAsRoot() { return geteuid() == 0; }

std::string MakeTempDir(const std::string& base) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = base.empty() ? (tmp != nullptr ? tmp : "/tmp") : base;
  pattern += "/posun-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  return buffer.data();
}

void RemoveTree(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) < 0) return;
  if (!S_ISDIR(info.st_mode)) {
    unlink(path.c_str());
    return;
  }
  chmod(path.c_str(), 0700);
  for (const std::string& name : Names(path)) RemoveTree(Join(path, name));
  rmdir(path.c_str());
}

void PosunTest::SetUp() { dir_ = MakeTempDir(); }

void PosunTest::TearDown() { RemoveTree(dir_); }

std::string PosunTest::Path(const std::string& name) const { return Join(dir_, name); }

void PosunTest::WriteFile(const std::string& name, const std::string& content, mode_t mode) {
  const std::string path = Path(name);
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::string PosunTest::ReadFile(const std::string& name) const {
  std::ifstream in(Path(name), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool PosunTest::Exists(const std::string& name) const {
  struct stat info;
  return lstat(Path(name).c_str(), &info) == 0;
}

std::string PosunTest::Listing() const {
  std::string listing;
  for (const std::string& name : Names(dir_)) {
    if (!listing.empty()) listing += " ";
    listing += name;
  }
  return listing;
}

void PosunTest::GiveToUnprivileged() const {
  if (!RunningAsRoot()) return;
  std::vector<std::string> pending = {dir_};
  while (!pending.empty()) {
    const std::string path = pending.back();
    pending.pop_back();
    lchown(path.c_str(), kNobody, kNobody);
    for (const std::string& name : Names(path)) pending.push_back(Join(path, name));
  }
}

RunResult PosunTest::Run(const std::string& input, const RunOptions& options) {
  const std::string& program = ProgramPath();
  int in[2];
  int out[2];
  if (pipe(in) < 0 || pipe(out) < 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
  pid_t pid = fork();
  if (pid == 0) {
    if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0) Fail("dup2");
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    if (chdir(dir_.c_str()) < 0) Fail("chdir");
    if (options.file_size_limit != RLIM_INFINITY) {
      struct rlimit limit = {options.file_size_limit, options.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) < 0) Fail("setrlimit");
    }
    if (options.unprivileged && RunningAsRoot()) {
      if (setgroups(0, nullptr) < 0 || setgid(kNobody) < 0 || setuid(kNobody) < 0) Fail("setuid");
    }
    alarm(kRunSeconds);  // a hung run dies of SIGALRM, which the test reports
    std::vector<char*> argv;
    for (const std::string& word : options.wrapper) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    Fail("exec");
  }
  close(in[0]);
  close(out[1]);
  // Input that the program leaves unread must not stall the test.
  (void)signal(SIGPIPE, SIG_IGN);
  for (std::size_t sent = 0; sent < input.size();) {
    ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  close(in[1]);
  RunResult result;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace posun_test
