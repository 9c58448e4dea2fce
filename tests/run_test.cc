// The whole run, end to end: standard output, exit status and the files left.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

#include "fixture.h"

namespace posun_test {
namespace {

const std::string kMixedText = "Hello, World! 123\r\nabc XYZ\n";

struct DialogueCase {
  const char* what;
  // The answers come in a fixed order: file name, shift, mode, and a last Enter. "f\n3\nz\n\n"
  // therefore means file f, shift 3, encode, finish.
  std::string input;     // standard input; the file is named "f"
  int exit_code;         // 0, or the error number
  // For a nonzero exit code this is kText again, since a failed run must leave the file as it was.
  std::string contents;  // what "f" holds afterwards
};

const DialogueCase kDialogues[] = {
    {"z encodes", "f\n3\nz\n\n", 0, "Khoor, Zruog! 123\r\ndef ABC\n"},
    {"o decodes", "f\n3\no\n\n", 0, "Ebiil, Tloia! 123\r\nxyz UVW\n"},
    {"Z decodes", "f\n3\nZ\n\n", 0, "Ebiil, Tloia! 123\r\nxyz UVW\n"},
    {"zz decodes", "f\n3\nzz\n\n", 0, "Ebiil, Tloia! 123\r\nxyz UVW\n"},
    {"z and a blank decodes", "f\n3\nz \n\n", 0, "Ebiil, Tloia! 123\r\nxyz UVW\n"},
    {"an empty answer decodes", "f\n3\n\n\n", 0, "Ebiil, Tloia! 123\r\nxyz UVW\n"},
    {"CR ends lines", "f\r3\rz\r\r", 0, "Khoor, Zruog! 123\r\ndef ABC\n"},
    {"CR LF ends lines", "f\r\n3\r\nz\r\n\r\n", 0, "Khoor, Zruog! 123\r\ndef ABC\n"},
    {"empty lines before the shift", "f\n\n \t\r\n\n3\nz\n\n", 0, "Khoor, Zruog! 123\r\ndef ABC\n"},
    {"blanks before the shift", "f\n  7\nz\n\n", 0, "Olssv, Dvysk! 123\r\nhij EFG\n"},
    {"+7", "f\n+7\nz\n\n", 0, "Olssv, Dvysk! 123\r\nhij EFG\n"},
    {"$7", "f\n$7\nz\n\n", 0, "Olssv, Dvysk! 123\r\nhij EFG\n"},
    {"7 apples", "f\n7 apples\nz\n\n", 0, "Olssv, Dvysk! 123\r\nhij EFG\n"},
    {"-$1A is -26", "f\n-$1A\nz\n\n", 0, kMixedText},
    {"$FFFFFFFF is -1", "f\n$FFFFFFFF\nz\n\n", 0, "Gdkkn, Vnqkc! 123\r\nzab WXY\n"},
    {"27 acts as 1", "f\n27\nz\n\n", 0, "Ifmmp, Xpsme! 123\r\nbcd YZA\n"},
    {"32767 is in range, but overflows on letters", "f\n32767\nz\n\n", 215, kMixedText},
    {"-32767 acts as -7", "f\n-32767\nz\n\n", 0, "Axeeh, Phkew! 123\r\ntuv QRS\n"},
    {"7apples", "f\n7apples\nz\n\n", 106, kMixedText},
    {"7.5", "f\n7.5\nz\n\n", 106, kMixedText},
    {"a lone -", "f\n-\nz\n\n", 106, kMixedText},
    {"a lone $", "f\n$\nz\n\n", 106, kMixedText},
    {"a token of 33 digits", "f\n" + std::string(33, '1') + "\nz\n\n", 106, kMixedText},
    // A token is at most 32 bytes; the bytes beyond stay for the line skip.
    {"a 32-byte number, then x", "f\n" + std::string(31, '0') + "7x\nz\n\n", 0,
     "Olssv, Dvysk! 123\r\nhij EFG\n"},
    {"the 33rd byte is skipped", "f\n" + std::string(32, '0') + "7\nz\n\n", 0, kMixedText},
    {"32768", "f\n32768\nz\n\n", 201, kMixedText},
    {"-32769", "f\n-32769\nz\n\n", 201, kMixedText},
    {"$FFFF", "f\n$FFFF\nz\n\n", 201, kMixedText},
    {"decoding -32768", "f\n-32768\no\n\n", 215, kMixedText},
    {"input ends after the name", "f\n", 0, kMixedText},
    {"input ends inside the shift", "f\n3", 0, "Ebiil, Tloia! 123\r\nxyz UVW\n"},
    {"no final Enter", "f\n3\nz\n", 0, "Khoor, Zruog! 123\r\ndef ABC\n"},
    {"byte 26 ends the input",
     "f\n\x1a"
     "3\nz\n",
     0, kMixedText},
};

class Dialogue : public PosunTest {};

TEST_F(Dialogue, AnswersAndNumbers) {
  for (const DialogueCase& c : kDialogues) {
    SCOPED_TRACE(c.what);
    RemoveTree(dir_);
    dir_ = MakeTempDir();
    WriteFile("f", kMixedText);
    const RunResult run = Run(c.input);
    ASSERT_EQ(run.ExitCode(), c.exit_code) << run.out;
    if (c.exit_code == 0) {
      EXPECT_EQ(run.out, kPrompts + kDone);
    } else {
      // A bad shift stops the run before the mode question.
      const std::string asked = c.exit_code == 215 ? kPrompts : kPrompts.substr(0, 38);
      if (c.exit_code == 215 && std::string(c.input).find("\nz\n") != std::string::npos) {
        EXPECT_EQ(ReadFile("subor.tmp"), "") << "it stops at the first letter";
        unlink(Path("subor.tmp").c_str());
      }
      EXPECT_TRUE(EndsWithError(run.out, asked, c.exit_code));
    }
    EXPECT_EQ(ReadFile("f"), c.contents);
    EXPECT_EQ(Listing(), "f") << "no scratch file is left behind";
  }
}

TEST_F(Dialogue, EncodingThenDecodingRestoresTheFile) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // 32645 is the largest shift that can encode every letter: z is 122, and 122 + 32645 is exactly
  // 32767. Its negative tests the same edge in the decoding run, which turns the sign round.
  for (const char* shift : {"5", "-5", "32645", "-32645"}) {
    WriteFile("f", all);
    ASSERT_EQ(Run(std::string("f\n") + shift + "\nz\n\n").ExitCode(), 0);
    // Without this check a program that changed nothing would pass the round trip.
    EXPECT_NE(ReadFile("f"), all);
    ASSERT_EQ(Run(std::string("f\n") + shift + "\no\n\n").ExitCode(), 0);
    EXPECT_EQ(ReadFile("f"), all) << "shift " << shift;
  }
}

TEST_F(Dialogue, EmptyFileStaysEmpty) {
  WriteFile("f", "");
  const RunResult run = Run(kAnswers);
  EXPECT_EQ(run.ExitCode(), 0);
  EXPECT_EQ(run.out, kPrompts + kDone);
  EXPECT_EQ(ReadFile("f"), "");
}

TEST_F(Dialogue, FileNameIsUsedWholeOrNotAtAll) {
  // 255 bytes is the longest name a single path component can have on common Linux file systems,
  // so one byte more can name no file there.
  const std::string name(255, 'n');
  WriteFile(name, "abc");
  WriteFile("f", "abc");
  ASSERT_EQ(Run(name + "\n1\nz\n\n").ExitCode(), 0);
  EXPECT_EQ(ReadFile(name), "bcd");

  // A name that was cut, or that a zero byte would cut, names no file.
  for (const std::string& typed : {name + "x", name + ".bak", std::string("f\0.bak", 6)}) {
    // The third name is built with an explicit length of 6 to keep its zero byte. Cut at that byte
    // it would be "f", which exists, so a run that cut names would succeed and rewrite the wrong
    // file. Likewise, name + "x" cut to 255 bytes would be the file encoded above, and its "bcd"
    // would become "cde".
    const RunResult run = Run(typed + "\n1\nz\n\n");
    EXPECT_EQ(run.ExitCode(), 3) << typed.size();
    EXPECT_TRUE(EndsWithError(run.out, kPrompts, 3));
  }
  EXPECT_EQ(ReadFile(name), "bcd");
  EXPECT_EQ(ReadFile("f"), "abc");
  EXPECT_EQ(Listing(), "f " + name);

  // A path far longer than 79 bytes names the file it spells.
  std::string path;
  // Six directories of 20 letters, each with a slash, and the final f make a path of 6 * 21 + 1 =
  // 127 bytes.
  for (int i = 0; i < 6; ++i) {
    path += std::string(20, static_cast<char>('a' + i));
    ASSERT_EQ(mkdir(Path(path).c_str(), 0755), 0);
    path += "/";
  }
  WriteFile(path + "f", "abc");
  ASSERT_EQ(Run(path + "f\n1\nz\n\n").ExitCode(), 0);
  EXPECT_EQ(ReadFile(path + "f"), "bcd");
}

TEST_F(Dialogue, OutputToAFileIsTheSameBytes) {
  // Standard output into a pipe is buffered; it still carries every byte.
  WriteFile("f", "abc");
  const RunResult run = Run("f\n1\nz\n\n");
  EXPECT_EQ(run.out, kPrompts + kDone);
}

class Failure : public PosunTest {};

// The error follows the full prompts, so the file is looked for after the last question. A missing
// file gives 2 and a missing directory on the way to it gives 3. The empty listing shows that the
// named file is opened before any scratch file is made.
TEST_F(Failure, MissingFileOrDirectory) {
  RunResult run = Run("nope\n3\nz\n\n");
  EXPECT_EQ(run.ExitCode(), 2);
  EXPECT_TRUE(EndsWithError(run.out, kPrompts, 2));
  run = Run("nodir/f\n3\nz\n\n");
  EXPECT_EQ(run.ExitCode(), 3);
  EXPECT_TRUE(EndsWithError(run.out, kPrompts, 3));
  run = Run("\n3\nz\n\n");
  EXPECT_EQ(run.ExitCode(), 2) << "an empty name names no file";
  EXPECT_EQ(Listing(), "") << "nothing is created";
}

TEST_F(Failure, APathTheRunNeedsThatIsGoneGivesThree) {
  POSUN_NEEDS_LINUX("/proc and a removed current directory");
  POSUN_NEEDS_STRACE();
  // The current directory removed before the copy is created in it: no
  // path to create it in, which is not the named file missing.
  WriteFile("f", "abc");
  ASSERT_EQ(mkdir(Path("cwd").c_str(), 0700), 0);
  RunOptions in_cwd;
  in_cwd.cwd = "cwd";
  const std::string answers = Path("f") + "\n1\nz\n\n";
  // NthCall makes a complete traced run to find which openat creates the copy, and that run
  // already turns "abc" into "bcd". RunFrozen then stops a second run at the same call. The
  // answers hold the absolute path of f because the run starts in cwd, where a relative name would
  // not find it.
  const int create = NthCall(answers, "openat", "\"subor.tmp\", O_RDWR|O_CREAT", 1, in_cwd);
  ASSERT_GT(create, 0);
  const RunResult gone = RunFrozen(
      answers, {"openat", SYS_openat, create}, [this] { ASSERT_EQ(rmdir(Path("cwd").c_str()), 0); },
      in_cwd);
  EXPECT_EQ(gone.ExitCode(), 3) << gone.out;
  EXPECT_EQ(ReadFile("f"), "bcd") << "rewritten once, by the traced run";
  // The skips stand after the first half on purpose: its checks have been made by then, and only
  // the part about /proc is left out.
  if (!RunningAsRoot()) GTEST_SKIP() << "hiding /proc needs root";
  if (!Succeeds({"unshare", "--mount", "--propagation", "private", "true"}))
    GTEST_SKIP() << "no mount namespace of its own here (in a chroot, / is no mount)";
  // No /proc, through which the file is reopened.
  RunOptions no_proc;
  // The private mount namespace keeps the unmounting of /proc from reaching the rest of the
  // system, and -l detaches it even while it is in use. After sh -c and its script, the next word
  // becomes $0, so exec "$0" replaces the shell with the program placed after this wrapper.
  no_proc.wrapper = {"unshare",
                     "--mount",
                     "--propagation",
                     "private",
                     "sh",
                     "-c",
                     "umount -l /proc && exec \"$0\""};
  const RunResult hidden = Run("f\n1\nz\n\n", no_proc);
  EXPECT_EQ(hidden.ExitCode(), 3) << hidden.out;
  EXPECT_EQ(ReadFile("f"), "bcd");
}

TEST_F(Failure, SitesPrintFixedDistinctLocations) {
  const std::string missing = Run("nope\n3\nz\n\n").out;
  EXPECT_EQ(Run("nope\n4\no\n\n").out, missing);
  const std::string bad_number = Run("nope\nx\nz\n\n").out;
  // The whole outputs would differ anyway, since a bad shift stops before the mode question, so
  // the last 12 bytes alone are compared. Both outputs must have at least 12 bytes: with fewer,
  // the subtraction wraps round and substr throws.
  EXPECT_NE(bad_number.substr(bad_number.size() - 12), missing.substr(missing.size() - 12));
}

TEST_F(Failure, ReadOnlyFileIsRefused) {
  POSUN_NEEDS_LINUX("permission bits and another user");
  WriteFile("f", kMixedText, 0444);
  GiveToUnprivileged();
  RunOptions options;
  options.unprivileged = true;
  const RunResult run = Run(kAnswers, options);
  EXPECT_EQ(run.ExitCode(), 5);
  EXPECT_TRUE(EndsWithError(run.out, kPrompts, 5));
  EXPECT_EQ(ReadFile("f"), kMixedText);
  EXPECT_EQ(Listing(), "f");
}

TEST_F(Failure, OnlyRegularFilesAreRewritten) {
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  // Nothing has this FIFO open for writing, so a plain blocking open for reading would hang the
  // run instead of giving an error.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  for (const char* name : {"dir", "fifo", "/dev/null"}) {
    const RunResult run = Run(std::string(name) + "\n3\nz\n\n");
    EXPECT_EQ(run.ExitCode(), 5) << name;
    EXPECT_TRUE(EndsWithError(run.out, kPrompts, 5)) << name;
  }
  EXPECT_EQ(Listing(), "dir fifo");
}

TEST_F(Failure, TheScratchFileItselfIsRefused) {
  // Refused rather than removed as a leftover: by name, under another
  // spelling, and on Linux through a hard and a symbolic link.
  WriteFile("subor.tmp", kMixedText);
  std::vector<std::string> names = {"subor.tmp", "./subor.tmp"};
  if (UnderWine()) {
    names.insert(names.end(), {".\\subor.tmp", "SUBOR.TMP"});
  } else {
    ASSERT_EQ(link(Path("subor.tmp").c_str(), Path("hard").c_str()), 0);
    ASSERT_EQ(symlink("subor.tmp", Path("soft").c_str()), 0);
    names.insert(names.end(), {"hard", "soft"});
  }
  for (const std::string& name : names) {
    const RunResult run = Run(name + "\n3\nz\n\n");
    EXPECT_EQ(run.ExitCode(), 5) << name;
    EXPECT_EQ(ReadFile("subor.tmp"), kMixedText) << name;
  }
  EXPECT_EQ(Listing(), UnderWine() ? "subor.tmp" : "hard soft subor.tmp");
}

TEST_F(Failure, ADirectoryNamedLikeTheScratchFileIsLeftAlone) {
  WriteFile("f", kMixedText);
  ASSERT_EQ(mkdir(Path("subor.tmp").c_str(), 0755), 0);
  const RunResult run = Run(kAnswers);
  EXPECT_EQ(run.ExitCode(), 5);
  EXPECT_EQ(ReadFile("f"), kMixedText);
}

TEST_F(Dialogue, AnOldScratchFileIsReplacedNotFollowed) {
  POSUN_NEEDS_LINUX("symbolic and hard links made by Linux");
  WriteFile("f", kMixedText);
  WriteFile("other", "keep me");
  for (const char* kind : {"hard link", "symlink", "plain file"}) {
    SCOPED_TRACE(kind);
    unlink(Path("subor.tmp").c_str());
    const std::string scratch = Path("subor.tmp");
    if (std::string(kind) == "hard link") {
      ASSERT_EQ(link(Path("other").c_str(), scratch.c_str()), 0);
    } else if (std::string(kind) == "symlink") {
      ASSERT_EQ(symlink("other", scratch.c_str()), 0);
    } else {
      WriteFile("subor.tmp", "leftover from an earlier run");
    }
    ASSERT_EQ(Run("f\n1\nz\n\n").ExitCode(), 0);
    ASSERT_EQ(Run("f\n1\no\n\n").ExitCode(), 0);
    EXPECT_EQ(ReadFile("f"), kMixedText);
    EXPECT_EQ(ReadFile("other"), "keep me");
    EXPECT_EQ(Listing(), "f other");
  }
}

// A leftover that may not be written, as Windows' read-only attribute (which
// Wine shows as a mode without write permission), is removed like any other.
TEST_F(Dialogue, AReadOnlyLeftoverIsRemoved) {
  WriteFile("f", kMixedText);
  WriteFile("subor.tmp", "leftover from an earlier run", 0444);
  ASSERT_EQ(Run(kAnswers).ExitCode(), 0);
  EXPECT_EQ(ReadFile("f"), "Khoor, Zruog! 123\r\ndef ABC\n");
  EXPECT_EQ(Listing(), "f");
}

// Windows finds a file whatever the case of the name typed; the new file
// keeps the name as it was.
TEST_F(Dialogue, TheNameKeepsItsCase) {
  if (!UnderWine()) GTEST_SKIP() << "Windows only: there a name finds its file in any case";
  WriteFile("Report.txt", kMixedText);
  ASSERT_EQ(Run("report.TXT\n3\nz\n\n").ExitCode(), 0);
  EXPECT_EQ(ReadFile("Report.txt"), "Khoor, Zruog! 123\r\ndef ABC\n");
  EXPECT_EQ(Listing(), "Report.txt");
}

// A name beyond ASCII, in UTF-8 from a file of answers, finds its file:
// on Linux as the bytes it is, on Windows decoded as UTF-8 rather than in
// the ANSI code page.
TEST_F(Dialogue, AUtf8NameFromAFileFindsItsFile) {
  const std::string name =
      "s\xC3\xBA"
      "bor \xE2\x82\xAC.txt";  // "súbor €.txt"
  WriteFile(name, kMixedText);
  ASSERT_EQ(Run(name + "\n3\nz\n\n").ExitCode(), 0);
  EXPECT_EQ(ReadFile(name), "Khoor, Zruog! 123\r\ndef ABC\n");
  EXPECT_EQ(Listing(), name);
}

// Answers saved by Notepad or PowerShell 5.1 begin with a byte-order mark:
// UTF-8's is dropped, and UTF-16's makes the whole input UTF-16.
TEST_F(Dialogue, AnswersWithAByteOrderMarkAreRead) {
  if (!UnderWine()) GTEST_SKIP() << "Windows only: Windows tools write the mark";
  const auto utf16 = [](const std::string& ascii, bool little) {
    std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
    for (const char c : ascii) bytes += little ? std::string{c, '\0'} : std::string{'\0', c};
    return bytes;
  };
  const std::string answers = "f\r\n3\r\nz\r\n\r\n";
  const struct {
    const char* what;
    std::string input;
  } cases[] = {
      {"UTF-8", "\xEF\xBB\xBF" + answers},
      {"UTF-16LE", utf16(answers, true)},
      {"UTF-16BE", utf16(answers, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("f", kMixedText);
    const RunResult run = Run(c.input);
    EXPECT_EQ(run.ExitCode(), 0) << run.out;
    EXPECT_EQ(ReadFile("f"), "Khoor, Zruog! 123\r\ndef ABC\n");
  }
}

TEST_F(Dialogue, SymbolicLinkStaysALink) {
  POSUN_NEEDS_LINUX("symbolic links");
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  WriteFile("d/real", "abc");
  ASSERT_EQ(symlink("d/real", Path("link").c_str()), 0);
  ASSERT_EQ(Run("link\n1\nz\n\n").ExitCode(), 0);
  EXPECT_EQ(ReadFile("d/real"), "bcd");
  struct stat info;
  // lstat looks at the link itself; stat would follow it to d/real and could not tell whether the
  // link had been replaced by a regular file.
  ASSERT_EQ(lstat(Path("link").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(Listing(), "d link");
}

TEST_F(Dialogue, PermissionsAreKept) {
  POSUN_NEEDS_LINUX("permission bits");
  for (mode_t mode : {0600, 0640, 0754, 0444}) {
    WriteFile("f", "abc", mode);
    // The condition reads as (root, or the owner may write) ? 0 : 5, so 0444 is the one mode here
    // whose result depends on the user. The mode is checked after a refusal too, since a refused
    // file must also keep it.
    ASSERT_EQ(Run("f\n1\nz\n\n").ExitCode(), RunningAsRoot() || (mode & 0200) ? 0 : 5);
    struct stat info;
    ASSERT_EQ(stat(Path("f").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode);
  }
}

TEST_F(Dialogue, OwnerAndGroupAreKeptWherePermitted) {
  POSUN_NEEDS_LINUX("owners and groups");
  if (!RunningAsRoot()) GTEST_SKIP() << "only root may give a file away";
  // Either one of them alone differing from the run's own is given too.
  struct Case {
    uid_t owner;
    gid_t group;
  };
  for (const Case c : {Case{kNobody, kNobody}, Case{0, kNobody}, Case{kNobody, 0}}) {
    SCOPED_TRACE(std::to_string(c.owner) + ":" + std::to_string(c.group));
    WriteFile("f", "abc", 06755);
    ASSERT_EQ(chown(Path("f").c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(Path("f").c_str(), 06755), 0);
    ASSERT_EQ(Run(kAnswers).ExitCode(), 0);
    struct stat info;
    ASSERT_EQ(stat(Path("f").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, c.owner);
    EXPECT_EQ(info.st_gid, c.group);
    EXPECT_EQ(info.st_mode & 07777, 06755U) << "set-id bits stay with their owner";
  }
}

TEST_F(Failure, UnwritableOutputStopsTheRunBeforeTheRename) {
  // Standard output into a file or pipe is buffered; it goes out before the
  // rename, so that its failure leaves the file as it was. Under Wine only
  // the full disk: a closed pipe and a closed descriptor have POSIX numbers,
  // and without standard output Wine itself does not start.
  struct Case {
    const char* what;
    int exit_code;
    bool under_wine;
  };
  const Case cases[] = {
      {"closed", 6, false}, {"/dev/full", 101, true}, {"a pipe without reader", EPIPE, false}};
  WriteFile("answers", "f\n1\nz\n\n");
  for (const Case& c : cases) {
    if (UnderWine() && !c.under_wine) continue;
    SCOPED_TRACE(c.what);
    WriteFile("f", "abc");
    int out = kClosedOutput;
    int pipe_ends[2] = {-1, -1};
    if (std::string(c.what) == "/dev/full") out = open("/dev/full", O_WRONLY);
    if (std::string(c.what) == "a pipe without reader") {
      ASSERT_EQ(pipe(pipe_ends), 0);
      close(pipe_ends[0]);
      out = pipe_ends[1];
    }
    const int status = Wait(Start("answers", out));
    if (out >= 0) close(out);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    EXPECT_EQ(ReadFile("f"), "abc");
    EXPECT_EQ(ReadFile("subor.tmp"), "bcd") << "the complete copy";
    if (!UnderWine()) {
      EXPECT_EQ(Mode(Path("subor.tmp")), 0600U) << "left private";
    }
    unlink(Path("subor.tmp").c_str());
  }
}

TEST_F(Dialogue, DirectoryThatMayNotBeReadIsNoFailure) {
  POSUN_NEEDS_LINUX("permission bits and another user");
  // Its entries can be renamed but it cannot be opened to be synced.
  ASSERT_EQ(mkdir(Path("w").c_str(), 0755), 0);
  WriteFile("w/f", "abc");
  GiveToUnprivileged();
  // Mode 0300 gives the owner writing and searching without reading. It is set last, after the
  // file has been made and handed over.
  ASSERT_EQ(chmod(Path("w").c_str(), 0300), 0);
  RunOptions options;
  options.unprivileged = true;
  const RunResult run = Run("w/f\n1\nz\n\n", options);
  // Reading is allowed again before the results are checked, because the directory must be listed
  // when the test is cleaned up.
  ASSERT_EQ(chmod(Path("w").c_str(), 0755), 0);
  EXPECT_EQ(run.ExitCode(), 0) << run.out;
  EXPECT_EQ(ReadFile("w/f"), "bcd");
  EXPECT_EQ(Listing(), "w");
}

// The run never replaces or removes a file that its own input or output
// is: the answers or the messages would go with it. It stops with 5 first.
TEST_F(Failure, AFileThatIsTheRunsOwnInputOrOutputIsLeftAlone) {
  const std::string& answers = kAnswers;
  const struct {
    const char* what;
    const char* in;   // the file standard input reads
    const char* out;  // the file standard output appends to, if any
  } cases[] = {
      {"output into subor.tmp", "answers", "subor.tmp"},
      {"answers from subor.tmp", "subor.tmp", nullptr},
      {"output into the named file", "answers", "f"},
      {"answers from the named file", "f", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("answers", answers);
    WriteFile("f", std::string(c.in) == "f" ? answers : kMixedText);
    WriteFile("subor.tmp", std::string(c.in) == "subor.tmp" ? answers : "");
    const std::string before = ReadFile("f");
    const int out = c.out == nullptr ? -1 : open(Path(c.out).c_str(), O_WRONLY | O_APPEND);
    if (c.out != nullptr) {
      ASSERT_GE(out, 0);
    }
    const int status = Wait(Start(c.in, out));
    if (out >= 0) close(out);
    EXPECT_EQ(ExitCodeOf(status), 5);
    // The named file is as it was, but for the output appended to it.
    EXPECT_EQ(ReadFile("f").substr(0, before.size()), before);
    EXPECT_TRUE(Exists("subor.tmp"));
    if (std::string(c.in) == "subor.tmp") {
      EXPECT_EQ(ReadFile("subor.tmp"), answers);
    }
  }
}

TEST_F(Failure, OtherDeviceKeepsTheFileAndTheCompleteCopy) {
  POSUN_NEEDS_LINUX("a second file system and permission bits");
  const std::string shm = MakeTempDir("/dev/shm");
  { std::ofstream(shm + "/f", std::ios::binary) << kMixedText; }
  // Another user's file, which root rewrites: the copy that stays behind is
  // not given that user before the run knows the rename can be made.
  if (RunningAsRoot()) {
    ASSERT_EQ(chown((shm + "/f").c_str(), kNobody, kNobody), 0);
  }
  const RunResult run = Run(shm + "/f\n3\nz\n\n");
  const std::string left = ReadPath(shm + "/f");
  RemoveTree(shm);
  EXPECT_EQ(run.ExitCode(), 17);
  EXPECT_TRUE(EndsWithError(run.out, kPrompts, 17));
  EXPECT_EQ(left, kMixedText);
  EXPECT_EQ(ReadFile("subor.tmp"), "Khoor, Zruog! 123\r\ndef ABC\n");
  struct stat scratch = {};
  ASSERT_EQ(stat(Path("subor.tmp").c_str(), &scratch), 0);
  EXPECT_EQ(scratch.st_mode & 07777, 0600U) << "the copy that cannot be renamed stays private";
  EXPECT_EQ(scratch.st_uid, geteuid()) << "... and the run's own";
}

TEST_F(Failure, UnwritableDirectoryKeepsTheFileAndTheCompleteCopy) {
  POSUN_NEEDS_LINUX("permission bits and another user");
  ASSERT_EQ(mkdir(Path("locked").c_str(), 0755), 0);
  WriteFile("locked/f", kMixedText);
  GiveToUnprivileged();
  ASSERT_EQ(chmod(Path("locked").c_str(), 0555), 0);
  RunOptions options;
  options.unprivileged = true;
  const RunResult run = Run("locked/f\n3\nz\n\n", options);
  EXPECT_EQ(run.ExitCode(), 5);
  EXPECT_TRUE(EndsWithError(run.out, kPrompts, 5));
  EXPECT_EQ(ReadFile("locked/f"), kMixedText);
  EXPECT_EQ(ReadFile("subor.tmp"), "Khoor, Zruog! 123\r\ndef ABC\n");
}

TEST_F(Failure, FullDiskKeepsTheFile) {
  POSUN_NEEDS_LINUX("a file size limit, under which Wine itself does not start");
  std::string text;
  for (int i = 0; i < 500; ++i) text += "abcdefghi\n";
  WriteFile("f", text);
  RunOptions options;
  // The text is 500 lines of 10 bytes, 5000 in all. A write that crosses the limit stores what
  // fits, and the next one fails, so the copy ends after exactly 1000 bytes, which is the 100
  // shifted lines expected below. Going over the limit also raises SIGXFSZ, which would end a
  // process that left its default action in place.
  options.file_size_limit = 1000;
  const RunResult run = Run("f\n1\nz\n\n", options);
  EXPECT_EQ(run.ExitCode(), 101);
  EXPECT_TRUE(EndsWithError(run.out, kPrompts, 101));
  EXPECT_EQ(ReadFile("f"), text);
  std::string prefix;
  for (int i = 0; i < 100; ++i) prefix += "bcdefghij\n";
  EXPECT_EQ(ReadFile("subor.tmp"), prefix);
}

TEST_F(Failure, OverflowStopsAtTheOverflowingLetter) {
  struct Case {
    const char* input;
    std::string before;
    int exit_code;
    std::string scratch;  // what "subor.tmp" holds afterwards, "-" for none
    std::string after;
  };
  // With 32645, z gives 122 + 32645 = 32767, which just fits; 32645 is 15 modulo 26, so a becomes
  // p. With 32646 the shift is 16: a and b are written as q and r, then z reaches 32768 and stops
  // the run, leaving "qr". Shift -32768 acts as -8, so x becomes p, but a and A overflow. Decoding
  // with it fails before any letter is read, hence no scratch file.
  const Case cases[] = {
      {"f\n32645\nz\n\n", "abz yz", 0, "-", "pqo no"},
      {"f\n32646\nz\n\n", "abz yz", 215, "qr", "abz yz"},
      {"f\n-32768\nz\n\n", "xyz XYZ", 0, "-", "pqr PQR"},
      {"f\n-32768\nz\n\n", "xa", 215, "p", "xa"},
      {"f\n-32768\nz\n\n", "xA", 215, "p", "xA"},
      {"f\n-32768\no\n\n", "xyz", 215, "-", "xyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " on " + c.before);
    unlink(Path("subor.tmp").c_str());
    WriteFile("f", c.before);
    const RunResult run = Run(c.input);
    EXPECT_EQ(run.ExitCode(), c.exit_code);
    if (c.exit_code != 0) {
      EXPECT_TRUE(EndsWithError(run.out, kPrompts, c.exit_code));
    }
    EXPECT_EQ(ReadFile("f"), c.after);
    // "-" stands for a missing file, which an empty string could not tell from an empty one.
    EXPECT_EQ(Exists("subor.tmp") ? ReadFile("subor.tmp") : "-", c.scratch);
  }
}

// Another Windows program holds f with the access and sharing given (see
// tests/holder-win32.cc): one that may write it, or that does not share its
// deletion, conflicts at the open, before anything is written; one that lets
// go within a moment is waited for.
// Nobody can write the file while the run has it: an editor that opens it
// to write during the run, here while the copy is flushed, is refused.
TEST_F(Failure, AWriterCannotOpenTheFileDuringTheRun) {
  if (!UnderWine())
    GTEST_SKIP() << "Windows only: sharing modes (on Linux the lease: Safety.FileOpen*)";
  POSUN_NEEDS_STRACE();
  WriteFile("f", kMixedText);
  std::string windows_path = "Z:" + Path("f");
  std::replace(windows_path.begin(), windows_path.end(), '/', '\\');
  bool opened = true;
  const RunResult run = RunFrozen(kAnswers, {"fsync", SYS_fsync}, [&] {
    opened = Succeeds({POSUN_HOLDER, windows_path, "w", "rwd", "0"});
  });
  EXPECT_FALSE(opened) << "another program opened the file to write during the run";
  EXPECT_EQ(run.ExitCode(), 0) << run.out;
  EXPECT_EQ(ReadFile("f"), "Khoor, Zruog! 123\r\ndef ABC\n");
}

TEST_F(Failure, AFileThatAnotherProgramHoldsIsRefusedAtTheOpen) {
  if (!UnderWine())
    GTEST_SKIP() << "Windows only: sharing modes (on Linux the lease: Safety.FileOpen*)";
  const struct {
    const char* what;
    std::vector<const char*> args;  // access, sharing, milliseconds
    int exit_code;
  } cases[] = {
      {"an editor", {"w", "rwd"}, 5},
      {"a reader that shares no deletion, as fopen's", {"r", "rw"}, 5},
      {"a holder that shares nothing", {"r", "-"}, 5},
      // Where no rename keeps open handles, as under Wine, even a reader
      // that shares everything blocks the replacement: found at the open.
      {"a reader that shares everything", {"r", "rwd"}, 5},
      {"an antivirus, for a moment", {"r", "-", "700"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("f", kMixedText);
    int in[2];
    int out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const pid_t holder = fork();
    if (holder == 0) {
      if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
          chdir(dir_.c_str()) < 0)
        _exit(127);
      close(in[1]), close(out[0]);
      std::vector<const char*> argv = {"holder", "f"};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      argv.push_back(nullptr);
      execv(POSUN_HOLDER, const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    close(in[0]), close(out[1]);
    std::string said;
    char buffer[64];
    for (ssize_t n;
         said.find("ready") == std::string::npos && (n = read(out[0], buffer, sizeof buffer)) > 0;)
      said.append(buffer, static_cast<std::size_t>(n));
    const RunResult run = said.find("ready") != std::string::npos ? Run(kAnswers) : RunResult{};
    close(in[1]);
    close(out[0]);
    EXPECT_EQ(ExitCodeOf(Wait(holder)), 0) << "the holder: " << said;
    EXPECT_EQ(run.ExitCode(), c.exit_code);
    EXPECT_EQ(ReadFile("f"), c.exit_code == 0 ? "Khoor, Zruog! 123\r\ndef ABC\n" : kMixedText);
    EXPECT_FALSE(Exists("subor.tmp")) << "a conflict shows before the copy is made";
  }
}

// True when a real-time signal is pending for process pid, or for its main
// thread, as /proc shows them (a mask, bit n - 1 for signal n): the kind by
// which a directory watch tells of changes.
bool RealTimeSignalPending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  unsigned long long pending = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
      pending |= std::stoull(line.substr(7), nullptr, 16);
  return (pending >> (SIGRTMIN - 1)) != 0;
}

// True when process pid waits to read a pipe, as the run waits for the
// last Enter.
bool WaitsForInput(pid_t pid) {
  return ReadPath("/proc/" + std::to_string(pid) + "/wchan").find("pipe_read") != std::string::npos;
}

// Once the file holds its new content the run holds nothing of it: waiting
// for the last Enter, and stopped there as Ctrl-Z stops it, it neither
// locks nor leases the file, and other programs, another run too, use it
// at once.
TEST_F(Dialogue, NothingIsHeldOnceTheFileIsReplaced) {
  const std::string encoded = "Khoor, Zruog! 123\r\ndef ABC\n";
  ASSERT_EQ(mkdir(Path("cwd").c_str(), 0700), 0);
  for (const bool elsewhere : {false, true}) {
    if (elsewhere && UnderWine()) continue;
    SCOPED_TRACE(elsewhere ? "from another directory" : "in the file's directory");
    const std::string cwd = elsewhere ? "cwd" : "";
    const std::string name = elsewhere ? Path("f") : "f";
    WriteFile("f", kMixedText);
    WriteFile("g", "");
    unlink(Path("answers").c_str());
    ASSERT_EQ(mkfifo(Path("answers").c_str(), 0600), 0);
    const pid_t pid = Start("answers", -1, cwd);
    const int answers = open(Path("answers").c_str(), O_WRONLY);
    ASSERT_GE(answers, 0);
    const std::string three = name + "\n3\nz\n";
    ASSERT_EQ(write(answers, three.data(), three.size()), static_cast<ssize_t>(three.size()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadFile("f") != encoded && std::chrono::steady_clock::now() < deadline) usleep(1000);
    ASSERT_EQ(ReadFile("f"), encoded);
    if (UnderWine()) {
      // Wine's wait cannot be told from its other ones; starting the holder
      // takes longer than what is left of the replacement.
      std::string windows_path = "Z:" + Path("f");
      std::replace(windows_path.begin(), windows_path.end(), '/', '\\');
      EXPECT_TRUE(Succeeds({POSUN_HOLDER, windows_path, "r", "rwd", "0"})) << "a reader";
      EXPECT_TRUE(Succeeds({POSUN_HOLDER, windows_path, "w", "rwd", "0"})) << "a writer";
    } else {
      while (!WaitsForInput(pid) && std::chrono::steady_clock::now() < deadline) usleep(1000);
      ASSERT_TRUE(WaitsForInput(pid));
      ASSERT_EQ(kill(pid, SIGSTOP), 0);
      int stopped = 0;
      ASSERT_EQ(waitpid(pid, &stopped, WUNTRACED), pid);
      ASSERT_TRUE(WIFSTOPPED(stopped));
      // Changes in the file's directory queue no signal for the run.
      for (int i = 0; i < 1000; ++i) ASSERT_EQ(chmod(Path("g").c_str(), 0600 | (i & 1) << 5), 0);
      EXPECT_FALSE(RealTimeSignalPending(pid));
      // No lock, and no lease: an open to write that would wait for one
      // fails at once instead (O_NONBLOCK, as truncate(1) opens).
      const int fd = open(Path("f").c_str(), O_WRONLY | O_APPEND | O_NONBLOCK);
      EXPECT_GE(fd, 0) << strerror(errno);
      if (fd >= 0) {
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << strerror(errno);
        EXPECT_EQ(write(fd, "P.S.\n", 5), 5);
        close(fd);
      }
      RunOptions options;
      options.cwd = cwd;
      const RunResult second = Run(name + "\n3\no\n\n", options);
      EXPECT_EQ(second.ExitCode(), 0) << "another run: " << second.out;
      EXPECT_EQ(ReadFile("f"), kMixedText + "M.P.\n") << "encoded, appended to, and decoded";
      ASSERT_EQ(kill(pid, SIGCONT), 0);
    }
    ASSERT_EQ(write(answers, "\n", 1), 1);
    close(answers);
    EXPECT_EQ(ExitCodeOf(Wait(pid)), 0);
  }
}

// The watch on the file's directory ends with the last check after the
// exchange: held at the sync that follows, changes in the directory queue
// no signal for the run.
TEST_F(Dialogue, TheDirectoryWatchEndsWithTheLastCheck) {
  POSUN_NEEDS_LINUX("the directory watch");
  POSUN_NEEDS_STRACE();
  ASSERT_EQ(mkdir(Path("cwd").c_str(), 0700), 0);
  RunOptions options;
  options.cwd = "cwd";
  const std::string input = Path("f") + "\n3\nz\n\n";
  WriteFile("f", kMixedText);
  WriteFile("g", "");
  // The copy's own sync once it stands in the file's place.
  const int nth = NthCall(input, "fsync", "fsync(", 2, options);
  ASSERT_GT(nth, 0);
  WriteFile("f", kMixedText);
  bool queued = true;
  const RunResult run = RunFrozen(
      input, {"fsync", SYS_fsync, nth},
      [&] {
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(chmod(Path("g").c_str(), 0600 | (i & 1) << 5), 0);
        queued = RealTimeSignalPending(frozen_program_);
      },
      options);
  EXPECT_FALSE(queued) << "the watch outlived the last check";
  EXPECT_EQ(run.ExitCode(), 0) << run.out;
  EXPECT_EQ(ReadFile("f"), "Khoor, Zruog! 123\r\ndef ABC\n");
}

TEST_F(Failure, InterruptDuringThePassKeepsTheFile) {
  POSUN_NEEDS_LINUX("SIGINT, which a Windows program gets as Ctrl-C only from a console");
  const std::string text = Repeated("The quick brown fox jumps over the lazy dog.\n", 64U << 20);
  WriteFile("f", text);
  WriteFile("answers", kAnswers);
  const pid_t pid = Start("answers");
  // Interrupt as soon as the first block stands in the scratch file.
  if (WaitUntilCopying(pid)) kill(pid, SIGINT);
  const int status = Wait(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) GTEST_SKIP() << "the pass ended first";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_TRUE(ReadFile("f") == text) << "the file is unchanged";
  struct stat scratch = {};
  ASSERT_EQ(stat(Path("subor.tmp").c_str(), &scratch), 0);
  EXPECT_EQ(scratch.st_mode & 07777, 0600U) << "the unfinished copy of a 0644 file is private";
}

TEST_F(Failure, ClosedStandardInput) {
  POSUN_NEEDS_LINUX("a closed standard input, with which Wine itself does not start");
  WriteFile("f", kMixedText);
  const int status = Wait(Start(""));  // standard input closed
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 6);
  EXPECT_EQ(ReadFile("f"), kMixedText);
}

}  // namespace
}  // namespace posun_test
