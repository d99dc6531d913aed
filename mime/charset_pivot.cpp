// The second stage of a conversion: the pivot written into the target charset a piece at a
// time, by the converter or, for UTF-8, by the built-in encoder.
#include "mime/charset_pivot.h"

#include "mime/charset_internal.h"  // charsetPrimaryName
#include "mime/utf8.h"

namespace tarvex {

namespace charset_detail {

namespace {

constexpr std::string_view kTargetSuffix = "//IGNORE//TRANSLIT";
// The target nearly every conversion asks for, spelt out so that asking costs no copy.
constexpr std::string_view kUtf8Target = "UTF-8//IGNORE//TRANSLIT";
static_assert(kUtf8Target.ends_with(kTargetSuffix));

std::uint32_t pivotUnitAt(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

bool PivotStream::grow() {
  if (filled_ > 0 || pieceSize_ >= kPivotPieceBytes) return false;
  pieceSize_ = kPivotPieceBytes;
  heap_ = std::make_unique_for_overwrite<char[]>(pieceSize_);
  piece_ = heap_.get();
  return true;
}

void PivotStream::append(const char* data, std::size_t size) {
  while (size > 0) {
    if (roomLeft() == 0) drain();
    const std::size_t n = std::min(size, roomLeft());
    std::memcpy(room(), data, n);
    filled_ += n;
    data += n;
    size -= n;
  }
}

void PivotStream::drain() {
  if (filled_ > 0) convertPiece(piece_, filled_);
  filled_ = 0;
  readForUsed_ = consumed_;
}

void PivotStream::open() {
  if (conversion_) return;
  if (to_ == UTF_8) {
    conversion_.emplace(openConversion(api_, kUtf8Target, kPivotName));
  } else {
    std::string target(charsetPrimaryName(to_));
    target += kTargetSuffix;
    conversion_.emplace(openConversion(api_, target, kPivotName));
  }
}

// Room for `bytes` more after what is written. The first growth guesses the whole result from
// the share of the input read so far, so a large text is moved about once, not at every doubling.
void PivotStream::makeRoom(std::size_t bytes) {
  const std::size_t needed = used_ + bytes;
  if (needed > out_.capacity() && used_ > 0 && readForUsed_ > 0 && readForUsed_ < inputSize_) {
    const double perInputByte = static_cast<double>(used_) / static_cast<double>(readForUsed_);
    const auto guess = static_cast<std::size_t>(perInputByte * static_cast<double>(inputSize_) * 1.0625);
    if (guess > needed) out_.reserve(guess + bytes);
  }
  out_.resize(std::max(out_.size(), needed));
}

void PivotStream::convertPiece(const char* data, std::size_t size) {
  open();
  if (!conversion_->isOpen()) {
    if (to_ == UTF_8) encodePiece(data, size);
    return;
  }
  if (stopped_) return;
  char* in = const_cast<char*>(data);  // the converter never writes through it
  std::size_t inLeft = size;
  std::size_t room = size;  // UTF-8 and most targets need no more than the pivot's four bytes
  while (inLeft > 0) {
    makeRoom(room);
    char* o = out_.data() + used_;
    std::size_t outLeft = out_.size() - used_;
    const std::size_t leftBefore = inLeft;
    const std::size_t r = api_.convert(conversion_->handle(), &in, &inLeft, &o, &outLeft);
    const int error = r == kConvertFailed ? errno : 0;
    used_ = static_cast<std::size_t>(o - out_.data());
    if (error == E2BIG) {
      room = room * 2 + 16;
    } else if (error != 0 && inLeft > 0 && !skippedAndGoesOn(error, leftBefore, inLeft)) {
      stopped_ = true;  // input it cannot go past is dropped, with all that follows
      return;
    }
  }
}

void PivotStream::encodePiece(const char* data, std::size_t size) {
  makeRoom(size / kPivotUnit * kMaxUtf8PerCodePoint);
  char* o = out_.data() + used_;
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i + kPivotUnit <= size; i += kPivotUnit) o = putUtf8(o, pivotUnitAt(p + i));
  used_ = static_cast<std::size_t>(o - out_.data());
}

std::optional<std::string> PivotStream::finish() {
  drain();
  open();
  if (!conversion_->isOpen()) {
    if (to_ != UTF_8) return std::nullopt;
  } else {
    // The flush writes what a stateful converter still holds and returns it to its start.
    std::size_t room = 16;
    for (bool full = true; full;) {
      makeRoom(room);
      char* o = out_.data() + used_;
      std::size_t outLeft = out_.size() - used_;
      const std::size_t r = api_.convert(conversion_->handle(), nullptr, nullptr, &o, &outLeft);
      full = r == kConvertFailed && errno == E2BIG;
      used_ = static_cast<std::size_t>(o - out_.data());
      room *= 2;
    }
  }
  out_.resize(used_);
  return std::move(out_);
}

}  // namespace charset_detail
}  // namespace tarvex
