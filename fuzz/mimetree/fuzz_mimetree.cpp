// A fetched message of any bytes: ParseMessage, then DecodeBody of every part of the tree.
// One message object serves every input, as in the find action, so ClearMessage is exercised.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "mime/mimemess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tarvex::TMimeMess mess;
  mess.ClearMessage();
  // Lines as the POP3 client delivers them: split at LF, CR bytes left in place.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    mess.Lines().emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  mess.ParseMessage();

  std::vector<tarvex::TMimePart*> pending{&mess.MessagePart()};
  while (!pending.empty()) {
    tarvex::TMimePart* part = pending.back();
    pending.pop_back();
    part->DecodeBody();
    for (std::int32_t i = 0; i < part->SubPartCount(); ++i) pending.push_back(part->SubPart(i));
  }
  return 0;
}
