// Which plug-in files the line editor loader trusts.
#include "dialogue/editor-posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace posun {
namespace {

// Each test gets a fresh directory with lib/plugin.so in it, varies modes, owner or links, and
// looks at whether OpenTrusted hands back a descriptor or -1. The walk starts at the root, so the
// root and /tmp must pass the same checks before a case's own modes count. TearDown removes just
// the fixture's own entries, and rmdir needs empty directories, so a test that adds entries has to
// unlink them itself.
class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/posun-trust-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    top_ = pattern;
    ASSERT_EQ(mkdir((top_ + "/lib").c_str(), 0755), 0);
    std::ofstream(Plugin()) << "not a library";
  }
  void TearDown() override {
    (void)unlink(Plugin().c_str());
    (void)rmdir((top_ + "/lib").c_str());
    (void)rmdir(top_.c_str());
  }
  [[nodiscard]] std::string Plugin() const { return top_ + "/lib/plugin.so"; }

  // True when the plug-in is trusted with these modes of its directory, the
  // one above it and its own.
  [[nodiscard]] bool TrustedWith(mode_t top, mode_t lib, mode_t file) const {
    // Set with chmod, which the umask does not cut, unlike the mode given to mkdir.
    chmod(top_.c_str(), top);
    chmod((top_ + "/lib").c_str(), lib);
    chmod(Plugin().c_str(), file);
    const int fd = OpenTrusted(Plugin());
    if (fd >= 0) close(fd);
    chmod(top_.c_str(), 0700);
    return fd >= 0;
  }

  std::string top_;
};

TEST_F(Trust, OnlyWhatNobodyElseCouldHavePutThere) {
  struct Case {
    const char* what;
    mode_t top, lib, file;
    bool trusted;
  };
  // Each row after the first changes one mode of the accepted first row, so a refusal has one
  // cause: 0664 & 022 leaves 020, the group's write bit. The sticky bit excuses such a bit on a
  // directory only, hence the opposite results for the two 01777 rows.
  const Case cases[] = {
      {"all private", 0700, 0755, 0644, true},
      {"the file writable by its group", 0700, 0755, 0664, false},
      {"the file writable by anyone", 0700, 0755, 0646, false},
      {"its directory writable by its group", 0700, 0775, 0644, false},
      {"a directory above writable by anyone", 0777, 0755, 0644, false},
      {"a sticky directory above writable by anyone", 01777, 0755, 0644, true},
      {"the file writable by anyone, and sticky", 0700, 0755, 01777, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TrustedWith(c.top, c.lib, c.file), c.trusted);
  }
}

TEST_F(Trust, AnotherUsersFileIsNotTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  // The modes below are those of the accepted row, so only the owner, neither root nor the
  // effective user, can cause the refusal.
  ASSERT_EQ(chown(Plugin().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(TrustedWith(0700, 0755, 0644));
}

TEST_F(Trust, NoSymbolicLinkIsFollowed) {
  // A link to a private directory inside one that anyone may write, where
  // anyone could swap that directory for their own; and a link to the file.
  char pattern[] = "/tmp/posun-open-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string open = pattern;
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((open + "/sub").c_str(), 0755), 0);
  std::ofstream(open + "/sub/plugin.so") << "not a library";
  ASSERT_EQ(symlink((open + "/sub").c_str(), (top_ + "/linked").c_str()), 0);
  ASSERT_EQ(symlink(Plugin().c_str(), (top_ + "/lib/link.so").c_str()), 0);
  // Still writable by its owner alone, so the refusals below come from the links.
  chmod(top_.c_str(), 0755);
  // close(-1) returns -1, so this one check fails on a refusal and otherwise frees the descriptor.
  EXPECT_GE(close(OpenTrusted(Plugin())), 0) << "the plain path is trusted";
  EXPECT_EQ(OpenTrusted(top_ + "/linked/plugin.so"), -1) << "a directory behind a link";
  EXPECT_EQ(OpenTrusted(top_ + "/lib/link.so"), -1) << "a link to a trusted file";
  chmod(top_.c_str(), 0700);
  (void)unlink((top_ + "/lib/link.so").c_str());
  (void)unlink((top_ + "/linked").c_str());
  (void)unlink((open + "/sub/plugin.so").c_str());
  (void)rmdir((open + "/sub").c_str());
  (void)rmdir(open.c_str());
}

// The directories pass, so the -1 comes from opening the last name.
TEST_F(Trust, AMissingFileIsNotOpened) { EXPECT_EQ(OpenTrusted(top_ + "/lib/none.so"), -1); }

}  // namespace
}  // namespace posun
