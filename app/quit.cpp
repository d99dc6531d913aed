#include "app/quit.h"

#include <cstdio>
#include <cstdlib>

namespace tarvex {
void quit(int32_t code, const std::string&) {
  std::fflush(stdout);
  std::exit(code);
}
void showHelp() {}
void showVersion() {}
}  // namespace tarvex
