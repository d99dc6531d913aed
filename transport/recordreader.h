// The TLS layer's reads through a read-ahead buffer that hands out one record at a time.
// Internal to the transport.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

namespace tarvex {

class RecordReader {
 public:
  // Bytes into dst from the record under way, never past its end; fill(dst, room) reads
  // raw bytes (0 on failure, which is returned). One fill takes in every record that has
  // arrived, so the library, reading ahead, finds each record at the front of its own
  // buffer and never shifts the rest of a read there, once for every record.
  template <class Fill>
  std::size_t read(char* dst, std::size_t len, Fill&& fill) {
    if (recordLeft_ == 0) {
      if (!fillAhead(kRecordHeader, fill)) return 0;
      const auto* header = reinterpret_cast<const unsigned char*>(ahead_.get() + pos_);
      if (header[0] < kFirstRecordType || header[0] > kLastRecordType) notTls_ = true;
      recordLeft_ = kRecordHeader + (std::size_t{header[3]} << 8 | header[4]);
    } else if (!fillAhead(1, fill)) {
      return 0;
    }
    const std::size_t n = std::min({len, recordLeft_, end_ - pos_});
    std::memcpy(dst, ahead_.get() + pos_, n);
    pos_ += n;
    recordLeft_ -= n;
    return n;
  }

  // A record header named no TLS record type: the peer speaks something else (a POP3
  // greeting on a TLS port).
  bool notTls() const { return notTls_; }
  // Empty, for a new connection.
  void clear() {
    pos_ = end_ = recordLeft_ = 0;
    notTls_ = false;
  }

 private:
  // Room for several records of the largest size.
  static constexpr std::size_t kReadAhead = 64 * 1024;
  // A TLS record header: type, version, and the length of the rest, high byte first.
  static constexpr std::size_t kRecordHeader = 5;
  // Record content types: change_cipher_spec (20) to heartbeat (24).
  static constexpr unsigned char kFirstRecordType = 20;
  static constexpr unsigned char kLastRecordType = 24;

  // Reads until at least want bytes are ahead (want <= kRecordHeader); false on failure.
  template <class Fill>
  bool fillAhead(std::size_t want, Fill& fill) {
    // Not a std::string: growing one would zero every byte first.
    if (!ahead_) ahead_ = std::make_unique_for_overwrite<char[]>(kReadAhead);
    while (end_ - pos_ < want) {
      // What is left is less than a header, so moving it is cheap.
      if (pos_ > 0) {
        std::memmove(ahead_.get(), ahead_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      const std::size_t n = fill(ahead_.get() + end_, kReadAhead - end_);
      if (n == 0) return false;
      end_ += n;
    }
    return true;
  }

  // Bytes read ahead: pos_ to end_ are not yet handed out, and recordLeft_ bytes of the
  // record under way are still to come.
  std::unique_ptr<char[]> ahead_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::size_t recordLeft_ = 0;
  bool notTls_ = false;
};

}  // namespace tarvex
