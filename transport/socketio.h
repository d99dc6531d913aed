// The connection's descriptor and its bounded raw I/O, shared by the socket and its TLS layer:
// the waits, the send queue, the TLS records read ahead, and the late byte of a line end
// across STLS. Internal to the transport.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "strtools/uniquefd.h"
#include "transport/deadline.h"
#include "transport/recordreader.h"
#include "transport/sendqueue.h"

namespace tarvex {

// Waits up to timeoutMs for events on fd, retrying after signals with the time left.
// Returns 1 when ready, 0 on timeout, -1 with errno on failure.
int pollFor(int fd, short events, int32_t timeoutMs);

struct SocketIo {
  // The connection; not valid while none is open.
  UniqueFd fd;
  // Bound for each wait of the TLS layer's reads and writes.
  int32_t tlsWaitMs = 60000;
  // While set, no wait on the connection goes past it however the peer spaces its bytes:
  // the socket's set-up bound, or a handshake's own. The TLS library makes many reads
  // inside one call, so a bound for each wait alone would not hold there.
  std::optional<Deadline> until;

  // timeoutMs, or what is left before until when that is less: 0 once it has passed.
  int32_t waitWithin(int32_t timeoutMs) const { return until ? std::min(timeoutMs, until->leftMs()) : timeoutMs; }
  // Set by every failing call (an errno value or a SockError), so the caller can tell a
  // timeout from a close.
  int32_t error = 0;

  // Reads and writes on the non-blocking socket, each wait bounded. Return the bytes
  // moved (> 0), or 0 with error set. A read waiting for data also writes queued bytes
  // whenever the socket can take them; a write goes out after the queued bytes.
  std::size_t rawRead(char* dst, std::size_t len, int32_t timeoutMs);
  std::size_t rawWrite(const char* src, std::size_t len, int32_t timeoutMs);
  // rawRead for the TLS layer, one record at a time (RecordReader).
  std::size_t readRecord(char* dst, std::size_t len, int32_t timeoutMs) {
    return records_.read(dst, len, [&](char* to, std::size_t room) { return rawRead(to, room, timeoutMs); });
  }
  // The peer answered the TLS layer with something that is not TLS.
  bool notTls() const { return records_.notTls(); }
  // Hands bytes over without waiting: what the kernel takes now goes at once, in one call,
  // the rest waits in the queue. False with error set when the connection has failed.
  bool queueWrite(const char* src, std::size_t len);
  // Waits, each wait bounded, until the queue is empty; false with error set.
  bool flushQueue(int32_t timeoutMs);
  bool queued() const { return queue_.queued(); }
  // Waits until the socket is ready for events; false with error set on timeout or failure.
  bool waitReady(short events, int32_t timeoutMs);
  // Bytes the kernel holds for us right now, without waiting (-1 on error).
  ssize_t peekWaiting(char* dst, std::size_t len);
  // Drops byte (0: none) should it be the next to arrive: at once when the kernel already
  // holds it, else from the start of the next read. Forgets any byte named before.
  void dropNextIf(char byte);
  // Closes the descriptor if open, drops what is queued and forgets the bound.
  void close();

 private:
  // Waits for input, writing queued bytes whenever the socket can take them meanwhile.
  bool waitReadable(int32_t timeoutMs);

  RecordReader records_;
  SendQueue queue_;
  // The byte dropNextIf named, when it was not there yet.
  char dropFirst_ = 0;
};

}  // namespace tarvex
