// Drives the whole dialogue on arbitrary standard input, in a fresh directory
// that holds one small file "f". The run must end with status 0 or one of the
// program's codes, and "f" must hold its old bytes or exactly its bytes
// shifted by the shift that the input gave.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "../tests/plainfiles.h"
#include "dialogue/console.h"
#include "dialogue/dialogue.h"
#include "runerror/runerror.h"
#include "shiftpass/files.h"

namespace posun {

struct Ended {
  int status;
};

// The run ends by unwinding back to the harness instead of leaving the process.
void EndProcess(int status) { throw Ended{status}; }

}  // namespace posun

namespace {

const std::string kOld = std::string("Hello, World! az AZ mM 123 @[`{\n\r\t") + '\0' + "\xff\x80";

const std::set<int> kCodes = {0, 2, 3, 4, 5, 6, 17, 101, 106, 150, 152, 160, 161, 162, 201, 215};

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  for (const std::string& name : posun_test::Names("/proc/self/fd"))
    fds.insert(static_cast<int>(std::strtol(name.c_str(), nullptr, 10)));
  return fds;
}

std::string ReadAll(int fd) {
  std::string all;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, n);
  return all;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    (void)std::fprintf(stderr, "posun fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool kReady = [] {
    posun::SetOutputFlusher(posun::CloseConsole);
    posun::InstallSignalHandlers();
    return true;
  }();
  (void)kReady;

  // The first line names the file: keep it inside the fresh directory.
  std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t name_end = input.find_first_of(std::string("\r\n\x1a", 3));
  std::replace(input.begin(), input.begin() + static_cast<long>(std::min(name_end, input.size())),
               '/', '_');

  // tmpfs where there is one: the run syncs its file, and tmpfs makes that free.
  static const bool kShm = access("/dev/shm", W_OK) == 0;
  char dir[32];
  std::strcpy(dir, kShm ? "/dev/shm/posun-fuzz-XXXXXX" : "/tmp/posun-fuzz-XXXXXX");
  Check(mkdtemp(dir) != nullptr, "mkdtemp");
  const std::string file = std::string(dir) + "/f";
  {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Check(fd >= 0 && write(fd, kOld.data(), kOld.size()) == static_cast<ssize_t>(kOld.size()),
          "write f");
    close(fd);
  }

  const std::set<int> before = OpenDescriptors();
  const int saved_in = dup(STDIN_FILENO);
  const int saved_out = dup(STDOUT_FILENO);
  const int in = memfd_create("stdin", 0);
  const int out = memfd_create("stdout", 0);
  Check(in >= 0 && out >= 0 &&
            write(in, input.data(), input.size()) == static_cast<ssize_t>(input.size()),
        "memfd");
  lseek(in, 0, SEEK_SET);
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  const int cwd = open(".", O_RDONLY | O_DIRECTORY);
  Check(chdir(dir) == 0, "chdir");

  posun::ResetConsole();
  posun::SetIoError(0);
  posun::FileName.clear();
  posun::Shift = 0;
  posun::Answer.clear();
  int status = -1;
  try {
    posun::RunDialogue();
  } catch (const posun::Ended& ended) {
    status = ended.status;
  }

  Check(fchdir(cwd) == 0, "fchdir");
  dup2(saved_in, STDIN_FILENO);
  dup2(saved_out, STDOUT_FILENO);
  const std::string output = ReadAll(out);
  // The run leaves its files open for the system to close at its end; here
  // they are closed before the next run, and nothing else may stay open.
  posun::CloseFiles();
  close(in), close(out), close(saved_in), close(saved_out), close(cwd);
  Check(OpenDescriptors() == before, "the run left a descriptor open");

  Check(kCodes.contains(status), "exit status is none of the program's codes");
  const int shift = posun::Answer == "z" ? posun::Shift : -posun::Shift;
  const std::string now = posun_test::ReadPath(file);
  Check(now == kOld || now == posun_test::Shifted(kOld, shift), "f holds other bytes");
  if (status == 0) {
    Check(
        output.size() >= 19 && output.compare(output.size() - 19, 19, "Subor zakodovany.\r\n") == 0,
        "no closing message");
  } else {
    char line[16];
    (void)std::snprintf(line, sizeof line, "error %03d at ", status);
    Check(output.size() >= 33 && output.compare(output.size() - 33 + 8, 13, line) == 0 &&
              output.compare(output.size() - 3, 3, ".\r\n") == 0,
          "no error line");
  }
  posun_test::RemoveTree(dir);
  return 0;
}
