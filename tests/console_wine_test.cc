// The dialogue at the console that Wine gives a Windows program whose
// streams are a terminal.
#include <unistd.h>

#include <string>

#include "fixture.h"
#include "terminal.h"

namespace posun_test {
namespace {

class WineConsole : public TerminalTest {};

// Typed at the console, a name finds its file whatever its characters: the
// console's byte reads give only its code page's (437 here, which has ý but
// not ž), and NULs for all beyond ASCII under code page 65001.
TEST_F(WineConsole, ANameBeyondTheCodePageFindsItsFile) {
  const struct {
    const char* what;
    std::string name;
  } cases[] = {
      {"Latin", "\xc5\xbelt\xc3\xbd.txt"},                // žltý.txt
      {"beyond 16 bits", "smiech \xf0\x9f\x98\x80.txt"},  // smiech 😀.txt
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(c.name, "abc");
    Start("C.UTF-8");
    ASSERT_TRUE(WaitFor("suboru :")) << screen_;
    // Keys typed before Wine's console has the terminal in its own mode are
    // lost.
    for (int i = 0; i < 1000 && ModeAsFound(); ++i) usleep(10000);
    Type(c.name + "\r1\rz\r\r");
    EXPECT_EQ(ExitStatus(kPatience), 0) << screen_;
    EXPECT_EQ(ReadFile(c.name), "bcd");
    CloseTerminal();
  }
}

}  // namespace
}  // namespace posun_test
