// An OAuth 2.0 token introspection endpoint (RFC 7662) on loopback, for the private Dovecot's
// oauth2 passdb: it answers "POST <any path>" with the form field token=T. A granted token gets
// {"active":true,"username":U}, any other {"active":false}; a token granted with a status
// other than 200 gets that status and an error object instead. Plain HTTP/1.1 with
// keep-alive, all connections served by one thread, every wait bounded. Only for tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::test {

struct TokenGrant {
  std::string token;
  std::string user;  // the "username" of the answer
  int status = 200;  // other than 200: the request fails with this HTTP status
};

class TokenEndpoint {
 public:
  // Listens on 127.0.0.1 at once (url() valid after construction; error() tells failures).
  explicit TokenEndpoint(std::vector<TokenGrant> grants);
  // Closes every connection and joins the thread.
  ~TokenEndpoint();
  TokenEndpoint(const TokenEndpoint&) = delete;
  TokenEndpoint& operator=(const TokenEndpoint&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // "http://127.0.0.1:PORT/introspect".
  std::string url() const;
  // Every token asked about so far, decoded, in order.
  std::vector<std::string> asked() const;
  // Requests that were not a POST with a token field, or did not parse ("" never appears).
  std::vector<std::string> failures() const;

 private:
  struct Conn;
  void run();
  // Answers every whole request in conn's buffer; false when the connection must close.
  bool serve(Conn& conn);
  std::string answer(const std::string& token) const;

  std::vector<TokenGrant> grants_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::string error_;
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
  std::vector<std::string> failures_;
  std::thread thread_;
};

// x-www-form-urlencoded text decoded ("+" is a space, %XX a byte); nothing is checked beyond
// that, a stray "%" is kept as it is.
std::string formDecode(const std::string& text);

}  // namespace tarvex::test
