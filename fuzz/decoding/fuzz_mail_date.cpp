// ParseMailDate and its helpers on any bytes: results stay in their documented ranges.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mime/maildate.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const tarvex::TDateTime d = tarvex::ParseMailDate(in);
  check(std::isfinite(d));
  // No text is no date (0); a text may still name the one instant that is 0 (30 Dec 1899,
  // midnight local time), so a non-empty text may give 0 too.
  check(size != 0 || d == 0);
  const tarvex::DateTimeParts p = tarvex::splitDateTime(d);
  check(p.year >= 1 && p.year <= 9999 && p.month >= 1 && p.month <= 12 && p.day >= 1 && p.day <= 31);
  check(p.hour < 24 && p.minute < 60 && p.second < 60 && p.millisecond < 1000);
  const double t = tarvex::ParseTimeOfDay(in);
  check(t == -1 || (t >= 0 && t < 1));
  const int m = tarvex::MonthFromName(in);
  check(m >= 0 && m <= 12);
  int minutes = 0;
  tarvex::ParseTimeZone(in, minutes);
  return 0;
}
