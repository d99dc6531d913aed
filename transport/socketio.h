// The connection's descriptor and its bounded raw I/O, shared by the socket and its TLS layer.
// Internal to the transport.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tarvex {

// Waits up to timeoutMs for events on fd, retrying after signals with the time left.
// Returns 1 when ready, 0 on timeout, -1 with errno on failure.
int pollFor(int fd, short events, int32_t timeoutMs);

struct SocketIo {
  int fd = -1;
  // Bound for each wait of the TLS layer's reads and writes.
  int32_t tlsWaitMs = 60000;
  // Set by every failing call (an errno value or a TSockError), so the caller can tell a
  // timeout from a close.
  int32_t error = 0;
  // The late second byte of the last plain line's CR LF (or LF CR), dropped when it starts
  // the first read after TLS began. A TLS record never starts with CR or LF.
  char dropFirst = 0;

  // Reads and writes on the non-blocking socket, each wait bounded. Return the bytes
  // moved (> 0), or 0 with error set.
  std::size_t rawRead(char* dst, std::size_t len, int32_t timeoutMs);
  std::size_t rawWrite(const char* src, std::size_t len, int32_t timeoutMs);
  // Waits until the socket is ready for events; false with error set on timeout or failure.
  bool waitReady(short events, int32_t timeoutMs);
  // Bytes the kernel holds for us right now, without waiting (-1 on error).
  ssize_t peekWaiting(char* dst, std::size_t len);
  // Closes the descriptor if open.
  void close();
};

}  // namespace tarvex
