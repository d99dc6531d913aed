// The line buffer alone: every table row whole, split in two at every byte, and byte by byte,
// so each terminator and each bound meets every read boundary.
#include "transport/linebuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/longlines.h"

namespace tarvex {
namespace {

struct Row {
  std::string bytes;
  bool anyEnd;
  std::size_t maxLength;
  std::vector<std::string> lines;
  bool tooLong;          // the bytes end in a line over maxLength
  std::size_t left = 0;  // bytes still buffered after the last line
};

struct Outcome {
  std::vector<std::string> lines;
  bool tooLong = false;
  std::size_t left = 0;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << ::testing::PrintToString(o.lines) << (o.tooLong ? " then too long" : "") << ", " << o.left << " left";
}

// Feeds pieces one after the other, taking every line each one completes; stops at a line
// over the bound.
Outcome cut(const std::vector<std::string>& pieces, bool anyEnd, std::size_t maxLength) {
  LineBuffer buf;
  Outcome out;
  std::string line = "stale";
  for (const std::string& piece : pieces) {
    buf.append(piece);
    for (;;) {
      const LineBuffer::Cut c = buf.next(line, anyEnd, maxLength);
      if (c == LineBuffer::Cut::line) {
        out.lines.push_back(line);
        continue;
      }
      EXPECT_EQ(line, "");
      if (c == LineBuffer::Cut::tooLong) {
        out.tooLong = true;
        EXPECT_EQ(buf.buffered(), 0u) << "a line over the bound drops what was buffered";
        return out;
      }
      break;
    }
  }
  out.left = buf.buffered();
  return out;
}

TEST(LineBuffer, EveryRowSplitAtEveryByte) {
  const std::vector<Row> rows = {
      {"a\r\nb\n\rc\nd\re\r\n", true, 0, {"a", "b", "c", "d", "e"}, false},
      {"\r\n\r\n\n\r", true, 0, {"", "", ""}, false},
      {"x\n\ny\r\rz\r\n", true, 0, {"x", "", "y", "", "z"}, false},
      {"one\r\ntwo", true, 0, {"one"}, false, 3},  // an unterminated tail is no line
      {std::string("n\0ul\r\n", 6), true, 0, {std::string("n\0ul", 4)}, false},
      {"a\rb\rc\r\rd\ne\n\rf\r", true, 0, {"a", "b", "c", "", "d", "e", "f"}, false},  // lone CRs, a far LF
      {"\r\r\n\n", true, 0, {"", "", ""}, false},
      {"a\r\nb\rc\n\n", false, 0, {"a", "b\rc", ""}, false},
      {"\r\n\r\r\n\n\r", false, 0, {"", "\r", ""}, false, 1},
      // Bounds count the line without its terminator, whatever the terminator.
      {"0123456789\r\n01234567890\r\n", true, 10, {"0123456789"}, true},
      {"abc\r\nabcd", true, 3, {"abc"}, true},
      {"abc\n\rabc\rab", true, 3, {"abc", "abc"}, false, 2},
      {"abc\r\nabc\n", false, 3, {"abc", "abc"}, false},
      {"abc\r\rabc\n", false, 3, {}, true},
      {"\r\n" + std::string(20000, 'x') + "\r\n", true, 0, {"", std::string(20000, 'x')}, false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const Outcome want{r.lines, r.tooLong, r.left};
    EXPECT_EQ(cut({r.bytes}, r.anyEnd, r.maxLength), want) << "row " << i << " whole";
    std::vector<std::string> bytes;
    for (char c : r.bytes) bytes.emplace_back(1, c);
    EXPECT_EQ(cut(bytes, r.anyEnd, r.maxLength), want) << "row " << i << " byte by byte";
    // The long row's split points are many; each boundary kind already shows up near its ends.
    for (std::size_t k = 1; k < r.bytes.size(); ++k) {
      if (r.bytes.size() > 100 && k > 10 && k + 10 < r.bytes.size()) continue;
      EXPECT_EQ(cut({r.bytes.substr(0, k), r.bytes.substr(k)}, r.anyEnd, r.maxLength), want)
          << "row " << i << " split at " << k;
    }
  }
}

TEST(LineBuffer, LongLinesOverManyBlocksKeepEveryByte) {
  // Lengths around the read block and the buffer's sizes, one far beyond, then short again,
  // each terminator in turn, fed in pieces of a size prime to the block.
  const std::vector<std::size_t> lengths = {0, 1, 16383, 16384, 16385, 32768, 32769, 70, 200000, 3, 16384};
  const auto [bytes, lines] = test::longLines(lengths);
  for (std::size_t piece : {std::size_t{4093}, std::size_t{LineBuffer::kReadBlock}, bytes.size()}) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < bytes.size(); at += piece) pieces.push_back(bytes.substr(at, piece));
    const Outcome got = cut(pieces, true, 0);
    EXPECT_TRUE(got == (Outcome{lines, false, 0})) << "pieces of " << piece << ": " << got.lines.size() << " lines";
  }
}

TEST(LineBuffer, AwaitedTerminatorAndClear) {
  LineBuffer buf;
  std::string line;
  buf.append("+OK\r");
  ASSERT_EQ(buf.next(line, true, 0), LineBuffer::Cut::line);
  EXPECT_EQ(line, "+OK");
  EXPECT_EQ(buf.awaitedTerminator(), '\n');
  EXPECT_EQ(buf.buffered(), 0u);
  // The late LF is taken as the rest of the terminator, any other byte stays.
  buf.append("\nx");
  buf.settleTerminator();
  EXPECT_EQ(buf.awaitedTerminator(), 0);
  EXPECT_EQ(buf.buffered(), 1u);
  buf.clear();
  EXPECT_EQ(buf.buffered(), 0u);

  buf.append("a\n");
  ASSERT_EQ(buf.next(line, true, 0), LineBuffer::Cut::line);
  EXPECT_EQ(buf.awaitedTerminator(), '\r');
  buf.append("y\r\n");
  buf.settleTerminator();
  ASSERT_EQ(buf.next(line, true, 0), LineBuffer::Cut::line);
  EXPECT_EQ(line, "y");

  // clear() forgets a half-seen terminator: the next LF ends an empty line.
  buf.append("b\r");
  ASSERT_EQ(buf.next(line, true, 0), LineBuffer::Cut::line);
  buf.clear();
  EXPECT_EQ(buf.awaitedTerminator(), 0);
  buf.append("\n");
  ASSERT_EQ(buf.next(line, true, 0), LineBuffer::Cut::line);
  EXPECT_EQ(line, "");
}

}  // namespace
TEST(LineBuffer, AppendNextGathersLinesInOneString) {
  // Each line lands behind what the string held; nothing is added unless a whole line came.
  LineBuffer buf;
  std::string text = "kept|";
  buf.append("ab\r\ncd\nlong-");
  ASSERT_EQ(buf.appendNext(text, false, 0), LineBuffer::Cut::line);
  ASSERT_EQ(buf.appendNext(text, false, 0), LineBuffer::Cut::line);
  EXPECT_EQ(text, "kept|abcd");
  EXPECT_EQ(buf.appendNext(text, false, 0), LineBuffer::Cut::needMore);
  EXPECT_EQ(text, "kept|abcd");
  buf.append("line\r\n");
  ASSERT_EQ(buf.appendNext(text, false, 0), LineBuffer::Cut::line);
  EXPECT_EQ(text, "kept|abcdlong-line");
  buf.append("123456\n");
  EXPECT_EQ(buf.appendNext(text, false, 5), LineBuffer::Cut::tooLong);
  EXPECT_EQ(text, "kept|abcdlong-line");
}

}  // namespace tarvex
