// The connection's descriptor and its bounded raw I/O, shared by the socket and its TLS layer.
// Internal to the transport.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace tarvex {

// Waits up to timeoutMs for events on fd, retrying after signals with the time left.
// Returns 1 when ready, 0 on timeout, -1 with errno on failure.
int pollFor(int fd, short events, int32_t timeoutMs);

// Owns one file descriptor, closed when the owner goes or takes another.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor if one is held.
  void reset();

 private:
  int fd_ = -1;
};

struct SocketIo {
  // The connection; not valid while none is open.
  UniqueFd fd;
  // Bound for each wait of the TLS layer's reads and writes.
  int32_t tlsWaitMs = 60000;
  // Set by every failing call (an errno value or a SockError), so the caller can tell a
  // timeout from a close.
  int32_t error = 0;
  // A record header read for the TLS layer named no TLS record type: the peer speaks
  // something else (a POP3 greeting on a TLS port).
  bool notTls = false;

  // Reads and writes on the non-blocking socket, each wait bounded. Return the bytes
  // moved (> 0), or 0 with error set. A read waiting for data also writes queued bytes
  // whenever the socket can take them; a write goes out after the queued bytes.
  std::size_t rawRead(char* dst, std::size_t len, int32_t timeoutMs);
  std::size_t rawWrite(const char* src, std::size_t len, int32_t timeoutMs);
  // rawRead for the TLS layer, through a buffer of kReadAhead bytes: one read takes in every
  // record that has arrived, and each call hands out bytes of one record only, never past its
  // end. So the library, reading ahead, finds each record at the front of its own buffer and
  // never shifts the rest of a read there, once for every record.
  std::size_t readRecord(char* dst, std::size_t len, int32_t timeoutMs);
  // Hands bytes over without waiting: what the kernel takes now goes at once, in one call,
  // the rest waits in the queue. False with error set when the connection has failed.
  bool queueWrite(const char* src, std::size_t len);
  // Waits, each wait bounded, until the queue is empty; false with error set.
  bool flushQueue(int32_t timeoutMs);
  bool queued() const { return queuePos_ < queue_.size(); }
  // Waits until the socket is ready for events; false with error set on timeout or failure.
  bool waitReady(short events, int32_t timeoutMs);
  // Bytes the kernel holds for us right now, without waiting (-1 on error).
  ssize_t peekWaiting(char* dst, std::size_t len);
  // Drops byte (0: none) should it be the next to arrive: at once when the kernel already
  // holds it, else from the start of the next read. Forgets any byte named before.
  void dropNextIf(char byte);
  // Closes the descriptor if open and drops what is queued.
  void close();

 private:
  // Writes bytes as far as the kernel takes them now, sent counting them; false with error
  // set on failure.
  bool sendNow(const char* src, std::size_t len, std::size_t& sent);
  // sendNow for the queue.
  bool writeSome();
  // Waits for input, writing queued bytes whenever the socket can take them meanwhile.
  bool waitReadable(int32_t timeoutMs);

  // Room for several records of the largest size.
  static constexpr std::size_t kReadAhead = 64 * 1024;
  // A TLS record header: type, version, and the length of the rest, high byte first.
  static constexpr std::size_t kRecordHeader = 5;
  // Record content types: change_cipher_spec (20) to heartbeat (24).
  static constexpr unsigned char kFirstRecordType = 20;
  static constexpr unsigned char kLastRecordType = 24;
  // Reads until at least want bytes are ahead (want <= kRecordHeader); false with error set.
  bool fillAhead(std::size_t want, int32_t timeoutMs);

  // Bytes read ahead: aheadPos_ to aheadEnd_ are not yet handed out, and recordLeft_ bytes
  // of the record under way are still to come.
  std::unique_ptr<char[]> ahead_;
  std::size_t aheadPos_ = 0;
  std::size_t aheadEnd_ = 0;
  std::size_t recordLeft_ = 0;

  // Bytes handed over that the kernel has not taken yet, from queuePos_ on. No bound of its
  // own: its writers bound it. SendText waits until it is empty; queueText's one caller, the
  // pipelined TOP window, has at most kMaxWindow (8192) commands of under 32 bytes in flight,
  // under 256 KB, plus under 100 bytes of TLS record framing per write (and per 16 KB).
  std::string queue_;
  std::size_t queuePos_ = 0;
  // The byte dropNextIf named, when it was not there yet.
  char dropFirst_ = 0;
  // A write to the queue's connection failed: every later write fails the same way.
  int32_t writeError_ = 0;
};

}  // namespace tarvex
