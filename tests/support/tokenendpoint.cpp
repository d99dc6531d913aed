#include "support/tokenendpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>

#include "strtools/ascii.h"
#include "support/fakeserver.h"

namespace tarvex::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 16;
constexpr int kPollMs = 100;
// A connection silent this long is closed; the server's client reopens one when it needs it.
constexpr auto kIdle = std::chrono::seconds(30);
constexpr int kSendTimeoutMs = 5000;
constexpr std::size_t kReadChunk = 16 * 1024;
// Headers and a form with a token of some tens of kilobytes, percent-encoded.
constexpr std::size_t kMaxRequestBytes = 512 * 1024;
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of a header line "Name: value" in the header block, or "" when absent.
std::string_view headerValue(std::string_view head, std::string_view name) {
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    const std::size_t start = at + 2;
    const std::size_t end = std::min(head.find("\r\n", start), head.size());
    const std::string_view line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalsNoCase(trim(line.substr(0, colon)), name)) {
      return trim(line.substr(colon + 1));
    }
    at = end < head.size() ? end : std::string_view::npos;
  }
  return {};
}

// The decoded value of field name in a urlencoded form; false when it is not there.
bool formField(std::string_view form, std::string_view name, std::string& value) {
  while (!form.empty()) {
    const std::size_t amp = std::min(form.find('&'), form.size());
    const std::string_view pair = form.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && formDecode(std::string(pair.substr(0, eq))) == name) {
      value = formDecode(std::string(pair.substr(eq + 1)));
      return true;
    }
    form.remove_prefix(std::min(amp + 1, form.size()));
  }
  return false;
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string httpResponse(int status, const std::string& body) {
  const char* reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : status == 401 ? "Unauthorized" : "Error";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string formDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && asciiHexValue(text[i + 1]) >= 0 &&
               asciiHexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(asciiHexValue(text[i + 1]) * 16 + asciiHexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct TokenEndpoint::Conn {
  int fd = -1;
  std::string in;
  Clock::time_point last = Clock::now();
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

TokenEndpoint::TokenEndpoint(std::vector<TokenGrant> grants) : grants_(std::move(grants)) {
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  listenFd_ = listenOnLoopback(port_, kBacklog);
  if (listenFd_ < 0) {
    error_ = std::string("listen: ") + std::strerror(errno);
    return;
  }
  thread_ = std::thread([this] { run(); });
}

TokenEndpoint::~TokenEndpoint() {
  if (stopPipe_[1] >= 0) {
    const char c = 0;
    [[maybe_unused]] const ssize_t n = ::write(stopPipe_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string TokenEndpoint::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/introspect"; }

std::vector<std::string> TokenEndpoint::asked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return asked_;
}

std::vector<std::string> TokenEndpoint::failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

std::string TokenEndpoint::answer(const std::string& token) const {
  for (const TokenGrant& g : grants_) {
    if (g.token != token) continue;
    if (g.status != 200) return httpResponse(g.status, "{\"error\":\"invalid_token\"}");
    return httpResponse(200, "{\"active\":true,\"username\":" + jsonString(g.user) + "}");
  }
  return httpResponse(200, "{\"active\":false}");
}

bool TokenEndpoint::serve(Conn& conn) {
  for (;;) {
    const std::size_t headEnd = conn.in.find(kHeaderEnd);
    if (headEnd == std::string::npos) return conn.in.size() <= kMaxRequestBytes;
    const std::string_view head = std::string_view(conn.in).substr(0, headEnd);
    const std::string lengthText(headerValue(head, "Content-Length"));
    const std::size_t length = lengthText.empty() ? 0 : std::strtoul(lengthText.c_str(), nullptr, 10);
    const std::size_t whole = headEnd + kHeaderEnd.size() + length;
    if (whole > kMaxRequestBytes) {
      std::lock_guard<std::mutex> lock(mutex_);
      failures_.push_back("request of " + std::to_string(whole) + " bytes");
      return false;
    }
    if (conn.in.size() < whole) return true;
    const std::string requestLine(head.substr(0, head.find("\r\n")));
    const std::string_view body = std::string_view(conn.in).substr(headEnd + kHeaderEnd.size(), length);
    const bool close = equalsNoCase(headerValue(head, "Connection"), "close");
    std::string token;
    std::string reply;
    if (requestLine.starts_with("POST ") && formField(body, "token", token)) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.push_back(token);
      }
      reply = answer(token);
    } else {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        failures_.push_back(requestLine);
      }
      reply = httpResponse(400, "{\"error\":\"invalid_request\"}");
    }
    conn.in.erase(0, whole);
    if (!sendAll(conn.fd, reply) || close) return false;
  }
}

void TokenEndpoint::run() {
  std::vector<std::unique_ptr<Conn>> conns;
  char buf[kReadChunk];
  for (;;) {
    std::vector<pollfd> fds = {{stopPipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const auto& c : conns) fds.push_back({c->fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), kPollMs) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < conns.size(); ++i) {
      Conn& c = *conns[i];
      bool keep = now - c.last < kIdle;
      if (fds[i + 2].revents != 0) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        keep = n > 0;
        if (keep) {
          c.in.append(buf, static_cast<std::size_t>(n));
          c.last = now;
          keep = serve(c);
        }
      }
      if (!keep) {
        ::close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(conns, [](const std::unique_ptr<Conn>& c) { return c->fd < 0; });
    if ((fds[1].revents & POLLIN) != 0) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        const timeval timeout{kSendTimeoutMs / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        conns.push_back(std::move(c));
      }
    }
  }
}

}  // namespace tarvex::test
