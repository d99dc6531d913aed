// Received bytes cut into lines. No I/O: the owner reads into space() and reports the bytes
// with added(); next() hands out each complete line without its terminator.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tarvex {

class LineBuffer {
 public:
  // Bytes offered to each read; space() always holds exactly this many.
  static constexpr std::size_t kReadBlock = 16 * 1024;

  enum class Cut {
    line,      // line holds the next line
    needMore,  // no complete line yet: read more and call again
    tooLong,   // the line exceeds maxLength; every buffered byte has been dropped
  };

  // With anyEnd, CR LF, LF CR, lone LF and lone CR all end a line; otherwise only LF does
  // and a CR right before it is removed. maxLength bounds a line without its terminator
  // (0: no bound). line is "" unless a line came; its storage is reused.
  Cut next(std::string& line, bool anyEnd, std::size_t maxLength);
  // next() that appends the line to the end of text instead, leaving text as it was unless
  // a line came: a reader can gather many lines in one buffer.
  Cut appendNext(std::string& text, bool anyEnd, std::size_t maxLength);

  // Room for the next read at the end of the buffer; valid until the next call here.
  std::span<char> space();
  // The first n bytes of space() were filled.
  void added(std::size_t n) { size_ += n; }
  // space() and added() for bytes already at hand.
  void append(std::string_view bytes);

  // Drops the unread bytes and any half-seen terminator.
  void clear();
  // Bytes received but not yet handed out as lines.
  std::size_t buffered() const { return size_ - pos_; }
  // After a line ended in CR (or LF) as the last buffered byte, the LF (or CR) that may
  // still come as the rest of that terminator; 0 when none is awaited.
  char awaitedTerminator() const { return skipNext_; }
  // Takes the awaited terminator byte when it is the next buffered one, and awaits no more.
  void settleTerminator();

 private:
  std::size_t findLineEnd(bool anyEnd);
  void dropUnread();

  // Received bytes in data_[0, size_), of which [pos_, size_) are not yet handed out; scan_
  // marks how far a line end was sought. Not a std::string: growing one would zero every
  // read block.
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  std::size_t scan_ = 0;
  // Where line ends CR and LF both count, the next LF is sought once and remembered: lfAt_
  // is its position when lfFound_, else the point up to which none was found. So a run of
  // lines ended by lone CRs costs no repeated search for a far LF.
  std::size_t lfAt_ = 0;
  bool lfFound_ = false;
  char skipNext_ = 0;
};

}  // namespace tarvex
