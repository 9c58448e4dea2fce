// A stand-in for the line editor plug-in that only leaves a mark: the file
// named by POSUN_TEST_MARKER, created when it is loaded.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "dialogue/editor_abi.h"

namespace {

[[gnu::constructor]] void MarkLoaded() {
  const char* marker = std::getenv("POSUN_TEST_MARKER");
  if (marker == nullptr) return;
  const int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

}  // namespace

extern "C" int PosunEditorOpen() { return -1; }

extern "C" const char* PosunEditorRead(const char* /*prompt*/, int /*paths*/, int* length) {
  *length = -1;
  return nullptr;
}
