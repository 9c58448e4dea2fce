// Runs two commands in pairs, A B then B A by turns so that whatever one run
// leaves to the next (freed pages, warm caches) falls on both alike, and
// prints the median of the per-pair time ratios B / A and B's peak memory.
//
//   posun_pairs RUNS 'command A' 'command B'
//
// A command is words split at blanks; "<file" and ">file" redirect standard
// input and output. No shell runs in between, so start-up is measured fairly.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Command {
  std::vector<std::string> words;
  std::string in = "/dev/null", out = "/dev/null";
};

Command Parse(const std::string& text) {
  Command command;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    if (word[0] == '<')
      command.in = word.substr(1);
    else if (word[0] == '>')
      command.out = word.substr(1);
    else
      command.words.push_back(word);
  }
  return command;
}

struct Sample {
  double seconds;
  long max_rss_kib;
};

Sample RunOnce(const Command& command) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(command.in.c_str(), O_RDONLY);
    int out = open(command.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(126);
    std::vector<char*> argv;
    argv.reserve(command.words.size() + 1);
    for (const std::string& word : command.words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    (void)std::fprintf(stderr, "posun_pairs: %s failed\n", command.words[0].c_str());
    std::exit(1);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return {took.count(), usage.ru_maxrss};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    (void)std::fprintf(stderr, "usage: posun_pairs RUNS 'command A' 'command B'\n");
    return 2;
  }
  const long runs = std::strtol(argv[1], nullptr, 10);
  const Command a = Parse(argv[2]);
  const Command b = Parse(argv[3]);
  RunOnce(a);  // warm-up
  RunOnce(b);
  std::vector<double> ratios;
  std::vector<double> a_times;
  std::vector<double> b_times;
  long b_rss = 0;
  for (long i = 0; i < runs; ++i) {
    Sample sa{};
    Sample sb{};
    if (i % 2 == 0) {
      sa = RunOnce(a);
      sb = RunOnce(b);
    } else {
      sb = RunOnce(b);
      sa = RunOnce(a);
    }
    a_times.push_back(sa.seconds);
    b_times.push_back(sb.seconds);
    ratios.push_back(sb.seconds / sa.seconds);
    b_rss = std::max(b_rss, sb.max_rss_kib);
  }
  std::printf("ratio %.3f  (A %.4f s, B %.4f s, median of %ld pairs; B peak RSS %ld KiB)\n",
              Median(ratios), Median(a_times), Median(b_times), runs, b_rss);
}
