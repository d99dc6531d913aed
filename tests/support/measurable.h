// Whether a test can judge peak memory here: not under a sanitizer (shadow memory,
// quarantine) nor an emulator. Header only, as TARVEX_EMULATOR is set per test program.
#pragma once

#include <cstring>

namespace tarvex::test {

inline bool peakMemoryMeasurable() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return std::strlen(TARVEX_EMULATOR) == 0;
#endif
}

}  // namespace tarvex::test
