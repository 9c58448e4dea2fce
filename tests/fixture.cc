#include "fixture.h"

#include "plainfiles.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace posun_test {
namespace {

constexpr int kRunSeconds = 20;
constexpr int kFreezeMicroseconds = 1000000;

// The fields of /proc/pid/stat after the command's name: state, parent, group.
struct ProcState {
  char state = '?';
  pid_t parent = -1;
  pid_t group = -1;
  std::string name;
};

bool ReadProcState(const std::string& dir, ProcState& out) {
  std::ifstream in(dir + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  out.name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  return static_cast<bool>(rest >> out.state >> out.parent >> out.group);
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// What the processes of the group started as pid, and all they started, are
// doing, thread by thread: each one's state, system call and wait channel.
std::string DescribeRun(pid_t pid) {
  std::map<pid_t, ProcState> all;
  for (const std::string& name : Names("/proc")) {
    ProcState state;
    if (name.find_first_not_of("0123456789") == std::string::npos &&
        ReadProcState("/proc/" + name, state))
      all.emplace(std::stoi(name), state);
  }
  std::set<pid_t> run;
  for (const auto& [id, state] : all)
    if (id == pid || state.group == pid) run.insert(id);
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [id, state] : all)
      if (run.contains(state.parent) && run.insert(id).second) grew = true;
  }
  std::ostringstream out;
  for (pid_t id : run) {
    const std::string dir = "/proc/" + std::to_string(id);
    out << id << " (" << all[id].name << ") " << all[id].state << "\n";
    for (const std::string& task : Names(dir + "/task")) {
      std::string at = dir;
      at += "/task/";
      at += task;
      out << "  thread " << task << ": syscall " << FirstLine(at + "/syscall") << ", waiting in "
          << FirstLine(at + "/wchan") << "\n";
    }
  }
  return out.str();
}

// The last lines of the file at path, if there is one.
std::string Tail(const std::string& path, std::size_t lines = 20) {
  std::ifstream in(path);
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(line);
    if (last.size() > lines) last.pop_front();
  }
  std::string text;
  for (const std::string& line : last) text += line + "\n";
  return text;
}

using Clock = std::chrono::steady_clock;

// Waits for pid until the deadline and returns its status. A run still
// going then fails the test with what it was doing, and is killed with all
// it started.
int WaitUntil(pid_t pid, Clock::time_point deadline, const std::string& trace = "") {
  int status = 0;
  for (;;) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) return status;
    if (Clock::now() >= deadline) break;
    usleep(2000);
  }
  ADD_FAILURE() << "process " << pid << " did not end in time; it was doing:\n"
                << DescribeRun(pid)
                << (trace.empty() ? "" : "the last of its trace:\n" + Tail(trace));
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The program, copied once to a place any user may run it from, and removed
// again when the test program ends.
const std::string& ProgramPath() {
  struct Copy {
    std::string dir;
    std::string path = POSUN_BIN;
    Copy() {
      if (!RunningAsRoot()) return;
      dir = MakeTempDir();
      chmod(dir.c_str(), 0755);
      path = dir + "/posun";
      std::ifstream in(POSUN_BIN, std::ios::binary);
      std::ofstream(path, std::ios::binary) << in.rdbuf();
      chmod(path.c_str(), 0755);
    }
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;
    ~Copy() {
      if (!dir.empty()) RemoveTree(dir);
    }
  };
  static const Copy copy;
  return copy.path;
}

void Fail(const char* what) {
  std::perror(what);
  _exit(127);
}

}  // namespace

int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int RunResult::ExitCode() const { return ExitCodeOf(status); }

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

bool HaveStrace() {
  static const bool have = [] {
    // qemu-user offers no ptrace to the programs it runs (ENOSYS): the
    // tests, emulated as the program is, ask it first.
    const pid_t probe = fork();
    if (probe == 0) _exit(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : 1);
    int traced = 0;
    if (waitpid(probe, &traced, 0) != probe || !WIFEXITED(traced) || WEXITSTATUS(traced) != 0)
      return false;
    const pid_t pid = fork();
    if (pid == 0) {
      execlp("strace", "strace", "-o", "/dev/null", "true", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return have;
}

std::string MakeTempDir(const std::string& base) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = base.empty() ? (tmp != nullptr ? tmp : "/tmp") : base;
  pattern += "/posun-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  return buffer.data();
}

void PosunTest::SetUp() { dir_ = MakeTempDir(); }

void PosunTest::TearDown() { RemoveTree(dir_); }

std::string PosunTest::Path(const std::string& name) const { return Join(dir_, name); }

void PosunTest::WriteFile(const std::string& name, const std::string& content, mode_t mode) {
  const std::string path = Path(name);
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::string PosunTest::ReadFile(const std::string& name) const { return ReadPath(Path(name)); }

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
    if (lchown(path.c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "lchown " << path;
    for (const std::string& name : Names(path)) pending.push_back(Join(path, name));
  }
}

pid_t PosunTest::Start(const std::string& in_name, int out_fd, const std::string& cwd) const {
  const std::string in_path = in_name.empty() ? "" : Path(in_name);
  const std::string run_dir = cwd.empty() ? dir_ : Path(cwd);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);  // a group of its own, so that a hung run is killed whole
  const int in = in_path.empty() ? -1 : open(in_path.c_str(), O_RDONLY);
  const int out = out_fd >= 0 ? out_fd : open("/dev/null", O_WRONLY);
  if (in_path.empty())
    close(STDIN_FILENO);
  else if (in < 0 || dup2(in, STDIN_FILENO) < 0)
    Fail("stdin");
  if (out < 0 || dup2(out, STDOUT_FILENO) < 0) Fail("stdout");
  if (out_fd == kClosedOutput) close(STDOUT_FILENO);
  if (chdir(run_dir.c_str()) < 0) Fail("chdir");
  execl(POSUN_BIN, "posun", static_cast<char*>(nullptr));
  Fail("exec");
  return -1;
}

bool PosunTest::WaitUntilCopying(pid_t pid, const std::string& cwd) const {
  const std::string scratch = Join(cwd.empty() ? dir_ : Path(cwd), "subor.tmp");
  for (;;) {
    struct stat info = {};
    if (stat(scratch.c_str(), &info) == 0 && info.st_size > 0) return true;
    siginfo_t ended = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) < 0 ||
        ended.si_pid == pid)
      return false;
    usleep(100);
  }
}

int PosunTest::Wait(pid_t pid) {
  return WaitUntil(pid, Clock::now() + std::chrono::seconds(kRunSeconds));
}

namespace {

// A program started with a pipe on each of its standard input and output.
struct Launched {
  pid_t pid = -1;
  int out = -1;
  Clock::time_point deadline;
};

Launched Launch(const std::string& dir, const std::string& input, const RunOptions& options) {
  const std::string& program = ProgramPath();
  int in[2];
  int out[2];
  if (pipe(in) < 0 || pipe(out) < 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // a group of its own, so that a hung run is killed whole
    if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0) Fail("dup2");
    // The program starts with its three standard streams only, as from a shell.
    close_range(3, ~0U, 0);
    if (chdir(options.cwd.empty() ? dir.c_str() : Join(dir, options.cwd).c_str()) < 0)
      Fail("chdir");
    for (const auto& [resource, value] : {std::pair{RLIMIT_FSIZE, options.file_size_limit},
                                          std::pair{RLIMIT_NOFILE, options.open_files_limit}}) {
      struct rlimit limit = {value, value};
      if (value != RLIM_INFINITY && setrlimit(resource, &limit) < 0) Fail("setrlimit");
    }
    if (options.unprivileged && RunningAsRoot()) {
      if (setgroups(0, nullptr) < 0 || setgid(kNobody) < 0 || setuid(kNobody) < 0) Fail("setuid");
    }
    std::vector<char*> argv;
    argv.reserve(options.wrapper.size() + 2);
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
  return {pid, out[0], Clock::now() + std::chrono::seconds(kRunSeconds)};
}

// Collects the run's output and status. A run that has not ended by its
// deadline fails the test, saying what it was doing (with the last of the
// trace, when strace wrote one), and is killed.
RunResult Finish(const Launched& launched, const std::string& trace = "") {
  RunResult result;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(launched.deadline - Clock::now());
    struct pollfd ready = {launched.out, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;  // the deadline: the wait below reports it
    const ssize_t n = read(launched.out, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(launched.out);
  result.status = WaitUntil(launched.pid, launched.deadline, trace);
  return result;
}

}  // namespace

std::vector<std::string> StraceInjecting(const std::string& call, const std::string& inject,
                                         const std::string& trace, const std::string& also,
                                         const std::string& traced) {
  std::string calls = "trace=" + call;
  // The call of also is traced as well, so that its fault can be injected.
  if (!also.empty()) calls.append(",").append(also.substr(0, also.find(':')));
  if (!traced.empty()) calls.append(",").append(traced);
  std::vector<std::string> wrapper = {"strace", "-f",  "--seccomp-bpf",
                                      "-o",     trace, "-e",
                                      calls,    "-e",  "inject=" + call + ":" + inject};
  if (!also.empty()) wrapper.insert(wrapper.end(), {"-e", "inject=" + also});
  return wrapper;
}

namespace {

// Starts a process that opens path to write, with flags besides, and writes
// text at its start, or at its end where flags hold O_APPEND.
pid_t StartWriting(const std::string& path, const std::string& text, int flags) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int fd = open(path.c_str(), O_WRONLY | flags);
  const bool append = (flags & O_APPEND) != 0;
  const ssize_t put = fd < 0   ? -1
                      : append ? write(fd, text.data(), text.size())
                               : pwrite(fd, text.data(), text.size(), 0);
  _exit(put == static_cast<ssize_t>(text.size()) && close(fd) == 0 ? 0 : 1);
}

}  // namespace

pid_t StartWriter(const std::string& path, const std::string& text) {
  return StartWriting(path, text, 0);
}

pid_t StartAppender(const std::string& path, const std::string& text) {
  return StartWriting(path, text, O_APPEND);
}

bool Succeeds(std::vector<std::string> command) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) _exit(127);
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && ExitCodeOf(status) == 0;
}

std::vector<pid_t> ThreadsOf(pid_t pid) {
  std::vector<pid_t> threads;
  for (const std::string& task : Names("/proc/" + std::to_string(pid) + "/task"))
    threads.push_back(std::stoi(task));
  return threads;
}

pid_t ChildOf(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  pid_t child = -1;
  return children >> child ? child : -1;
}

std::string SystemCallOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string line;
  std::getline(in, line);
  return line;
}

// True while pid stands in a tracing stop (state "t"), as it does for the
// whole of strace's delay, and not for a system call that is merely slow.
bool InTracingStop(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.compare(name_end, 4, ") t ") == 0;
}

// True when strace's trace shows thread pid inside its nth call of `call`:
// strace writes a call's name and arguments when the call is entered, before
// any delay, and its result when it returns. A stop at an earlier call, one
// that strace is merely slow to let go on a loaded machine, shows fewer.
bool InsideNthCall(const std::string& trace, pid_t pid, const std::string& call, int nth) {
  std::ifstream in(trace);
  // Each line starts with the thread's id, padded with blanks to five places.
  const std::string id = std::to_string(pid) + " ";
  const std::string entered = call + "(";
  const std::string resumed = "<... " + call + " resumed>";
  int entries = 0;
  int returns = 0;
  for (std::string line; std::getline(in, line);) {
    const bool whole = !in.eof();  // the last line may still be being written
    if (line.rfind(id, 0) != 0) continue;
    const std::size_t start = line.find_first_not_of(' ', id.size());
    if (start == std::string::npos) continue;
    if (line.compare(start, entered.size(), entered) == 0) {
      ++entries;
      if (whole && !line.ends_with("<unfinished ...>")) ++returns;
    } else if (whole && line.compare(start, resumed.size(), resumed) == 0) {
      ++returns;
    }
  }
  return entries == nth && returns == nth - 1;
}

RunResult PosunTest::Run(const std::string& input, const RunOptions& options) {
  RunResult result = Finish(Launch(dir_, input, options));
  // Under a heavy load Wine now and then fails to start the program at all:
  // status 1 and not a byte written, which posun.exe never gives (its first
  // prompt and every error line go out before it ends). That run is made
  // once more; posun.exe did nothing in it.
  if (UnderWine() && result.ExitCode() == 1 && result.out.empty())
    result = Finish(Launch(dir_, input, options));
  return result;
}

RunResult PosunTest::RunFrozen(const std::string& input, const Freeze& freeze,
                               const std::function<void()>& act, RunOptions options) {
  const std::string trace = dir_ + ".frozen";
  std::string hold =
      "delay_enter=" + std::to_string(kFreezeMicroseconds) + ":when=" + std::to_string(freeze.nth);
  // A fault on the held call itself goes with the hold, in one injection.
  // (strace then stands in for the call, so that /proc shows no number.)
  const std::string own = freeze.call + ":";
  const bool faulted = options.inject.rfind(own, 0) == 0;
  if (faulted) {
    hold = options.inject.substr(own.size()) + ":" + hold;
    options.inject.clear();
  }
  options.wrapper = StraceInjecting(freeze.call, hold, trace, options.inject, options.traced);
  if (!options.only_path.empty())
    options.wrapper.insert(options.wrapper.begin() + 1, {"-P", options.only_path});
  const Launched launched = Launch(dir_, input, options);
  // The run is held once one of its threads stands in a tracing stop at the
  // call, and the trace shows that call to be the thread's nth.
  const std::string number = std::to_string(freeze.number) + " ";
  bool held = false;
  while (!held && Clock::now() < launched.deadline) {
    siginfo_t ended = {};
    if (waitid(P_PID, static_cast<id_t>(launched.pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended.si_pid == launched.pid)
      break;
    const pid_t program = ChildOf(launched.pid);
    for (const pid_t thread : program > 0 ? ThreadsOf(program) : std::vector<pid_t>{})
      held = held ||
             (InTracingStop(thread) && (faulted || SystemCallOf(thread).rfind(number, 0) == 0) &&
              InsideNthCall(trace, thread, freeze.call, freeze.nth));
    if (!held) usleep(5000);
  }
  if (held) {
    frozen_program_ = ChildOf(launched.pid);
    act();
    frozen_program_ = -1;
  }
  RunResult result = Finish(launched, trace);
  if (!held) {
    ADD_FAILURE() << "the run never stood at " << freeze.call << " #" << freeze.nth
                  << "; strace traced:\n"
                  << ReadPath(trace);
  }
  result.trace = ReadPath(trace);
  unlink(trace.c_str());
  return result;
}

int PosunTest::NthCall(const std::string& input, const std::string& call, const std::string& needle,
                       int occurrence, const RunOptions& options) {
  const std::string trace = dir_ + ".calls";
  RunOptions traced = options;
  traced.wrapper = {"strace", "-o", trace, "-e", "trace=" + call};
  if (!options.inject.empty()) {
    // strace injects only into calls that it traces.
    traced.wrapper.back() += "," + options.inject.substr(0, options.inject.find(':'));
    traced.wrapper.insert(traced.wrapper.end(), {"-e", "inject=" + options.inject});
  }
  Run(input, traced);
  std::ifstream in(trace);
  int nth = 0;
  int found = 0;
  for (std::string line; found == 0 && std::getline(in, line);) {
    if (line.rfind(call + "(", 0) != 0) continue;
    ++nth;
    if (line.find(needle) != std::string::npos && --occurrence == 0) found = nth;
  }
  unlink(trace.c_str());
  return found;
}

}  // namespace posun_test
