// What the replaced file keeps besides its bytes: ACL, extended attributes,
// owner, privacy of the unfinished copy, and holes.
#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"

namespace posun_test {
namespace {

// The access ACL of path in short text form; "" when it has only the entries
// its mode bits give.
std::string AccessAcl(const std::string& path) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return "<none>";
  std::string text;
  if (acl_equiv_mode(acl, nullptr) != 0) {
    char* chars = acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE);
    text = chars;
    acl_free(chars);
  }
  acl_free(acl);
  return text;
}

void SetAcl(const std::string& path, acl_type_t type, const char* text) {
  acl_t acl = acl_from_text(text);
  ASSERT_NE(acl, nullptr) << text;
  ASSERT_EQ(acl_set_file(path.c_str(), type, acl), 0) << path;
  acl_free(acl);
}

// ACLs and extended attributes of every namespace live on tmpfs.
class Metadata : public PosunTest {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("/dev/shm");
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
};

TEST_F(Metadata, AclAndExtendedAttributesAreKept) {
  struct Attr {
    const char* name;
    const char* value;
    bool needs_root;
  };
  const Attr attrs[] = {
      {"user.note", "kept as it is", false},
      {"trusted.mark", "only root sees this", true},
      {"security.label", "a label", true},
  };
  // Run in the file's directory, and from another one, where the old file's
  // mode, and so its ACL's mask, is narrowed for the exchange.
  ASSERT_EQ(mkdir(Path("cwd").c_str(), 0700), 0);
  for (const std::string cwd : {"", "cwd"}) {
    SCOPED_TRACE(cwd.empty() ? "in the file's directory" : "from another directory");
    WriteFile("f", "abc", 0640);
    SetAcl(Path("f"), ACL_TYPE_ACCESS, "u::rw-,u:nobody:rw-,g::r--,m::rw-,o::---");
    // Another name of the old file keeps it as it was, mode and ACL too.
    unlink(Path("g").c_str());
    ASSERT_EQ(link(Path("f").c_str(), Path("g").c_str()), 0);
    for (const Attr& a : attrs) {
      if (a.needs_root && !RunningAsRoot()) continue;
      ASSERT_EQ(setxattr(Path("f").c_str(), a.name, a.value, std::strlen(a.value), 0), 0) << a.name;
    }
    RunOptions options;
    options.cwd = cwd;
    ASSERT_EQ(Run(Path("f") + "\n1\nz\n\n", options).ExitCode(), 0);
    EXPECT_EQ(ReadFile("f"), "bcd");
    EXPECT_EQ(AccessAcl(Path("f")), "u::rw-,u:nobody:rw-,g::r--,m::rw-,o::---");
    EXPECT_EQ(Mode(Path("f")), 0660U) << "the group bits show the mask";
    EXPECT_EQ(ReadFile("g"), "abc");
    EXPECT_EQ(AccessAcl(Path("g")), "u::rw-,u:nobody:rw-,g::r--,m::rw-,o::---");
    EXPECT_EQ(Mode(Path("g")), 0660U);
    for (const Attr& a : attrs) {
      if (a.needs_root && !RunningAsRoot()) continue;
      EXPECT_EQ(Attribute(Path("f"), a.name), a.value) << a.name;
    }
  }
}

TEST_F(Metadata, DefaultAclOfTheCurrentDirectoryIsNotInherited) {
  WriteFile("f", "abc", 0640);
  SetAcl(dir_, ACL_TYPE_DEFAULT, "u::rwx,u:nobody:rwx,g::r-x,m::rwx,o::---");
  ASSERT_EQ(Run("f\n1\nz\n\n").ExitCode(), 0);
  EXPECT_EQ(AccessAcl(Path("f")), "") << "no entry for nobody";
  EXPECT_EQ(Mode(Path("f")), 0640U);
}

TEST_F(Metadata, OwnerThatCannotBeKeptStopsTheRun) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs a file of another user's that this one may write";
  // Root's file, writable by nobody's group, in a directory nobody may write.
  WriteFile("f", "abc", 0664);
  GiveToUnprivileged();
  ASSERT_EQ(chown(Path("f").c_str(), 0, kNobody), 0);
  RunOptions options;
  options.unprivileged = true;
  const RunResult run = Run("f\n1\nz\n\n", options);
  EXPECT_EQ(run.ExitCode(), 5);
  EXPECT_TRUE(EndsWithError(run.out, kPrompts, 5));
  EXPECT_EQ(ReadFile("f"), "abc");
  struct stat f = {};
  ASSERT_EQ(stat(Path("f").c_str(), &f), 0);
  EXPECT_EQ(f.st_uid, 0U) << "the file stays root's";
  // The copy never changed hands: it is the running user's, private.
  EXPECT_EQ(ReadFile("subor.tmp"), "bcd");
  EXPECT_EQ(Mode(Path("subor.tmp")), 0600U);
  ASSERT_EQ(stat(Path("subor.tmp").c_str(), &f), 0);
  EXPECT_EQ(f.st_uid, kNobody);
}

TEST_F(Metadata, UnfinishedCopyStaysPrivate) {
  // A 0644 file: until the last byte is written the copy is 0600, so an
  // unfinished copy shows nothing to others.
  WriteFile("f", "abz", 0644);
  RunResult run = Run("f\n32646\nz\n\n");  // stops at the "z"
  EXPECT_EQ(run.ExitCode(), 215);
  EXPECT_EQ(ReadFile("subor.tmp"), "qr");
  EXPECT_EQ(Mode(Path("subor.tmp")), 0600U);
}

TEST_F(Metadata, CopyIsPrivateUntilItIsInPlace) {
  POSUN_NEEDS_STRACE();
  // Its ACL lets nobody read it; its directory keeps everyone else out.
  WriteFile("f", "abc", 0644);
  SetAcl(Path("f"), ACL_TYPE_ACCESS, "u::rw-,u:nobody:r--,g::r--,m::r--,o::r--");
  const RunResult run = RunFrozen("f\n1\nz\n\n", {"renameat2", SYS_renameat2}, [this] {
    EXPECT_EQ(ReadFile("subor.tmp"), "bcd") << "complete";
    EXPECT_EQ(Mode(Path("subor.tmp")), 0600U);
    EXPECT_EQ(AccessAcl(Path("subor.tmp")), "") << "no entry for nobody yet";
  });
  EXPECT_EQ(run.ExitCode(), 0);
  EXPECT_EQ(AccessAcl(Path("f")), "u::rw-,u:nobody:r--,g::r--,m::r--,o::r--");
}

TEST_F(Metadata, AttributesFollowTheSystemPolicyForCopies) {
  // /etc/xattr.conf, where the system has it, says which attributes a copy
  // leaves behind; libattr's own rules say the same of these.
  WriteFile("f", "abc");
  for (const char* name : {"user.kept", "user.Beagle.index"})
    ASSERT_EQ(setxattr(Path("f").c_str(), name, "v", 1, 0), 0) << name;
  ASSERT_EQ(Run("f\n1\nz\n\n").ExitCode(), 0);
  EXPECT_EQ(Attribute(Path("f"), "user.kept"), "v");
  std::ifstream conf("/etc/xattr.conf");
  if (conf && std::string(std::istreambuf_iterator<char>(conf), {}).find("user.Beagle.*") !=
                  std::string::npos) {
    EXPECT_EQ(Attribute(Path("f"), "user.Beagle.index"), "<none>") << "marked skip";
  }
}

// The default temporary directory, on a disk file system where it is one.
class DiskMetadata : public PosunTest {};

int Flags(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  int flags = -1;
  if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) < 0) flags = -1;
  if (fd >= 0) close(fd);
  return flags;
}

// Sets the file flags `set` on path and clears those of `clear`; false where
// they cannot be changed.
bool ChangeFlags(const std::string& path, int set, int clear) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  const bool changed = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                       (flags = (flags | set) & ~clear, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  close(fd);
  return changed;
}

bool AddFlags(const std::string& path, int set) { return ChangeFlags(path, set, 0); }

bool RemoveFlags(const std::string& path, int clear) { return ChangeFlags(path, 0, clear); }

TEST_F(DiskMetadata, FileFlagsTheOwnerMaySetAreKept) {
  POSUN_NEEDS_LINUX("file flags");
  WriteFile("f", "abc");
  constexpr int kSet = FS_NODUMP_FL | FS_NOATIME_FL;  // chattr +dA
  if (!AddFlags(Path("f"), kSet)) GTEST_SKIP() << "this file system keeps no such flags";
  ASSERT_EQ(Run("f\n1\nz\n\n").ExitCode(), 0);
  EXPECT_EQ(ReadFile("f"), "bcd");
  EXPECT_EQ(Flags(Path("f")) & kSet, kSet);
}

TEST_F(DiskMetadata, AFlagThatNeedsAPrivilegeIsNotCopied) {
  POSUN_NEEDS_LINUX("file flags");
  if (!RunningAsRoot()) GTEST_SKIP() << "only root may make a file append-only";
  WriteFile("f", "abc");
  // With a flag of the owner's too, which the copy does take.
  if (!AddFlags(Path("f"), FS_APPEND_FL | FS_NODUMP_FL))
    GTEST_SKIP() << "this file system keeps no such flag";
  // An append-only file cannot be replaced; the copy left behind is an
  // ordinary file, which the next run can remove.
  const RunResult run = Run("f\n1\nz\n\n");
  const int copy = Flags(Path("subor.tmp"));
  for (const char* name : {"f", "subor.tmp"}) (void)RemoveFlags(Path(name), FS_APPEND_FL);
  EXPECT_EQ(run.ExitCode(), 5) << run.out;
  EXPECT_EQ(ReadFile("f"), "abc");
  EXPECT_NE(copy, -1) << "the copy is left";
  EXPECT_EQ(copy & FS_APPEND_FL, 0) << "the copy was made append-only";
  EXPECT_NE(copy & FS_NODUMP_FL, 0) << "the owner's flag is copied";
}

// fd's project ID and extent-size hint, or {-1, -1}.
std::pair<long, long> Project(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  fsxattr attributes = {};
  const bool got = fd >= 0 && ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0;
  if (fd >= 0) close(fd);
  if (!got) return {-1, -1};
  return {attributes.fsx_projid, attributes.fsx_extsize};
}

// Gives path a project ID, passed on to new files where it is a directory,
// and, for a file, an extent-size hint; returns false where it cannot.
bool SetProject(const std::string& path, unsigned project, unsigned hint) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  fsxattr attributes = {};
  bool set = ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0;
  attributes.fsx_projid = project;
  attributes.fsx_xflags |= hint != 0 ? FS_XFLAG_EXTSIZE : FS_XFLAG_PROJINHERIT;
  attributes.fsx_extsize = hint;
  set = set && ioctl(fd, FS_IOC_FSSETXATTR, &attributes) == 0;
  const int err = errno;
  close(fd);
  errno = err;
  return set;
}

TEST_F(DiskMetadata, XfsProjectAndExtentSizeHintAreKept) {
  POSUN_NEEDS_LINUX("xfs");
  if (!RunningAsRoot()) GTEST_SKIP() << "mounting an xfs image needs root";
  const std::string image = Path("xfs.img");
  const std::string mount_point = Path("xfs");
  ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
  std::ofstream(image, std::ios::binary).close();
  ASSERT_EQ(truncate(image.c_str(), off_t{320} << 20), 0);
  if (!Succeeds({"mkfs.xfs", "-q", image}) ||
      !Succeeds({"mount", "-o", "loop", image, mount_point}))
    GTEST_SKIP() << "no mkfs.xfs, or no loop mount here";
  // Unmounted however the test ends, before its directory is removed.
  struct Mounted {
    std::string& dir;
    std::string outer;
    std::string point;
    ~Mounted() {
      dir = outer;
      if (umount(point.c_str()) != 0) ADD_FAILURE() << "umount " << point;
    }
  } mounted{dir_, dir_, mount_point};
  dir_ = mount_point;
  // A directory that passes project 42 on, with a file of that project; and
  // a file of project 7 in the top directory, the current one.
  ASSERT_EQ(mkdir(Path("team").c_str(), 0755), 0);
  if (!SetProject(Path("team"), 42, 0)) {
    if (errno == ENOSYS) GTEST_SKIP() << "the file flag ioctls are not passed on (qemu-user)";
    FAIL() << "project 42: " << std::strerror(errno);
  }
  WriteFile("team/f", "");
  ASSERT_TRUE(SetProject(Path("team/f"), 42, 1U << 20));
  WriteFile("team/f", "abc");
  WriteFile("g", "");
  ASSERT_TRUE(SetProject(Path("g"), 7, 0));
  WriteFile("g", "abc");
  const RunResult in_team = Run("team/f\n1\nz\n\n");
  const RunResult plain = Run("g\n1\nz\n\n");
  const std::string f = ReadFile("team/f");
  const auto f_project = Project(Path("team/f"));
  const auto g_project = Project(Path("g"));
  EXPECT_EQ(in_team.ExitCode(), 0) << in_team.out;
  EXPECT_EQ(f, "bcd");
  EXPECT_EQ(f_project, std::make_pair(42L, long{1 << 20}));
  EXPECT_EQ(plain.ExitCode(), 0) << plain.out;
  EXPECT_EQ(g_project.first, 7);
}

class Sparse : public PosunTest {};

// Returns the bytes of path at offset, n of them, or "<unread>".
std::string BytesAt(const std::string& path, off_t offset, std::size_t n) {
  const int fd = open(path.c_str(), O_RDONLY);
  std::string bytes(n, '\0');
  const bool read_all = fd >= 0 && pread(fd, bytes.data(), n, offset) == static_cast<ssize_t>(n);
  if (fd >= 0) close(fd);
  return read_all ? bytes : "<unread>";
}

// Returns where the first hole of path starts.
off_t FirstHole(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  const off_t hole = fd < 0 ? -1 : lseek(fd, 0, SEEK_HOLE);
  if (fd >= 0) close(fd);
  return hole;
}

TEST_F(Sparse, HolesStayHoles) {
  constexpr off_t kSize = off_t{1} << 30;
  constexpr off_t kMiddle = kSize / 2;
  const std::string path = Path("f");
  {
    std::ofstream out(path, std::ios::binary);
    out << "Hello";
    out.seekp(kMiddle);
    out << "World";
  }
  ASSERT_EQ(truncate(path.c_str(), kSize), 0);
  struct stat before = {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_LT(FirstHole(path), kMiddle) << "this file system makes holes";

  ASSERT_EQ(Run(kAnswers).ExitCode(), 0);
  struct stat after = {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, kSize);
  EXPECT_LE(after.st_blocks, before.st_blocks) << "no more disk than before";
  EXPECT_EQ(BytesAt(path, 0, 6), std::string("Khoor\0", 6));
  EXPECT_EQ(BytesAt(path, kMiddle - 1, 6), std::string("\0Zruog", 6));
  EXPECT_EQ(BytesAt(path, kSize - 1, 1), std::string(1, '\0'));
  EXPECT_LT(FirstHole(path), kMiddle) << "the hole after the first block";
}

// Offsets past 4 GiB and times past January 2038 fit 32-bit systems too.
TEST_F(Sparse, LargeOffsetsAndLateDates) {
  const struct {
    const char* what;
    off_t size;
    std::time_t modified;
  } cases[] = {
      {"3 GiB", off_t{3} << 30, 0},
      {"5 GiB", off_t{5} << 30, 0},
      {"dated 2040", 4096, 2208988800},  // 2040-01-01
  };
  const std::string path = Path("f");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << "Hello";
      out.seekp(static_cast<std::streamoff>(c.size - 5));
      out << "World";
    }
    if (c.modified != 0) {
      const struct timespec times[2] = {{c.modified, 0}, {c.modified, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    const RunResult run = Run(kAnswers);
    EXPECT_EQ(run.ExitCode(), 0) << run.out;
    EXPECT_EQ(BytesAt(path, 0, 6), std::string("Khoor\0", 6));
    EXPECT_EQ(BytesAt(path, c.size - 6, 6), std::string("\0Zruog", 6));
    struct stat after = {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, c.size);
  }
}

TEST_F(Sparse, ZerosWrittenOutStayWritten) {
  // A file without holes, with whole blocks of zeros written in it: the new
  // file takes as much disk, since whoever wrote them may count on it.
  const std::string text = Repeated("Hello, World!\n", 256 << 10);
  const std::string old = text + std::string(std::size_t{512} << 10, '\0') + text;
  WriteFile("f", old);
  const std::string path = Path("f");
  ASSERT_EQ(FirstHole(path), static_cast<off_t>(old.size())) << "written without holes";
  struct stat before = {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_EQ(Run(kAnswers).ExitCode(), 0);
  EXPECT_TRUE(ReadFile("f") == Shifted(old, 3));
  struct stat after = {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_GE(after.st_blocks, before.st_blocks);
  EXPECT_EQ(FirstHole(path), static_cast<off_t>(old.size())) << "no hole made";
}

TEST_F(Sparse, BlocksAllocatedBeyondTheEndLeaveHolesHoles) {
  POSUN_NEEDS_LINUX("fallocate");
  const std::string path = Path("f");
  constexpr off_t kSize = off_t{64} << 20;
  constexpr off_t kBeyond = off_t{100} << 20;
  {
    std::ofstream out(path, std::ios::binary);
    out << Repeated("Hello, World!\n", 8192);
  }
  ASSERT_EQ(truncate(path.c_str(), kSize), 0);
  const int fd = open(path.c_str(), O_RDWR);
  const bool allocated = fd >= 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, kSize, kBeyond) == 0;
  if (fd >= 0) close(fd);
  if (!allocated) GTEST_SKIP() << "this file system cannot allocate beyond the end";
  ASSERT_EQ(Run(kAnswers).ExitCode(), 0);
  struct stat after = {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, kSize);
  EXPECT_LT(after.st_blocks * 512, off_t{1} << 20) << "the hole stays a hole";
  EXPECT_EQ(BytesAt(path, 0, 5), "Khoor");
  EXPECT_EQ(BytesAt(path, kSize - 1, 1), std::string(1, '\0'));
}

TEST_F(Sparse, DataInTheLastPageOfTheLargestFileIsKept) {
  POSUN_NEEDS_LINUX("tmpfs");
  // tmpfs finds no data in the last page of a file this large.
  RemoveTree(dir_);
  dir_ = MakeTempDir("/dev/shm");
  const std::string path = Path("f");
  constexpr off_t kSize = std::numeric_limits<off_t>::max();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  const bool made = fd >= 0 && ftruncate(fd, kSize) == 0 && pwrite(fd, "xyz", 3, kSize - 4) == 3;
  if (fd >= 0) close(fd);
  ASSERT_TRUE(made) << path;
  ASSERT_EQ(Run(kAnswers).ExitCode(), 0);
  EXPECT_EQ(BytesAt(path, kSize - 4, 3), "abc");
  EXPECT_EQ(BytesAt(path, 0, 1), std::string(1, '\0'));
}

}  // namespace
}  // namespace posun_test
