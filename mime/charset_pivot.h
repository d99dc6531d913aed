// The pivot between the two stages of a conversion, and the second stage: the pivot written into
// the target charset, by the converter or, for UTF-8, by the built-in encoder.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "mime/charset.h"
#include "mime/charset_converter.h"

namespace tarvex::charset_detail {

// The pivot passes from the first stage to the second in pieces of at most this size, so a
// text costs its input and its output, not a whole pivot of four bytes a character besides.
inline constexpr std::size_t kPivotPieceBytes = 16 * 1024 * kPivotUnit;
inline constexpr std::size_t kInlinePivotPiece = 256 * kPivotUnit;  // short texts need no heap for it

// The second stage: takes the pivot a piece at a time and converts each piece straight onto the
// end of the result. The converter for it is opened when the first piece arrives (or at the
// end), so a first stage that cannot run opens nothing more. Without an external converter
// for the target the result is the built-in UTF-8, or nothing for other targets.
class PivotStream {
 public:
  PivotStream(const ConverterApi& api, TMimeChar to, std::size_t inputSize)
      : api_(api),
        to_(to),
        inputSize_(inputSize),
        pieceSize_(std::clamp(inputSize * kPivotUnit, kInlinePivotPiece, kPivotPieceBytes) / kPivotUnit * kPivotUnit) {
    if (pieceSize_ > kInlinePivotPiece) {
      heap_ = std::make_unique_for_overwrite<char[]>(pieceSize_);
      piece_ = heap_.get();
    }
  }
  PivotStream(const PivotStream&) = delete;
  PivotStream& operator=(const PivotStream&) = delete;

  // Room for the first stage to write into directly.
  char* room() { return piece_ + filled_; }
  std::size_t roomLeft() const { return pieceSize_ - filled_; }
  bool empty() const { return filled_ == 0; }
  // A larger piece, for a converter that cannot write one character into an empty one.
  bool grow();
  void wrote(std::size_t bytes) { filled_ += bytes; }
  // How much of the input the first stage has read, for guessing the size of the result.
  void setConsumed(std::size_t consumed) { consumed_ = consumed; }

  void append(const char* data, std::size_t size);
  // One code point, for the built-in first stage.
  void put(std::uint32_t cp) {
    if (roomLeft() < kPivotUnit) drain();
    char* p = room();
    p[0] = static_cast<char>(cp >> 24);
    p[1] = static_cast<char>((cp >> 16) & 0xFF);
    p[2] = static_cast<char>((cp >> 8) & 0xFF);
    p[3] = static_cast<char>(cp & 0xFF);
    filled_ += kPivotUnit;
  }

  // Converts the pivot held so far.
  void drain();

  // The result after the last piece and the converter's flush; nothing when no converter
  // writes the target.
  std::optional<std::string> finish();

 private:
  void open();
  void convertPiece(const char* data, std::size_t size);
  void encodePiece(const char* data, std::size_t size);
  void makeRoom(std::size_t bytes);

  const ConverterApi& api_;
  TMimeChar to_;
  std::size_t inputSize_;
  std::size_t consumed_ = 0;
  std::size_t readForUsed_ = 0;  // the input behind the output written so far
  std::optional<Conversion> conversion_;
  bool stopped_ = false;  // the converter could not go past some input: the rest is dropped
  std::string out_;
  std::size_t used_ = 0;
  std::size_t filled_ = 0;
  std::size_t pieceSize_;
  std::array<char, kInlinePivotPiece> inline_;  // written before it is read
  std::unique_ptr<char[]> heap_;
  char* piece_ = inline_.data();
};

}  // namespace tarvex::charset_detail
