#include "app/output.h"

namespace tarvex {

void writeText(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

}  // namespace tarvex
