// A broken build of the program made by preloading this library: fsync and
// fdatasync of a file become sync_file_range, which writes the file's data
// out but neither its metadata nor the disk's cache, as a program that took
// the one for the other would. The power-cut test must catch it.
#include <fcntl.h>
#include <sys/stat.h>

extern "C" int fsync(int fd) {
  struct stat st;
  if (fstat(fd, &st) < 0) return -1;
  // A directory has no data to write.
  if (!S_ISREG(st.st_mode)) return 0;
  return sync_file_range(
      fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

extern "C" int fdatasync(int fd) { return fsync(fd); }
