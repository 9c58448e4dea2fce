// A Windows program that holds a file open, as an editor, a viewer or an
// antivirus does: holder FILE [ACCESS [SHARING [MS]]]. ACCESS and SHARING
// are letters of r (read), w (write) and d (delete), "-" for none; the
// default is w and rwd. It prints "ready" once it holds the file, and lets
// it go when its standard input ends, or after MS milliseconds.
#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

DWORD Flags(const char* letters, DWORD read, DWORD write, DWORD del) {
  DWORD flags = 0;
  if (std::strchr(letters, 'r') != nullptr) flags |= read;
  if (std::strchr(letters, 'w') != nullptr) flags |= write;
  if (std::strchr(letters, 'd') != nullptr) flags |= del;
  return flags;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) return 2;
  const DWORD access = Flags(argc > 2 ? argv[2] : "w", GENERIC_READ, GENERIC_WRITE, DELETE);
  const DWORD sharing =
      Flags(argc > 3 ? argv[3] : "rwd", FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE);
  const HANDLE file =
      CreateFileA(argv[1], access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD done = 0;
  if (WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "ready\n", 6, &done, nullptr) == 0) return 1;
  if (argc > 4) {
    Sleep(static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10)));
  } else {
    char byte = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &done, nullptr) != 0 && done > 0) {
    }
  }
  return CloseHandle(file) != 0 ? 0 : 1;
}
