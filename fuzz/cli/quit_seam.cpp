#include "fuzz/cli/quit_seam.h"

#include <string>

#include "app/quit.h"

namespace tarvex {

// Same signature as the program's; the linker takes this one, so app/quit.cpp is not linked.
void quit(int32_t code, const std::string&) { throw fuzz::QuitCalled{code}; }

}  // namespace tarvex
