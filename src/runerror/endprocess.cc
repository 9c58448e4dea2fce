#include <cstdlib>

#include "runerror/runerror.h"

namespace posun {

// Nothing is left to clean up: output is written out, and the files are
// closed by the system.
void EndProcess(int status) { std::_Exit(status); }

}  // namespace posun
