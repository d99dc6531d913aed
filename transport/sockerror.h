// The failures of the transport that are not an errno value of the failing system call.
#pragma once

#include <cstdint>

namespace tarvex {

// Non-zero values of TTCPBlockSocket::ErrorCode() beside the errno values, so all negative.
enum SockError : int32_t {
  sockErrNone = 0,
  sockErrTimeout = -1,         // no data (or no progress) within the timeout
  sockErrClosed = -2,          // the peer closed the connection
  sockErrNotConnected = -3,    // the operation needs an open connection
  sockErrResolve = -4,         // the host or local address could not be resolved
  sockErrLineTooLong = -5,     // a line grew beyond MaxLineLength
  sockErrTls = -6,             // TLS set-up or handshake failed
  sockErrTlsPlainData = -7,    // plain-text bytes were waiting when TLS was to start
  sockErrConnect = -8,         // no address of the host accepted the connection
  sockErrResolveTimeout = -9,  // the resolver gave no answer within the timeout
  sockErrCertificate = -10,    // the server's certificate was refused
  sockErrNotTls = -11,         // the server answered the TLS hello in plain text
};

}  // namespace tarvex
