// Times, each alone, the steps of a pass that the kernel does and posun
// cannot skip, over FILE, in seconds per GiB: reading its pages from the page
// cache, allocating and writing a new file of its size beside it, and
// freeing that file's pages; then a memcpy of the same bytes in memory.
//
//   posun_steps FILE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: posun_steps FILE\n");
    return 2;
  }
  const std::string copy = std::string(argv[1]) + ".steps";
  // Page-aligned, as posun's own buffers are: the kernel copies to and from
  // an unaligned buffer at a fraction of the speed.
  alignas(4096) static std::array<char, kBlock> buffer;
  alignas(4096) static std::array<char, kBlock> target;
  const int in = open(argv[1], O_RDONLY);
  struct stat info = {};
  if (in < 0 || fstat(in, &info) < 0) Fail(argv[1]);
  const double gib = static_cast<double>(info.st_size) / (1 << 30);

  double start = Now();
  for (off_t at = 0; at < info.st_size; at += kBlock)
    if (pread(in, buffer.data(), kBlock, at) < 0) Fail("pread");
  const double read = Now() - start;

  const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (out < 0) Fail(copy.c_str());
  start = Now();
  for (off_t at = 0; at < info.st_size; at += kBlock)
    if (pwrite(out, buffer.data(), kBlock, at) != static_cast<ssize_t>(kBlock)) Fail("pwrite");
  const double write = Now() - start;

  start = Now();
  if (unlink(copy.c_str()) < 0 || close(out) < 0) Fail("unlink");
  const double free = Now() - start;

  start = Now();
  for (off_t at = 0; at < info.st_size; at += kBlock) {
    std::memcpy(target.data(), buffer.data(), kBlock);
    asm volatile("" : : "r"(target.data()) : "memory");
  }
  const double copy_time = Now() - start;
  close(in);
  std::printf("s/GiB: read %.3f, write new pages %.3f, free them %.3f; memcpy %.3f\n", read / gib,
              write / gib, free / gib, copy_time / gib);
}
