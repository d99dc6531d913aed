// For fuzzing the front end in one process: this quit replaces the program's at link time
// and unwinds back to the fuzz target instead of ending the process.
#pragma once

#include <cstdint>

namespace tarvex::fuzz {

// What the replacement quit throws.
struct QuitCalled {
  int32_t code;
};

}  // namespace tarvex::fuzz
