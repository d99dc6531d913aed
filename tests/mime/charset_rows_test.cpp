// Every row of the table of readings, read from one table of cases: with the C library's
// converter, with none, and through fake converters put in its place, one that knows no charset
// at all and one that knows only the names the row gives. The last must read as the real one
// does, asking for nothing but those names: the row alone says how its charset is read.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hexbytes.h"
#include "mime/charset.h"
#include "mime/charset_converter.h"
#include "mime/charset_readings.h"

namespace tarvex {
namespace {

using namespace std::string_literals;
using charset_detail::ConverterApi;
using charset_detail::ConverterOverride;
using charset_detail::kOpenFailed;
using charset_detail::readingOf;

// A converter standing in for the real one: it knows the names it is given (the pivot and
// UTF-8 always) and hands those to the C library; with `passSurrogates` its reader of UTF-16BE
// copies every unit into the pivot, a lone surrogate too, as some real readers do. It records
// every source name it was asked for.
class FakeConverter {
 public:
  // Creating a fake makes it the one that answers every call through `api()`. With
  // `passSurrogates` set, "UTF-16BE" must also be in `names`, because `open` checks the names
  // before it looks at the flag.
  FakeConverter(std::set<std::string> names, bool passSurrogates = false)
      : names_(std::move(names)), passSurrogates_(passSurrogates) {
    // The functions in `kApi` are static and get no instance argument, so `open` finds its names
    // through this pointer. The fake created last receives the calls; an older one still in scope
    // must not be used for reading after that.
    current = this;
  }
  // `current` holds the address of one object. A copy would not be registered there, yet its
  // destructor would clear the pointer under the registered one.
  FakeConverter(const FakeConverter&) = delete;
  FakeConverter& operator=(const FakeConverter&) = delete;
  // Clears the pointer without checking whose it is. Two fakes in one block still end well, since
  // locals are destroyed in reverse order and the newer one goes first.
  ~FakeConverter() { current = nullptr; }

  // The same table for every instance; only `current` tells them apart. The fake therefore has to
  // outlive any override that uses this pointer.
  const ConverterApi* api() const { return &kApi; }
  const std::set<std::string>& asked() const { return asked_; }

 private:
  // Cuts off an option suffix, so that "UTF-8//TRANSLIT" is compared as "UTF-8". Without "//",
  // `find` gives `npos` and `substr` returns the whole name.
  static std::string bare(const char* name) {
    const std::string n(name);
    return n.substr(0, n.find("//"));
  }

  static void* open(const char* target, const char* source) {
    FakeConverter& self = *current;
    // Recorded before the check below, so a name that is refused shows up in `asked()` too. That
    // is how a test notices a request for a name the row does not give. Target names are not
    // recorded.
    self.asked_.insert(bare(source));
    // An exact comparison, case included: a name spelled differently from the one in the set is
    // unknown.
    const auto known = [&](const std::string& n) { return n == "UCS-4BE" || n == "UTF-8" || self.names_.count(n) > 0; };
    // Both sides must be known. A refused name does not get as far as `iconv_open`, so a charset
    // the C library can read still fails to open here.
    if (!known(bare(target)) || !known(bare(source))) return kOpenFailed;
    // The address of `kUnitCopier` serves as the handle. Its value does not matter: `convert` and
    // `close` recognise it by address, which no handle from `iconv_open` shares.
    if (self.passSurrogates_ && bare(source) == "UTF-16BE") return &kUnitCopier;
    // The names go on in full, with any "//" suffix, since the suffix changes how iconv converts.
    return iconv_open(target, source);
  }

  // Keeps to iconv's calling convention: the pointers and the counts left are advanced in place,
  // and -1 with `errno` set reports a stop.
  static std::size_t convert(void* handle, char** in, std::size_t* inLeft, char** out, std::size_t* outLeft) {
    if (handle != &kUnitCopier) return iconv(static_cast<iconv_t>(handle), in, inLeft, out, outLeft);
    // In iconv a null input asks for the conversion state to be reset. The copier keeps no state,
    // so there is nothing to do or to write.
    if (in == nullptr || *in == nullptr) return 0;
    // Takes whole 16-bit units only. A single last byte stays unread and is still counted in
    // `*inLeft`.
    while (*inLeft >= 2) {
      // Each unit becomes four bytes of output, so the room is checked before anything is
      // consumed. After E2BIG the pointers stand between two units, and the caller can go on from
      // there with a fresh buffer.
      if (*outLeft < 4) {
        errno = E2BIG;
        return static_cast<std::size_t>(-1);
      }
      // Widens a big-endian unit to a big-endian 32-bit value without looking at it: D8 00 becomes
      // 00 00 D8 00. A valid pair is not joined either, so D8 3D DE 00 comes out as the two values
      // D83D and DE00, not as 1F600.
      const char unit[4] = {0, 0, (*in)[0], (*in)[1]};
      std::memcpy(*out, unit, 4);
      *in += 2;
      *inLeft -= 2;
      *out += 4;
      *outLeft -= 4;
    }
    // iconv returns the number of characters converted irreversibly; for a plain copy that is
    // zero.
    return 0;
  }

  // The copier's handle points to a static variable that iconv did not allocate, so it must not be
  // passed to `iconv_close`.
  static int close(void* handle) { return handle == &kUnitCopier ? 0 : iconv_close(static_cast<iconv_t>(handle)); }

  static inline FakeConverter* current = nullptr;
  static inline char kUnitCopier = 0;
  static constexpr ConverterApi kApi = {open, convert, close, true, false};

  std::set<std::string> names_;
  bool passSurrogates_;
  // Collects over the whole life of the fake, with repeated requests counted once. A test that
  // wants the requests of one row needs a new fake for it.
  std::set<std::string> asked_;
};

// Every name a row gives the converter.
std::set<std::string> rowNames(TMimeChar value) {
  // A set of owned strings, because the fake's constructor takes one and because a name found in
  // more than one of the three lists should count once.
  std::set<std::string> names;
  const auto& r = readingOf(value);
  for (const charset_detail::ConverterNames& list : {r.names(), r.wider(), r.marked()}) {
    for (const std::string_view n : list) {
      // An empty entry is left out; otherwise the fake would count an empty source name as known.
      if (!n.empty()) names.insert(std::string(n));
    }
  }
  return names;
}

// One row with its two expected readings, which often differ. For CP862 the byte E9 is expected as
// CE 98 through the converter but as C3 A9 from the built-in code, the same as in the CP1252 row.
struct RowCase {
  TMimeChar value;
  // Inputs holding zero bytes need the `s` suffix, since a plain literal would end at the first
  // zero. Literals are split where a hex escape is followed by a hex digit: "\xC7\xD1\x8C" "c"
  // written as one would make the c part of the last escape.
  std::string input;
  std::string withConverter;  // UTF-8 read through the C library's converter
  // May differ from the converter's reading in unassigned bytes too: for ISO_8859_6 the final FE
  // becomes U+FFFD (EF BF BD) here, while the converter's text simply ends without it.
  std::string builtIn;        // UTF-8 read by the built-in code alone
};

// One text per row, in the enumeration's order: for the single-byte charsets a letter and four
// bytes that most of them read differently, for the others a few characters of their own. A
// charset the C library does not know reads as the built-in code reads it.
const std::vector<RowCase>& rowCases() {
  // clang-format off
  static const std::vector<RowCase> all = {
      {ISO_8859_1, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {ISO_8859_2, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xC2\x80\xC2\xA4\xC5\xA3", "a\xC3\xA9\xC2\x80\xC2\xA4\xC5\xA3"},
      {ISO_8859_3, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xC2\x80\xC2\xA4\xC5\x9D", "a\xC3\xA9\xC2\x80\xC2\xA4\xC5\x9D"},
      {ISO_8859_4, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xC2\x80\xC2\xA4\xC5\xAB", "a\xC3\xA9\xC2\x80\xC2\xA4\xC5\xAB"},
      {ISO_8859_5, "a\xE9\x80\xA4\xFE", "a\xD1\x89\xC2\x80\xD0\x84\xD1\x9E", "a\xD1\x89\xC2\x80\xD0\x84\xD1\x9E"},
      {ISO_8859_6, "a\xE9\x80\xA4\xFE", "a\xD9\x89\xC2\x80\xC2\xA4", "a\xD9\x89\xC2\x80\xC2\xA4\xEF\xBF\xBD"},
      {ISO_8859_7, "a\xE9\x80\xA4\xFE", "a\xCE\xB9\xC2\x80\xE2\x82\xAC\xCF\x8E", "a\xCE\xB9\xC2\x80\xEF\xBF\xBD\xCF\x8E"},
      {ISO_8859_8, "a\xE9\x80\xA4\xFE", "a\xD7\x99\xC2\x80\xC2\xA4\xE2\x80\x8F", "a\xD7\x99\xC2\x80\xC2\xA4\xE2\x80\x8F"},
      {ISO_8859_9, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC5\x9F", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC5\x9F"},
      {ISO_8859_10, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xC2\x80\xC4\xAA\xC3\xBE", "a\xC3\xA9\xC2\x80\xC4\xAA\xC3\xBE"},
      {ISO_8859_13, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xC2\x80\xC2\xA4\xC5\xBE", "a\xC3\xA9\xC2\x80\xC2\xA4\xC5\xBE"},
      {ISO_8859_14, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xC2\x80\xC4\x8A\xC5\xB7", "a\xC3\xA9\xC2\x80\xC4\x8A\xC5\xB7"},
      {ISO_8859_15, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xC2\x80\xE2\x82\xAC\xC3\xBE", "a\xC3\xA9\xC2\x80\xE2\x82\xAC\xC3\xBE"},
      {CP1250, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC5\xA3", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC5\xA3"},
      {CP1251, "a\xE9\x80\xA4\xFE", "a\xD0\xB9\xD0\x82\xC2\xA4\xD1\x8E", "a\xD0\xB9\xD0\x82\xC2\xA4\xD1\x8E"},
      {CP1252, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {CP1253, "a\xE9\x80\xA4\xFE", "a\xCE\xB9\xE2\x82\xAC\xC2\xA4\xCF\x8E", "a\xCE\xB9\xE2\x82\xAC\xC2\xA4\xCF\x8E"},
      {CP1254, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC5\x9F", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC5\x9F"},
      {CP1255, "a\xE9\x80\xA4\xFE", "a\xD7\x99\xE2\x82\xAC\xE2\x82\xAA\xE2\x80\x8F", "a\xD7\x99\xE2\x82\xAC\xE2\x82\xAA\xE2\x80\x8F"},
      {CP1256, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xE2\x80\x8F", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xE2\x80\x8F"},
      {CP1257, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC5\xBE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC5\xBE"},
      {CP1258, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xE2\x82\xAB", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xE2\x82\xAB"},
      {KOI8_R, "a\xE9\x80\xA4\xFE", "a\xD0\x98\xE2\x94\x80\xE2\x95\x93\xD0\xA7", "a\xD0\x98\xE2\x94\x80\xE2\x95\x93\xD0\xA7"},
      {CP895, "a\xE9\x80\xA4\xFE", "a\xCE\x98\xC4\x8C\xC5\x88\xE2\x96\xA0", "a\xCE\x98\xC4\x8C\xC5\x88\xE2\x96\xA0"},
      {CP852, "a\xE9\x80\xA4\xFE", "a\xC3\x9A\xC3\x87\xC4\x84\xE2\x96\xA0", "a\xC3\x9A\xC3\x87\xC4\x84\xE2\x96\xA0"},
      {UCS_2, "\xFE\xFF\x00" "a\xD8=\xDE\x00"s, "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
      {UCS_4, "\x00\x00\x00" "a\x00\x01\xF6\x00"s, "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
      {UTF_8, "a\xC3\xA9\xF0\x9F\x98\x80\xFF", "a\xC3\xA9\xF0\x9F\x98\x80\xFF", "a\xC3\xA9\xF0\x9F\x98\x80\xFF"},
      {UTF_7, "a+AOk-b+2D3eAA-", "a\xC3\xA9" "b\xF0\x9F\x98\x80", "a\xC3\xA9" "b\xF0\x9F\x98\x80"},
      {UTF_7mod, "a&AOk-b&2D3eAA-", "a\xC3\xA9" "b\xF0\x9F\x98\x80", "a\xC3\xA9" "b\xF0\x9F\x98\x80"},
      {UCS_2LE, "a\x00\xE9\x00=\xD8\x00\xDE"s, "a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80"},
      {UCS_4LE, "a\x00\x00\x00\x00\xF6\x01\x00"s, "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
      {UTF_16, "\x00" "a\x00\xE9\xD8=\xDE\x00"s, "a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80"},
      {UTF_16LE, "a\x00\xE9\x00=\xD8\x00\xDE"s, "a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80"},
      {UTF_32, "\xFF\xFE\x00\x00" "a\x00\x00\x00\x00\xF6\x01\x00"s, "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
      {UTF_32LE, "a\x00\x00\x00\x00\xF6\x01\x00"s, "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
      {C99, "a\\u00e9\\U0001F600", "a\\u00e9\\U0001F600", "a\\u00e9\\U0001F600"},
      {JAVA, "a\\u00e9\\ud83d\\ude00", "a\\u00e9\\ud83d\\ude00", "a\\u00e9\\ud83d\\ude00"},
      {ISO_8859_16, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xC2\x80\xE2\x82\xAC\xC8\x9B", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {KOI8_U, "a\xE9\x80\xA4\xFE", "a\xD0\x98\xE2\x94\x80\xD1\x94\xD0\xA7", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {KOI8_RU, "a\xE9\x80\xA4\xFE", "a\xD0\x98\xE2\x94\x80\xD1\x94\xD0\xA7", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {CP862, "a\xE9\x80\xA4\xFE", "a\xCE\x98\xD7\x90\xC3\xB1\xE2\x96\xA0", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {CP866, "a\xE9\x80\xA4\xFE", "a\xD1\x89\xD0\x90\xD0\xB4\xE2\x96\xA0", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {MAC, "a\xE9\x80\xA4\xFE", "a\xC3\x88\xC3\x84\xC2\xA7\xCB\x9B", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {MACCE, "a\xE9\x80\xA4\xFE", "a\xC5\xA5\xC3\x84\xC2\xA7\xC4\xA2", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {MACICE, "a\xE9\x80\xA4\xFE", "a\xC3\x88\xC3\x84\xC2\xA7\xCB\x9B", "a\xC3\x88\xC3\x84\xC2\xA7\xCB\x9B"},
      {MACCRO, "a\xE9\x80\xA4\xFE", "a\xC3\x88\xC3\x84\xC2\xA7\xC3\xA6", "a\xC3\x88\xC3\x84\xC2\xA7\xC3\xA6"},
      {MACRO, "a\xE9\x80\xA4\xFE", "a\xC3\x88\xC3\x84\xC2\xA7\xCB\x9B", "a\xC3\x88\xC3\x84\xC2\xA7\xCB\x9B"},
      {MACCYR, "a\xE9\x80\xA4\xFE", "a\xD0\xB9\xD0\x90\xC2\xA7\xD1\x8E", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {MACUK, "a\xE9\x80\xA4\xFE", "a\xD0\xB9\xD0\x90\xC2\xA7\xD1\x8E", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {MACGR, "a\xE9\x80\xA4\xFE", "a\xCE\xB9\xC3\x84\xCE\x9B\xCE\xB0", "a\xCE\xB9\xC3\x84\xCE\x9B\xCE\xB0"},
      {MACTU, "a\xE9\x80\xA4\xFE", "a\xC3\x88\xC3\x84\xC2\xA7\xCB\x9B", "a\xC3\x88\xC3\x84\xC2\xA7\xCB\x9B"},
      {MACHEB, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {MACAR, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {MACTH, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {ROMAN8, "a\xE9\x80\xA4\xFE", "a\xC3\x95\xC2\x80\xC3\x8A\xC2\xB1", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {NEXTSTEP, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {ARMASCII, "a\xE9\x80\xA4\xFE", "a\xD5\xBC\xC2\x80)\xD5\x9A", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {GEORGIAN_AC, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xC2\x80\xC2\xA4\xC3\xBE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {GEORGIAN_PS, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xC2\x80\xC2\xA4\xC3\xBE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {KOI8_T, "a\xE9\x80\xA4\xFE", "a\xD0\x98\xD2\x9B\xC2\xA4\xD0\xA7", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {MULELAO, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {CP1133, "a\xE9\x80\xA4\xFE", "a\xC2\x80\xE0\xBA\x87\xC2\xA6", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {TIS620, "a\xC0\x80", "a\xE0\xB8\xA0\xE2\x82\xAC", "a\xC3\x80\xE2\x82\xAC"},
      {CP874, "a\xC0\x80", "a\xE0\xB8\xA0\xE2\x82\xAC", "a\xC3\x80\xE2\x82\xAC"},
      {VISCII, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xE1\xBA\xA0\xE1\xBA\xA5\xE1\xBB\xA3", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {TCVN, "a\xE9\x80\xA4\xFE", "a\xE1\xBB\x99\xC3\x80\xC3\x94\xE1\xBB\xB5", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {ISO_IR_14, "a\\~", "a\xC2\xA5\xE2\x80\xBE", "a\\~"},
      {JIS_X0201, "a\xB1\xB2", "a\xC2\xB1\xC2\xB2", "a\xC2\xB1\xC2\xB2"},
      {JIS_X0208, "F|K\\", "F|K\\", "F|K\\"},
      {JIS_X0212, "0!", "0!", "0!"},
      {GB1988_80, "a$~", "a\xC2\xA5\xE2\x80\xBE", "a$~"},
      {GB2312_80, "\xD6\xD0\xCE\xC4\x81@", "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\x82", "\xC3\x96\xC3\x90\xC3\x8E\xC3\x84\xC2\x81@"},
      {ISO_IR_165, "VP", "VP", "VP"},
      {ISO_IR_149, "\xC7\xD1\x8C" "c", "\xED\x95\x9C\xEB\x98\xA0", "\xC3\x87\xC3\x91\xC5\x92" "c"},
      {EUC_JP, "\xC6\xFC\xA1\xC1\xAD\xA1", "\xE6\x97\xA5\xEF\xBD\x9E\xE2\x91\xA0", "\xC3\x86\xC3\xBC\xC2\xA1\xC3\x81\xC2\xAD\xC2\xA1"},
      {SHIFT_JIS, "\x93\xFA\x81`\x87@", "\xE6\x97\xA5\xEF\xBD\x9E\xE2\x91\xA0", "\xE2\x80\x9C\xC3\xBA\xC2\x81`\xE2\x80\xA1@"},
      {CP932, "\x93\xFA\x81`\x87@", "\xE6\x97\xA5\xEF\xBD\x9E\xE2\x91\xA0", "\xE2\x80\x9C\xC3\xBA\xC2\x81`\xE2\x80\xA1@"},
      {ISO_2022_JP, "\x1B$BF|\x1B(Ba", "\xE6\x97\xA5" "a", "\x1B$BF|\x1B(Ba"},
      {ISO_2022_JP1, "\x1B$BF|\x1B(Ba", "\xE6\x97\xA5" "a", "\x1B$BF|\x1B(Ba"},
      {ISO_2022_JP2, "\x1B$BF|\x1B(Ba\x1B.A\x1BNi", "\xE6\x97\xA5" "a\xC3\xA9", "\x1B$BF|\x1B(Ba\x1B.A\x1BNi"},
      {GB2312, "\xD6\xD0\x81@", "\xE4\xB8\xAD\xE4\xB8\x82", "\xC3\x96\xC3\x90\xC2\x81@"},
      {CP936, "\xD6\xD0\x81@", "\xE4\xB8\xAD\xE4\xB8\x82", "\xC3\x96\xC3\x90\xC2\x81@"},
      {GB18030, "\xD6\xD0\x95" "2\x83" "7", "\xE4\xB8\xAD\xF0\xA0\x80\x8B", "\xC3\x96\xC3\x90\xE2\x80\xA2" "2\xC6\x92" "7"},
      {ISO_2022_CN, "\x1B$)A\x0EVP\x0F" "a", "\xE4\xB8\xAD" "a", "\x1B$)A\x0EVP\x0F" "a"},
      {ISO_2022_CNE, "\x1B$)A\x0EVP\x0F" "a", "\xE4\xB8\xAD" "a", "\x1B$)A\x0EVP\x0F" "a"},
      {HZ, "~{VP~}a", "~{VP~}a", "~{VP~}a"},
      {EUC_TW, "\xC4\xA1", "\xE4\xB8\x80", "\xC3\x84\xC2\xA1"},
      {BIG5, "\xA4\xA4\x88" "b", "\xE4\xB8\xAD\xC3\x8A\xCC\x84", "\xC2\xA4\xC2\xA4\xCB\x86" "b"},
      {CP950, "\xA4\xA4\xF9\xF9", "\xE4\xB8\xAD\xE2\x95\x90", "\xC2\xA4\xC2\xA4\xC3\xB9\xC3\xB9"},
      {BIG5_HKSCS, "\xA4\xA4\x88" "b", "\xE4\xB8\xAD\xC3\x8A\xCC\x84", "\xC2\xA4\xC2\xA4\xCB\x86" "b"},
      {EUC_KR, "\xC7\xD1\x8C" "c", "\xED\x95\x9C\xEB\x98\xA0", "\xC3\x87\xC3\x91\xC5\x92" "c"},
      {CP949, "\xC7\xD1\x8C" "c\xA2\xE8", "\xED\x95\x9C\xEB\x98\xA0", "\xC3\x87\xC3\x91\xC5\x92" "c\xC2\xA2\xC3\xA8"},
      {CP1361, "\xD0" "ea", "\xED\x95\x9C" "a", "\xC3\x90" "ea"},
      {ISO_2022_KR, "\x1B$)C\x0EGQ\x0F" "a", "\xED\x95\x9C" "a", "\x1B$)C\x0EGQ\x0F" "a"},
      {CP737, "a\xE9\x80\xA4\xFE", "a\xCF\x8E\xCE\x91\xCE\xBD\xE2\x96\xA0", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {CP775, "a\xE9\x80\xA4\xFE", "a\xC4\xB7\xC4\x86\xC5\xBC\xE2\x96\xA0", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {CP853, "a\xE9\x80\xA4\xFE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {CP855, "a\xE9\x80\xA4\xFE", "a\xD0\xB6\xD1\x92\xD1\x86\xE2\x96\xA0", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {CP857, "a\xE9\x80\xA4\xFE", "a\xC3\x9A\xC3\x87\xC3\xB1\xE2\x96\xA0", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {CP858, "a\xE9\x80\xA4\xFE", "a\xC3\x9A\xC3\x87\xC3\xB1\xE2\x96\xA0", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {CP860, "a\xE9\x80\xA4\xFE", "a\xCE\x98\xC3\x87\xC3\xB1\xE2\x96\xA0", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {CP861, "a\xE9\x80\xA4\xFE", "a\xCE\x98\xC3\x87\xC3\x81\xE2\x96\xA0", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {CP863, "a\xE9\x80\xA4\xFE", "a\xCE\x98\xC3\x87\xC2\xA8\xE2\x96\xA0", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {CP864, "a\xE9\x80\xA4\xFE", "a\xEF\xBB\xAF\xC2\xB0\xC2\xA4\xE2\x96\xA0", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {CP865, "a\xE9\x80\xA4\xFE", "a\xCE\x98\xC3\x87\xC3\xB1\xE2\x96\xA0", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {CP869, "a\xE9\x80\xA4\xFE", "a\xCE\xBF\xCE\x91\xE2\x96\xA0", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {CP1125, "a\xE9\x80\xA4\xFE", "a\xD1\x89\xD0\x90\xD0\xB4\xE2\x96\xA0", "a\xC3\xA9\xE2\x82\xAC\xC2\xA4\xC3\xBE"},
      {CP437, "a\xE9\x80\xA4\xFE", "a\xCE\x98\xC3\x87\xC3\xB1\xE2\x96\xA0", "a\xCE\x98\xC3\x87\xC3\xB1\xE2\x96\xA0"},
      {CP850, "a\xE9\x80\xA4\xFE", "a\xC3\x9A\xC3\x87\xC3\xB1\xE2\x96\xA0", "a\xC3\x9A\xC3\x87\xC3\xB1\xE2\x96\xA0"},
  };
  // clang-format on
  return all;
}

// The override is in force only while `use` exists, that is, until the returned text has been
// built. A null `api` stands for having no converter at all.
std::string readWith(const ConverterApi* api, const std::string& text, TMimeChar from) {
  const ConverterOverride use(api);
  return TranscodeText(text, from, UTF_8);
}

TEST(CharsetRows, EveryRowReadsAsItsCaseSaysWithAndWithoutAConverter) {
  const auto& cases = rowCases();
  // The loop runs over the cases, so a charset added to the enumeration without a case would
  // otherwise go untested and unnoticed.
  ASSERT_EQ(cases.size(), kMimeCharCount);
  for (std::size_t v = 0; v < cases.size(); ++v) {
    const RowCase& c = cases[v];
    // Together with the size check this proves that each value from 0 to `kMimeCharCount` - 1 has
    // exactly one case. It stops the test at once, as one missing row would shift all those after
    // it.
    ASSERT_EQ(c.value, v) << "cases out of order at " << v;
    const std::string name = CharsetToName(c.value);
    // Compared as hex so that a failure shows the bytes; many of these texts would not print
    // legibly.
    EXPECT_EQ(hex(TranscodeText(c.input, c.value, UTF_8)), hex(c.withConverter)) << name;

    // No override is left over from this call, so the first check of the next row again uses the C
    // library's converter.
    EXPECT_EQ(hex(readWith(nullptr, c.input, c.value)), hex(c.builtIn)) << name << " without a converter";

    // Still opens UCS-4BE and UTF-8, which every fake knows. A converter that is present but
    // refuses the charset has to lead to the same text as no converter.
    const FakeConverter none({});
    EXPECT_EQ(hex(readWith(none.api(), c.input, c.value)), hex(c.builtIn))
        << name << " with a converter that knows none";

    // Takes over `current` from `none`, which is still in scope but no longer used. Being new for
    // each row, it starts with an empty `asked()`.
    const FakeConverter rowOnly(rowNames(c.value));
    EXPECT_EQ(hex(readWith(rowOnly.api(), c.input, c.value)), hex(c.withConverter))
        << name << " with a converter that knows only the row's names";
    // A matching text alone would not show a request that was refused and then made up for by
    // another name. UCS-4BE is allowed as a source because text in the pivot is read again on its
    // way to the target; UTF-8 is allowed only if the row lists it.
    for (const std::string& asked : rowOnly.asked()) {
      EXPECT_TRUE(asked == "UCS-4BE" || rowNames(c.value).count(asked) > 0) << name << " asked for " << asked;
    }
  }
}

TEST(CharsetRows, JisCharactersReadAsMailReadersShowThem) {
  // The wave dash, double vertical line, minus, cent, pound and not signs, among a kanji, ASCII
  // and a character only the Microsoft reading has, under every label of the two charsets in the
  // browsers' table; and many times over, so that the characters fall everywhere in the text.
  const std::string expected =
      "a\xE6\x97\xA5\xEF\xBD\x9E\xE2\x88\xA5\xEF\xBC\x8D\xEF\xBF\xA0\xEF\xBF\xA1\xEF\xBF\xA2\xE2\x91\xA0";
  // `labels` holds names separated by exactly one blank; a second blank would produce an empty
  // label in the loop below.
  struct Case {
    std::string labels;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"csshiftjis ms_kanji shift-jis shift_jis sjis x-sjis ms932 windows-31j",
       "a\x93\xFA\x81\x60\x81\x61\x81\x7C\x81\x91\x81\x92\x81\xCA\x87\x40"},
      {"cseucpkdfmtjapanese euc-jp x-euc-jp", "a\xC6\xFC\xA1\xC1\xA1\xC2\xA1\xDD\xA1\xF1\xA1\xF2\xA2\xCC\xAD\xA1"},
  };
  for (const Case& c : cases) {
    std::string longInput;
    std::string longExpected;
    // The run of x grows from 0 to 299 and starts over, so the 17 bytes of input land at ever
    // different offsets and a two-byte character may be cut at any buffer edge. One cycle of 300
    // adds 44850 + 300 * 17 = 49950 bytes, so 100 KiB takes two cycles and part of a third.
    for (std::size_t n = 0; longInput.size() < 100 * 1024; ++n) {
      const std::string ascii(n % 300, 'x');
      longInput += ascii + c.input;
      longExpected += ascii + expected;
    }
    std::size_t start = 0;
    while (start < c.labels.size()) {
      // After the last label `find` gives `npos`, which `min` turns into the length of the string.
      // `start` then becomes one more than that length, and the loop ends.
      const std::size_t end = std::min(c.labels.find(' ', start), c.labels.size());
      const std::string label = c.labels.substr(start, end - start);
      start = end + 1;
      const TMimeChar value = CharsetFromName(label);
      EXPECT_EQ(hex(TranscodeText(c.input, value, UTF_8)), hex(expected)) << label;
      const FakeConverter rowOnly(rowNames(value));
      // Shows that the row's own names are enough to get these characters, without a name known
      // only to the C library.
      EXPECT_EQ(hex(readWith(rowOnly.api(), c.input, value)), hex(expected)) << label << " with the fake";
      // `EXPECT_TRUE` on a comparison, not `EXPECT_EQ`, keeps a failure from printing both long
      // texts. The override ended inside `readWith`, so this goes through the real converter
      // although `rowOnly` still exists.
      EXPECT_TRUE(TranscodeText(longInput, value, UTF_8) == longExpected) << label << " in a long text";
    }
  }
}

TEST(CharsetRows, LoneSurrogatesAreReplacementCharactersOnEveryPath) {
  // The C library's UTF-7 and UCS-4LE readers let a lone surrogate (and UCS-4LE a value beyond
  // U+10FFFF) through and the fake's UTF-16 reader lets every one through: each is U+FFFD, as
  // the built-in code makes it. Its UTF-16
  // reader rejects one, which is then skipped as bad input is in every charset it reads.
  struct Case {
    TMimeChar from;
    std::string input;
    std::string withConverter;
  };
  // Split before the b, which is a hex digit and would otherwise be taken into the escape \xBD.
  const std::string replaced =
      "a\xEF\xBF\xBD"
      "b";
  // "3gA" is base64 for the bits of DE00. The UCS_4LE inputs hold D800, then 110000, the first
  // value past the Unicode range, then 7F000000. In the UTF_16 input D800 is followed by an
  // ordinary b instead of a low surrogate, and the UTF_16LE one holds DC00 with no high surrogate
  // before it.
  const std::vector<Case> cases = {
      {UTF_7, "a+3gA-b", replaced},  // a low surrogate alone
      {UTF_7mod, "a&3gA-b", replaced},
      {UCS_4LE, "a\0\0\0\0\xD8\0\0b\0\0\0"s, replaced},
      {UCS_4LE, "a\0\0\0\0\0\x11\0b\0\0\0"s, replaced},
      {UCS_4LE,
       "a\0\0\0\0\0\0\x7F"
       "b\0\0\0"s,
       replaced},
      {UTF_16, "\0a\xD8\x00\0b"s, "ab"},
      {UTF_16LE,
       "a\0\x00\xDC"
       "b\0"s,
       "ab"},
  };
  for (const Case& c : cases) {
    const std::string name = CharsetToName(c.from);
    EXPECT_EQ(hex(TranscodeText(c.input, c.from, UTF_8)), hex(c.withConverter)) << name;
    // Expects `replaced` for every case, also for the two UTF-16 ones, where the converter's
    // reading is just "ab".
    EXPECT_EQ(hex(readWith(nullptr, c.input, c.from)), hex(replaced)) << name << " built in";
  }
  const FakeConverter passing({"UTF-16BE"}, true);
  // The copier hands over the values 61, D800, 62 and DC01 unchanged, so the replacement has to be
  // made after the converter has returned them. The second surrogate ends the text, which covers
  // one with nothing after it.
  EXPECT_EQ(hex(readWith(passing.api(), "\0a\xD8\x00\0b\xDC\x01"s, UTF_16)), hex(replaced + "\xEF\xBF\xBD"));
}

// Through the converter as built in: a text labelled little-endian that opens with a
// byte-order mark loses the mark, and one that opens with the other order's mark is read in
// that order.
TEST(CharsetRows, LittleEndianLabelsDropTheirMark) {
  struct Case {
    TMimeChar from;
    std::string input;
  };
  // The 32-bit mark FF FE 00 00 begins with the 16-bit one, so the label's unit size has to decide
  // how much is dropped; taking off two bytes would leave two zeros in front of the A. The third
  // case, FE FF 00 41, is big-endian under a little-endian label.
  const std::vector<Case> cases = {
      {UCS_2LE,
       "\xFF\xFE"
       "A\0"s},
      {UTF_16LE,
       "\xFF\xFE"
       "A\0"s},
      {UTF_16LE,
       "\xFE\xFF\0"
       "A"s},
      {UCS_4LE,
       "\xFF\xFE\0\0"
       "A\0\0\0"s},
      {UTF_32LE,
       "\xFF\xFE\0\0"
       "A\0\0\0"s},
  };
  for (const Case& c : cases) {
    // The result must be the single byte 41; a mark that was kept would show up as EF BB BF in
    // front of it.
    EXPECT_EQ(hex(TranscodeText(c.input, c.from, UTF_8)), hex("A")) << CharsetToName(c.from) << " " << hex(c.input);
    EXPECT_EQ(hex(readWith(nullptr, c.input, c.from)), hex("A")) << CharsetToName(c.from) << " built in";
  }
}

// A GB18030 lead byte followed by an ASCII byte that cannot end its character: the lead is bad
// input, the ASCII byte (a line end, a blank, the "<" of a tag) stays.
TEST(CharsetRows, AnAsciiByteAfterABadGb18030LeadStays) {
  // 81 and FE are the lowest and highest lead bytes of GB18030, and 9F lies between them.
  for (const char lead : {'\x81', '\x9F', '\xFE'}) {
    // The first three cannot be a second byte at all. The digit 0 can be the second of a four-byte
    // character, but the b after it cannot be the third, so here the error shows only one byte
    // later, and the digit must still be kept.
    for (const std::string tail : {"\n", " ", "<",
                                   "\x30"
                                   "bc"}) {
      const std::string out = TranscodeText("a" + std::string(1, lead) + tail + "b", GB18030, UTF_8);
      // Only the start and the end are checked, which leaves open what, if anything, stands for
      // the bad lead. For the tail "0bc" the text must end in "0" + "bcb", for "<" in "<b"; a
      // reader that swallowed the byte after the lead would fail.
      EXPECT_TRUE(out.starts_with("a") && out.ends_with(tail.substr(0, 1) + (tail.size() > 1 ? "bcb" : "b")))
          << hex(std::string(1, lead) + tail) << " gave " << hex(out);
    }
  }
}

}  // namespace
}  // namespace tarvex
