// --format summary and json against a scripted server holding the fixture messages: every
// JSON line parses as strict JSON, and its fields are what the view shows of that message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/fakeserver.h"
#include "support/process.h"
#include "support/tlsenv.h"

namespace tarvex::test {
namespace {

// Runs tarvex against a scripted POP3 server and compares its outputs with each other. A session
// queues the whole script before it starts the server, runs tarvex in a fixed time zone and
// returns the output. JSON lines go through StrictJson into one map each and the view's text
// through parseView into ViewShown, and the tests then compare the two field by field. One index
// ties everything together: message i has POP3 number i + 1 and UID "uid-" followed by i + 1, so
// the order of messages, listing and output lines must stay the same.
constexpr int32_t kServerWaitMs = 10000;
const std::vector<std::string> kCaps = {"TOP", "USER", "UIDL"};
// Half an hour off a whole hour, east of UTC, so that the offset in the dates shows.
constexpr const char* kZone = "XST-5:30";
// POSIX TZ strings count hours west of UTC as positive, so the -5:30 in kZone gives +05:30 here.
// The two constants must change together.
constexpr const char* kOffset = "+05:30";

// ---- a strict reader for the objects tarvex writes -----------------------------------------

struct Null {
  // With no members, any two Nulls are equal. The variant needs this operator so that whole
  // JsonObjects can be compared with ==.
  bool operator==(const Null&) const = default;
};
using JsonValue = std::variant<Null, std::string, long long, std::vector<std::string>>;
using JsonObject = std::map<std::string, JsonValue>;

// Flat objects whose members are strings, integers, null or arrays of strings; anything
// that is not strict RFC 8259 JSON (and valid UTF-8 in its strings) is refused with a reason.
class StrictJson {
 public:
  // Only a view is kept, so the text must outlive the reader. The position is never reset, so a
  // reader serves for one call of object().
  explicit StrictJson(std::string_view text) : s_(text) {}

  // On failure the result is empty and why holds the reason; on success why is left as it was.
  std::optional<JsonObject> object(std::string& why) {
    JsonObject out;
    if (!take('{')) return fail(why, "no {");
    skipBlanks();
    // The check for an empty object comes before the loop, and every comma leads back to a key. So
    // {} passes, but {"a":1,} fails with "bad key".
    if (!peek('}')) {
      do {
        std::string key;
        if (!string(key)) return fail(why, "bad key");
        if (!take(':')) return fail(why, "no :");
        JsonValue v;
        if (!value(v)) return fail(why, "bad value of " + key);
        // emplace does not overwrite, so its false result reveals a key that has already been
        // seen.
        if (!out.emplace(key, std::move(v)).second) return fail(why, "repeated " + key);
      } while (take(','));
    }
    if (!take('}')) return fail(why, "no }");
    // Nothing is skipped after the closing brace, so even a trailing blank counts as text and is
    // refused.
    if (i_ != s_.size()) return fail(why, "text after the object");
    return out;
  }

 private:
  static std::optional<JsonObject> fail(std::string& why, const std::string& what) {
    why = what;
    return std::nullopt;
  }
  void skipBlanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Blanks are skipped even when the character does not match. That is harmless between tokens,
  // but inside a string it would lose text, so string() reads its bytes directly once past the
  // opening quote.
  bool peek(char c) {
    skipBlanks();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  bool value(JsonValue& v) {
    skipBlanks();
    // Nothing checks what follows the word here: for "nullx" the value is accepted, and object()
    // then fails because x is neither a comma nor a brace.
    if (s_.substr(i_, 4) == "null") {
      i_ += 4;
      v = Null{};
      return true;
    }
    if (peek('"')) {
      std::string text;
      if (!string(text)) return false;
      v = text;
      return true;
    }
    if (take('[')) {
      std::vector<std::string> list;
      if (!peek(']')) {
        do {
          std::string text;
          if (!string(text)) return false;
          list.push_back(text);
        } while (take(','));
      }
      v = list;
      return take(']');
    }
    const std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return false;
    // JSON forbids leading zeros: 0 and -0 pass, 01 does not. A fraction such as 1.5 is read as 1,
    // and the point left over makes the caller refuse the object.
    if (s_[i_] == '0' && i_ + 1 < s_.size() && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') return false;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    v = std::stoll(std::string(s_.substr(start, i_ - start)));
    return true;
  }
  // Expects a code point up to 0x10FFFF that is no surrogate; string() has ruled those out before
  // the call.
  static void putUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // The lead byte carries the upper bits and each following byte six more. For U+00E9, 0xE9 >>
      // 6 is 3 and gives C3, and the low six bits, 0x29, give A9.
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Reads exactly four hex digits in either case. After a failure the position may lie past the
  // bad digit, which does not matter because the whole parse is given up.
  bool hex4(uint32_t& cp) {
    if (i_ + 4 > s_.size()) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') {
        cp |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        cp |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        cp |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }
  // Appends the decoded text to out, so callers pass an empty string. Reaching the end of the
  // input without a closing quote is a failure.
  bool string(std::string& out) {
    if (!take('"')) return false;
    while (i_ < s_.size()) {
      const auto b = static_cast<unsigned char>(s_[i_]);
      if (b == '"') {
        ++i_;
        return true;
      }
      // Control bytes must be escaped in JSON. A raw tab or line end that tarvex let through from
      // a header would be caught here.
      if (b < 0x20) return false;
      if (b == '\\') {
        if (++i_ >= s_.size()) return false;
        const char e = s_[i_++];
        const std::string_view simple = "\"\\/bfnrt";
        const std::string_view meant = "\"\\/\b\f\n\r\t";
        // The two tables run in parallel: the letter's position in simple picks the character in
        // meant, so n, at index 6 of the first, yields LF... at the same index of the second.
        if (const std::size_t at = simple.find(e); at != std::string_view::npos) {
          out += meant[at];
          continue;
        }
        uint32_t cp = 0;
        if (e != 'u' || !hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = 0;
          if (s_.substr(i_, 2) != "\\u") return false;
          i_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          // A low half with no high half before it stands for no character.
          return false;
        }
        putUtf8(out, cp);
        continue;
      }
      // The lead byte tells the length. 80 to BF are continuation bytes, C0 and C1 could only
      // start overlong forms, and F5 upwards would exceed U+10FFFF, so these get length 0 and are
      // refused.
      const std::size_t len = b < 0x80                 ? 1
                              : b >= 0xC2 && b <= 0xDF ? 2
                              : b >= 0xE0 && b <= 0xEF ? 3
                              : b >= 0xF0 && b <= 0xF4 ? 4
                                                       : 0;
      if (len == 0 || i_ + len > s_.size()) return false;
      // The shift leaves just the payload bits of the lead byte: mask 1F for two bytes, 0F for
      // three, 07 for four.
      uint32_t cp = len == 1 ? b : b & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) {
        const auto t = static_cast<unsigned char>(s_[i_ + k]);
        if ((t & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (t & 0x3F);
      }
      // Indexed by length, the smallest code point that needs that many bytes. E0 80 80 decodes to
      // 0, below 0x800, and is refused as overlong.
      constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kSmallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      out.append(s_.substr(i_, len));
      i_ += len;
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// ---- what the view shows ---------------------------------------------------------------

struct ViewShown {
  std::string from;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::string subject;
  std::string date;  // d-m-yy[ hh:mm:ss]
  std::string text;  // the body lines joined by LF
};

// A final LF does not produce an extra empty line, so the number of lines can be compared with the
// number of messages.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The header block of the view: "To: a," "b" continue the list while a line ends with ",".
ViewShown parseView(const std::string& out) {
  ViewShown v;
  const std::vector<std::string> lines = linesOf(out);
  std::size_t i = 0;
  // Works on the outer index i and leaves it on the last line it used, so the header loop's own
  // ++i moves on to the next header. "To: a," followed by "b" gives the entries a and b.
  auto list = [&](std::vector<std::string>& entries, std::string first) {
    for (;;) {
      const bool more = !first.empty() && first.back() == ',';
      if (more) first.pop_back();
      entries.push_back(first);
      if (!more || ++i >= lines.size()) break;
      first = lines[i];
    }
    // A header shown with nothing after its name leaves one empty entry, while the JSON has an
    // empty array; clearing makes them equal.
    if (entries.size() == 1 && entries[0].empty()) entries.clear();
  };
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    const std::string& l = lines[i];
    if (l.starts_with("From: ")) v.from = l.substr(6);
    if (l.starts_with("To: ")) list(v.to, l.substr(4));
    if (l.starts_with("CC: ")) list(v.cc, l.substr(4));
    if (l.starts_with("Subject: ")) v.subject = l.substr(9);
    if (l.starts_with("Date: ")) v.date = l.substr(6);
  }
  // Line i is the blank one that ends the headers, so the text starts at i + 1. LF goes between
  // lines only, not after the last.
  for (std::size_t k = i + 1; k < lines.size(); ++k) {
    if (k > i + 1) v.text += '\n';
    v.text += lines[k];
  }
  return v;
}

// "2015-02-02T15:30:00+05:30" as the view writes it: "2-2-15 15:30:00" (no time at midnight).
std::string viewDate(const std::string& iso) {
  const int year = std::stoi(iso.substr(0, 4));
  const int month = std::stoi(iso.substr(5, 2));
  const int day = std::stoi(iso.substr(8, 2));
  std::string out = std::to_string(day) + "-" + std::to_string(month) + "-";
  const int yy = year % 100;
  // Only the year is padded: 2005 becomes 05, while day and month stay as short as they are.
  out += (yy < 10 ? "0" : "") + std::to_string(yy);
  const std::string time = iso.substr(11, 8);
  if (time != "00:00:00") out += " " + time;
  return out;
}

// ---- the server --------------------------------------------------------------------------

std::vector<std::string> fixtures() { return readFilesInOrder(std::string(TARVEX_TEST_DATA) + "/mail"); }

std::string uidOf(std::size_t i) { return "uid-" + std::to_string(i + 1); }

class FormatTest : public ::testing::Test {
 protected:
  static const TlsTestEnv& tls() { return TlsTestEnv::shared(); }

  // A fatal failure here keeps the test body from running without a usable TLS setup.
  void SetUp() override { ASSERT_TRUE(tls().ok()) << tls().error(); }

  // One session over messages: the login, the listing, TOP for each index in tops, QUIT.
  ProcessResult session(const std::vector<std::string>& messages, const std::vector<std::size_t>& tops,
                        std::vector<std::string> args) {
    FakePop3Server server(tls().serverOptions(true, kServerWaitMs));
    EXPECT_TRUE(server.listenError().empty()) << server.listenError();
    std::vector<std::string> listing;
    for (std::size_t i = 0; i < messages.size(); ++i) listing.push_back(std::to_string(i + 1) + " " + uidOf(i));
    server.login({.caps = kCaps, .listing = listing});
    // The replies are queued in the order of tops, which is the order in which the run is expected
    // to ask.
    for (const std::size_t i : tops)
      server.reply("TOP " + std::to_string(i + 1) + " 125", multiLineReply(linesOf(messages[i])));
    server.reply("QUIT", "+OK\r\n");
    server.start();
    args.insert(args.begin(), {"-l", "127.0.0.1,u,p," + std::to_string(server.port())});
    ProcessOptions env = tls().tarvexOptions();
    // Any TZ already in the options goes first, so that kZone is the only one left.
    std::erase_if(env.setEnv, [](const auto& e) { return e.first == "TZ"; });
    env.setEnv.emplace_back("TZ", kZone);
    ProcessResult r = runTarvex(args, env);
    // These checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(server.waitDone(kServerWaitMs));
    EXPECT_TRUE(server.failures().empty()) << ::testing::PrintToString(server.failures());
    return r;
  }

  ProcessResult findAll(const std::vector<std::string>& messages, const std::string& format) {
    std::vector<std::size_t> all(messages.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return session(messages, all, {"--format", format, "--range", "all"});
  }

  static std::vector<JsonObject> objects(const std::string& out) {
    std::vector<JsonObject> result;
    for (const std::string& line : linesOf(out)) {
      std::string why;
      std::optional<JsonObject> o = StrictJson(line).object(why);
      EXPECT_TRUE(o) << why << ": " << line;
      // A line that does not parse still adds an empty object, so the later objects keep the index
      // of their message.
      result.push_back(o.value_or(JsonObject{}));
    }
    return result;
  }
};

// A missing key and a value of another type, null included, both give the marker text, so a
// comparison fails readably instead of throwing. The reference points into o, which must outlive
// it.
const std::string& str(const JsonObject& o, const std::string& key) {
  static const std::string kMissing = "(missing)";
  const auto it = o.find(key);
  if (it == o.end() || !std::holds_alternative<std::string>(it->second)) return kMissing;
  return std::get<std::string>(it->second);
}
std::vector<std::string> list(const JsonObject& o, const std::string& key) {
  const auto it = o.find(key);
  if (it == o.end() || !std::holds_alternative<std::vector<std::string>>(it->second)) return {"(missing)"};
  return std::get<std::vector<std::string>>(it->second);
}
// True only for a member that is present and null; an absent key gives false.
bool isNull(const JsonObject& o, const std::string& key) {
  const auto it = o.find(key);
  return it != o.end() && std::holds_alternative<Null>(it->second);
}

TEST_F(FormatTest, FixturesShowWhatTheViewShows) {
  const std::vector<std::string> messages = fixtures();
  // Guards against an empty or short fixture folder, with which the loop below would prove little.
  ASSERT_GE(messages.size(), 10u);
  const ProcessResult json = findAll(messages, "json");
  ASSERT_EQ(json.exitStatus, 0) << json.err;
  const std::vector<JsonObject> found = objects(json.out);
  ASSERT_EQ(found.size(), messages.size()) << json.out;
  // The value is in capitals here and in small letters in the next test; both must be accepted.
  const ProcessResult summary = findAll(messages, "SUMMARY");
  ASSERT_EQ(summary.exitStatus, 0) << summary.err;
  const std::vector<std::string> summaryLines = linesOf(summary.out);
  ASSERT_EQ(summaryLines.size(), messages.size()) << summary.out;

  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1));
    const JsonObject& o = found[i];
    // Variants are equal only if they hold the same type, so a number written as the string "1"
    // would fail.
    EXPECT_EQ(o.at("format"), JsonValue(1LL));
    EXPECT_EQ(str(o, "uid"), uidOf(i));
    EXPECT_EQ(o.at("number"), JsonValue(static_cast<long long>(i + 1)));
    // The eight are format, uid, number, date, from, to, cc and subject; a new member in the
    // output must be added here.
    EXPECT_EQ(o.size(), 8u);

    const ProcessResult shown = session(messages, {i}, {"-v", uidOf(i)});
    ASSERT_EQ(shown.exitStatus, 0) << shown.err;
    const ProcessResult viewJson = session(messages, {i}, {"--format=json", "-v", uidOf(i)});
    ASSERT_EQ(viewJson.exitStatus, 0) << viewJson.err;
    const std::vector<JsonObject> viewed = objects(viewJson.out);
    ASSERT_EQ(viewed.size(), 1u) << viewJson.out;
    // The view's object is the find's with the text added.
    JsonObject withoutText = viewed[0];
    withoutText.erase("text");
    EXPECT_EQ(withoutText, o);

    const std::string& date = str(o, "date");
    const bool dated = !isNull(o, "date");
    if (dated) {
      // Ten characters of date, the T, eight of time and six of offset make 25, so the offset
      // starts at 19.
      EXPECT_EQ(date.size(), 25u) << date;
      EXPECT_EQ(date.substr(19), kOffset) << date;
    }
    // The summary: UID, the date to the minute, From and Subject (none of them holds a control).
    const std::string shortDate = dated ? date.substr(0, 10) + " " + date.substr(11, 5) : "";
    EXPECT_EQ(summaryLines[i], uidOf(i) + "\t" + shortDate + "\t" + str(o, "from") + "\t" + str(o, "subject"));

    if (shown.out.empty()) {
      // No text part: the view shows nothing, the object says so.
      EXPECT_TRUE(isNull(viewed[0], "text"));
      continue;
    }
    const ViewShown v = parseView(shown.out);
    EXPECT_EQ(str(o, "from"), v.from);
    EXPECT_EQ(list(o, "to"), v.to);
    EXPECT_EQ(list(o, "cc"), v.cc);
    EXPECT_EQ(str(o, "subject"), v.subject);
    // For a message without a usable date the view prints this fixed text where the JSON has null.
    EXPECT_EQ(dated ? viewDate(date) : "30-12-99", v.date);
    EXPECT_EQ(str(viewed[0], "text"), v.text);
  }
}

TEST_F(FormatTest, ControlsAndUndeclaredBytesInHeaders) {
  // The first subject holds a raw tab and an encoded LF and CR; the second message has bytes that
  // are not valid UTF-8 and no charset to explain them.
  const std::vector<std::string> messages = {
      "From: a@example.com\nSubject: one\ttwo =?utf-8?q?three=0Afour=0Dfive?=\nDate: 2 Feb 2015 10:00:00 "
      "+0000\n\nbody\n",
      "From: Andr\xE9 <andre@example.com>\nSubject: caf\xE9 cr\xE8me \xFF\xC3\nTo: x@example.com\n\nno charset\n",
  };
  const ProcessResult summary = findAll(messages, "summary");
  ASSERT_EQ(summary.exitStatus, 0) << summary.err;
  const ProcessResult json = findAll(messages, "json");
  ASSERT_EQ(json.exitStatus, 0) << json.err;
  const std::vector<std::string> lines = linesOf(summary.out);
  ASSERT_EQ(lines.size(), 2u) << summary.out;
  // Tabs separate the fields and LF ends the record, so each control in the subject has become a
  // space. 10:00 UTC is 15:30 in the test zone.
  EXPECT_EQ(lines[0], "uid-1\t2015-02-02 15:30\ta@example.com\tone two three four five");
  const std::vector<JsonObject> o = objects(json.out);
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(str(o[0], "subject"), "one\ttwo three\nfour\rfive");
  EXPECT_EQ(str(o[0], "date"), "2015-02-02T15:30:00+05:30");
  // Bytes no charset declares come out as valid UTF-8 (the strict reader checked each string);
  // the summary leaves them as the view shows them.
  const std::string r = "\xEF\xBF\xBD";
  // One replacement character, U+FFFD, stands for each undeclared byte, so the final FF C3 gives
  // two.
  EXPECT_EQ(str(o[1], "subject"), "caf" + r + " cr" + r + "me " + r + r);
  EXPECT_EQ(str(o[1], "from"), "Andr" + r + " <andre@example.com>");
  EXPECT_EQ(list(o[1], "to"), std::vector<std::string>{"x@example.com"});
  EXPECT_TRUE(isNull(o[1], "date"));
  // The two tabs in a row enclose the empty date field: a missing date keeps its column.
  EXPECT_EQ(lines[1], "uid-2\t\tAndr\xE9 <andre@example.com>\tcaf\xE9 cr\xE8me \xFF\xC3");
}

TEST_F(FormatTest, BadValueAndTheDefault) {
  const std::vector<std::string> all = fixtures();
  const std::vector<std::string> messages(all.begin(), all.begin() + 2);
  // No server is scripted for this run; the bad value alone must end it, with this message as the
  // whole of standard error.
  const ProcessResult bad = runTarvex({"-l", "h,u,p", "--format", "xml"});
  EXPECT_EQ(bad.exitStatus, 31);
  EXPECT_EQ(bad.err, "\nIncorrect --format: xml\n\n");
  // uid is today's output, byte for byte.
  const ProcessResult plain = session(messages, {0, 1}, {"-r", "all"});
  const ProcessResult uid = session(messages, {0, 1}, {"--format", "uid", "-r", "all"});
  EXPECT_EQ(plain.out, "uid-1\nuid-2\n");
  EXPECT_EQ(uid.exitStatus, plain.exitStatus);
  EXPECT_EQ(uid.out, plain.out);
}

}  // namespace
}  // namespace tarvex::test
