#include "app/output.h"

namespace tarvex {

namespace {

// The run's one transient line. Every writer goes through writeText, so none can forget
// to erase it, the exit messages of quit included.
TransientLine* transientLine = nullptr;

}  // namespace

void setTransientLine(TransientLine* line) { transientLine = line; }

void eraseTransientLine() {
  if (transientLine != nullptr) transientLine->erase();
}

void writeText(std::FILE* stream, std::string_view text) {
  eraseTransientLine();
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace tarvex
