// The dialogue at a real terminal, through a pseudo-terminal: the prompts,
// the line editor's keys and completion, and Ctrl-C.
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <vector>

#include "dialogue/editor-posix.h"
#include "fixture.h"
#include "terminal.h"

namespace posun_test {
namespace {

// True when the program built here loads its line editor: it is built, and
// lies where nobody else could have put a plug-in.
bool EditorLoads() {
  const std::string plugin = POSUN_PLUGIN;
  if (plugin.empty()) return false;
  const int fd = posun::OpenTrusted(plugin);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

#define POSUN_NEEDS_EDITOR()                                                              \
  if (!EditorLoads())                                                                     \
  GTEST_SKIP() << "no line editor: built without libedit, or in a directory that others " \
                  "may write, from which the program loads no plug-in"

class Terminal : public TerminalTest {};

TEST_F(Terminal, EachPromptStandsBeforeTheProgramReads) {
  WriteFile("f", "Hello");
  Start();
  ASSERT_TRUE(WaitFor("Zada meno suboru : ")) << screen_;
  Type("f\n");
  ASSERT_TRUE(WaitFor("Ake je posunutie : ")) << screen_;
  Type("3\n");
  ASSERT_TRUE(WaitFor("Mam zakodovat, odkodovat (stlac z,o) : ")) << screen_;
  Type("z\n");
  // The terminal turns each line feed into CR LF, so the program's CR LF
  // arrives as CR CR LF.
  ASSERT_TRUE(WaitFor("Subor zakodovany.\r\r\n")) << screen_;
  EXPECT_EQ(ReadFile("f"), "Khoor");
  EXPECT_EQ(ExitStatus(std::chrono::milliseconds(200)), -1) << "it waits for Enter";
  Type("\n");
  EXPECT_EQ(ExitStatus(kPatience), 0);
  WaitFor("zakodovany.\r\r\n\r\n");
  EXPECT_EQ(screen_,
            "Zada meno suboru : f\r\nAke je posunutie : 3\r\n"
            "Mam zakodovat, odkodovat (stlac z,o) : z\r\nSubor zakodovany.\r\r\n\r\n");
}

TEST_F(Terminal, EmptyLinesAtTheShiftPromptKeepItWaiting) {
  WriteFile("f", "abc");
  Start();
  ASSERT_TRUE(WaitFor("Zada meno suboru : "));
  Type("f\n");
  ASSERT_TRUE(WaitFor("Ake je posunutie : "));
  Type("\n\n");
  ASSERT_TRUE(WaitFor("\r\n\r\n"));
  EXPECT_EQ(ExitStatus(std::chrono::milliseconds(200)), -1);
  EXPECT_EQ(screen_.find("Mam"), std::string::npos) << "no new prompt";
  Type("1\n");
  ASSERT_TRUE(WaitFor("Mam zakodovat, odkodovat (stlac z,o) : "));
  Type("z\n\n");
  EXPECT_EQ(ExitStatus(kPatience), 0);
  EXPECT_EQ(ReadFile("f"), "bcd");
}

// Ctrl-C ends the run with 255 and no message, and ends the line it cut
// short, so that the shell's prompt stands on a line of its own.
TEST_F(Terminal, CtrlCEndsWith255AndEndsTheLine) {
  WriteFile("f", "abc");
  for (int answered = 0; answered < 4; ++answered) {
    SCOPED_TRACE(answered);
    Start();
    const char* answers[] = {"f\n", "1\n", "z\n"};
    const char* prompts[] = {"suboru : ", "posunutie : ", "z,o) : ", "zakodovany.\r\r\n"};
    for (int i = 0; i <= answered; ++i) {
      ASSERT_TRUE(WaitFor(prompts[i])) << screen_;
      if (i < answered) Type(answers[i]);
    }
    const std::size_t before = screen_.size();
    Type("\x03");
    EXPECT_EQ(ExitStatus(kPatience), 255);
    WaitFor("never shown");
    const std::string after = screen_.substr(before);
    EXPECT_TRUE(after == "\r\r\n" || after == "^C\r\r\n") << "printed \"" << after << "\"";
    EXPECT_TRUE(ModeAsFound());
    EXPECT_EQ(ReadFile("f"), answered == 3 ? "bcd" : "abc");
    CloseTerminal();
    unlink(Path("f").c_str());
    WriteFile("f", "abc");
  }
}

// Keys as the terminal sends them.
const std::string kLeft = "\x1b[D";
const std::string kRight = "\x1b[C";
const std::string kHome = "\x1b[H";
const std::string kEnd = "\x1b[F";
const std::string kCtrlA = "\x01";
const std::string kCtrlE = "\x05";
const std::string kCtrlU = "\x15";
const std::string kCtrlW = "\x17";
const std::string kBackspace = "\x7f";

TEST_F(Terminal, EditingKeysWorkAsInTheShell) {
  POSUN_NEEDS_EDITOR();
  struct Case {
    const char* what;
    std::string keys;  // typed at the file name prompt, before Enter
    int exit_code;     // 0 when the name came out as "f.txt"
  };
  const Case cases[] = {
      {"Ctrl-A and Ctrl-E", ".tx" + kCtrlA + "f" + kCtrlE + "t", 0},
      {"Home and End", ".tx" + kHome + "f" + kEnd + "t", 0},
      {"Left and Right", "f.xt" + kLeft + kLeft + "t" + kRight + kRight, 0},
      {"Backspace", "f.txtt" + kBackspace, 0},
      {"Ctrl-U", "wrong name" + kCtrlU + "f.txt", 0},
      {"Ctrl-W", "f.txt oops" + kCtrlW + kBackspace, 0},
      {"a name over 255 bytes", std::string(300, 'n'), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("f.txt", "abc");
    Start();
    ASSERT_TRUE(WaitFor("suboru : ")) << screen_;
    Type(c.keys + "\r");
    ASSERT_TRUE(WaitFor("posunutie : ")) << screen_;
    Type("\t1\r");  // Tab is an ordinary blank here
    ASSERT_TRUE(WaitFor("z,o) : ")) << screen_;
    Type("z\r\r");
    EXPECT_EQ(ExitStatus(kPatience), c.exit_code) << screen_;
    EXPECT_EQ(ReadFile("f.txt"), c.exit_code == 0 ? "bcd" : "abc");
    EXPECT_TRUE(ModeAsFound());
    CloseTerminal();
  }
}

TEST_F(Terminal, CtrlDOnAnEmptyLineEndsTheInput) {
  Start();
  ASSERT_TRUE(WaitFor("suboru : ")) << screen_;
  Type("\x04");
  // Every answer then reads as empty, and the empty name names no file.
  EXPECT_EQ(ExitStatus(kPatience), 2);
  ASSERT_TRUE(WaitFor("Runtime error 002 at ")) << screen_;
  EXPECT_NE(screen_.find("Ake je posunutie : Mam zakodovat, odkodovat (stlac z,o) : "),
            std::string::npos)
      << screen_;
  EXPECT_TRUE(ModeAsFound());
}

TEST_F(Terminal, TabCompletesTheFileName) {
  POSUN_NEEDS_EDITOR();
  ASSERT_EQ(mkdir(Path("docs").c_str(), 0755), 0);
  WriteFile("docs/notes.txt", "abc");
  WriteFile("report.txt", "abc");
  WriteFile("alpha1", "abc");
  WriteFile("alpha2", "abc");
  struct Case {
    const char* what;
    std::string keys;       // typed at the file name prompt, before Enter
    const char* completed;  // the file that the dialogue then encodes
    std::string shown;      // what the screen shows on the way, if anything
  };
  const Case cases[] = {
      {"a unique prefix", "rep\t", "report.txt", ""},
      {"into a directory and on to a file", "do\t\t", "docs/notes.txt", ""},
      {"several names: the second Tab lists them, and the line stands again", "al\t\t2", "alpha2",
       "alpha1  alpha2\r\r\n\r\x1b[KZada meno suboru : alpha"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    ASSERT_TRUE(WaitFor("suboru : ")) << screen_;
    Type(c.keys);
    if (!c.shown.empty()) {
      ASSERT_TRUE(WaitFor(c.shown)) << screen_;
    }
    Type("\r1\rz\r\r");
    EXPECT_EQ(ExitStatus(kPatience), 0) << screen_;
    EXPECT_EQ(ReadFile(c.completed), "bcd");
    EXPECT_TRUE(ModeAsFound());
    CloseTerminal();
    WriteFile(c.completed, "abc");
  }
}

TEST_F(Terminal, TypedBytesReachTheNameAsTheyAre) {
  POSUN_NEEDS_EDITOR();
  // Bytes that are no character of the terminal's set are kept, so that no
  // other file than the one typed is rewritten.
  struct Case {
    const char* what;
    const char* lang;
    std::string name;
  };
  const Case cases[] = {
      {"Latin-1 at a UTF-8 terminal", "C.UTF-8", "caf\xe9.txt"},
      {"UTF-8 at an ASCII terminal", "C", "caf\xc3\xa9.txt"},
      {"UTF-8 at a UTF-8 terminal", "C.UTF-8", "caf\xc3\xa9.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(c.name, "abc");
    WriteFile("caf.txt", "abc");
    Start(c.lang);
    ASSERT_TRUE(WaitFor("suboru : ")) << screen_;
    Type(c.name + "\r1\rz\r\r");
    EXPECT_EQ(ExitStatus(kPatience), 0) << screen_;
    EXPECT_EQ(ReadFile(c.name), "bcd");
    EXPECT_EQ(ReadFile("caf.txt"), "abc");
    CloseTerminal();
    unlink(Path(c.name).c_str());
  }
}

TEST_F(Terminal, AfterAStopTheEditorTakesTheTerminalBack) {
  POSUN_NEEDS_EDITOR();
  WriteFile("abc", "abc");
  Start();
  ASSERT_TRUE(WaitFor("suboru : ")) << screen_;
  Type("ab");
  ASSERT_TRUE(WaitFor("suboru : ab")) << screen_;
  // Stopped, as Ctrl-Z stops it, while the shell sets the terminal's mode
  // back to its own; then fg.
  ASSERT_EQ(kill(pid_, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, WUNTRACED), pid_);
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(tcsetattr(master_, TCSANOW, &found_mode_), 0);
  screen_.clear();
  ASSERT_EQ(kill(pid_, SIGCONT), 0);
  EXPECT_TRUE(WaitFor("suboru : ab")) << "the prompt and the line drawn anew: " << screen_;
  struct termios now = {};
  ASSERT_EQ(tcgetattr(master_, &now), 0);
  EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0U) << "the editor's own mode again";
  Type("c\r1\rz\r\r");
  EXPECT_EQ(ExitStatus(kPatience), 0) << screen_;
  EXPECT_EQ(ReadFile("abc"), "bcd");
  CloseTerminal();
}

TEST_F(Terminal, ATypedNulOrLineEndRefusesTheName) {
  POSUN_NEEDS_EDITOR();
  // Ctrl-V types the next key as it is: a zero byte, which no name can
  // hold, or a line end, which would cut the name there and answer the
  // next prompt with the rest. Either way the name names no file.
  WriteFile("ab", "abc");
  for (const char typed : {'\0', '\n', '\r'}) {
    SCOPED_TRACE(static_cast<int>(typed));
    Start();
    ASSERT_TRUE(WaitFor("suboru : ")) << screen_;
    Type(std::string("ab\x16") + typed + "c\r1\rz\r\r");
    EXPECT_EQ(ExitStatus(kPatience), 3) << screen_;
    EXPECT_EQ(ReadFile("ab"), "abc");
    CloseTerminal();
  }
}

// Tab completes no line end into a name: it stops before one, and the next
// Tab lists the name with it shown.
TEST_F(Terminal, TabCompletesNoLineEnd) {
  POSUN_NEEDS_EDITOR();
  WriteFile("a\nb", "abc");
  Start();
  ASSERT_TRUE(WaitFor("suboru : ")) << screen_;
  Type("a\t\t");
  ASSERT_TRUE(WaitFor("a^Jb")) << screen_;
  Type("\r1\rz\r\r");
  EXPECT_EQ(ExitStatus(kPatience), 2) << "the name stayed \"a\", which names no file: " << screen_;
  EXPECT_EQ(ReadFile("a\nb"), "abc");
}

TEST_F(Terminal, TabListsNamesWithTheirControlBytesShown) {
  POSUN_NEEDS_EDITOR();
  const std::string clear_screen = "\x1b[2J";
  WriteFile("a" + clear_screen, "abc");
  WriteFile("a\x7f", "abc");
  WriteFile("ab", "abc");
  Start();
  ASSERT_TRUE(WaitFor("suboru : ")) << screen_;
  Type("a\t\t");
  ASSERT_TRUE(WaitFor("^[[2J")) << screen_;
  ASSERT_TRUE(WaitFor("a^?")) << screen_;
  EXPECT_EQ(screen_.find(clear_screen), std::string::npos) << "the name reached the terminal raw";
  Type("b\r1\rz\r\r");
  EXPECT_EQ(ExitStatus(kPatience), 0) << screen_;
  EXPECT_EQ(ReadFile("ab"), "bcd");
}

TEST_F(Terminal, TabLeavesDotFilesOut) {
  POSUN_NEEDS_EDITOR();
  WriteFile(".hidden", "abc");
  WriteFile("ab", "abc");
  WriteFile("cd", "abc");
  Start();
  ASSERT_TRUE(WaitFor("suboru : ")) << screen_;
  Type("\t\t");
  ASSERT_TRUE(WaitFor("ab  cd")) << screen_;
  EXPECT_EQ(screen_.find(".hidden"), std::string::npos) << "a dot file was listed";
  Type("ab\r1\rz\r\r");
  EXPECT_EQ(ExitStatus(kPatience), 0) << screen_;
  EXPECT_EQ(ReadFile("ab"), "bcd");
}

TEST_F(Terminal, SignalsThatEndTheRunRestoreTheTerminal) {
  for (const int signal : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    Start();
    ASSERT_TRUE(WaitFor("suboru : ")) << screen_;
    kill(pid_, signal);
    int ended_by = 0;
    EXPECT_EQ(ExitStatus(kPatience, &ended_by), -2);
    EXPECT_EQ(ended_by, signal) << "the run ends as the signal would end it";
    EXPECT_TRUE(ModeAsFound());
    CloseTerminal();
  }
}

TEST_F(Terminal, NoEditorIsLoadedFromBesideACopyOfTheProgram) {
  // Anyone may write this directory, so anyone could have put a plug-in
  // there; a copy of the program run from it must not load that.
  const std::string shared = Path("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  for (const auto& [from, to] :
       {std::pair{std::string(POSUN_BIN), shared + "/posun"},
        std::pair{std::string(POSUN_MARKER_PLUGIN), shared + "/posun-lineedit.so"}}) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream(to, std::ios::binary) << in.rdbuf();
    ASSERT_EQ(chmod(to.c_str(), 0755), 0);
  }
  const std::string marker = Path("loaded");
  Start("", shared + "/posun", {"POSUN_TEST_MARKER=" + marker});
  ASSERT_TRUE(WaitFor("suboru : ")) << screen_;
  // Nor the build's own, which only the program built there loads.
  const std::string build_plugin = POSUN_PLUGIN;
  const std::string maps = ReadPath("/proc/" + std::to_string(pid_) + "/maps");
  ASSERT_NE(maps, "");
  if (!build_plugin.empty()) {
    EXPECT_EQ(maps.find(build_plugin), std::string::npos) << "the build's plug-in was loaded";
  }
  Type("\x04");
  EXPECT_EQ(ExitStatus(kPatience), 2) << screen_;
  EXPECT_FALSE(Exists("loaded")) << "the plug-in beside the copy was loaded";
}

}  // namespace
}  // namespace posun_test
