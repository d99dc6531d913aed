#include "support/pop3proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <string_view>

#include "support/fakeserver.h"

namespace tarvex::test {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds each blocking call while a connection is set up. That phase does not watch the stop pipe,
// so the destructor may have to wait for it.
constexpr int kHandshakeMs = 10000;
constexpr std::size_t kReadChunk = 64 * 1024;
// Bound on one read turn, so that a fast side cannot starve the other.
constexpr std::size_t kReadTurn = 1024 * 1024;
constexpr int kBacklog = 16;

void setTimeouts(int fd, int ms) {
  // SO_RCVTIMEO takes seconds and microseconds apart: 1500 ms becomes 1 s and 500000 us.
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void noDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// One end of a proxied connection: a socket, with TLS over it when Ssl is set.
struct Side {
  int fd = -1;
  SSL* ssl = nullptr;
  bool eof = false;
  bool blocked = false;  // the last write would have blocked

  Side() = default;
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;
  ~Side() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }

  // Appends what can be read now; sets eof on end of stream or error.
  void readSome(std::string& out) {
    char buf[kReadChunk];
    std::size_t got = 0;
    while (got < kReadTurn) {
      if (ssl != nullptr) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          out.append(buf, static_cast<std::size_t>(n));
          got += static_cast<std::size_t>(n);
          continue;
        }
        const int e = SSL_get_error(ssl, n);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) eof = true;
        return;
      }
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) eof = true;
      return;
    }
  }

  // Writes from bytes[offset] on as far as the socket takes; false on a failed connection.
  bool writeSome(const std::string& bytes, std::size_t& offset) {
    blocked = false;
    while (offset < bytes.size()) {
      const std::size_t len = std::min(bytes.size() - offset, kReadChunk);
      if (ssl != nullptr) {
        const int n = SSL_write(ssl, bytes.data() + offset, static_cast<int>(len));
        if (n > 0) {
          offset += static_cast<std::size_t>(n);
          continue;
        }
        const int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
          blocked = true;
          return true;
        }
        return false;
      }
      const ssize_t n = send(fd, bytes.data() + offset, len, MSG_NOSIGNAL);
      if (n > 0) {
        offset += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        blocked = true;
        return true;
      }
      return false;
    }
    return true;
  }
};

// Data on its way in one direction, each piece held until its time.
struct Flow {
  struct Piece {
    Clock::time_point due;
    std::string bytes;
  };
  std::deque<Piece> queue;
  std::size_t offset = 0;        // of the front piece already written
  Clock::time_point lineFree{};  // when the capped link has sent what it was given

  // The time bytes that reached the proxy now leave it: after the delay, and with a rate
  // cap after the bytes before them and their own time on the line.
  Clock::time_point dueFor(std::size_t bytes, std::chrono::milliseconds delay, int64_t bytesPerSecond) {
    const auto now = Clock::now();
    if (bytesPerSecond <= 0) return now + delay;
    const auto start = std::max(now, lineFree);
    lineFree = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                           static_cast<double>(bytes) / static_cast<double>(bytesPerSecond)));
    return lineFree + delay;
  }
  std::string partial;  // an unfinished line, when lines are looked at

  // Writes every piece that is due; false when the connection failed.
  bool flush(Side& to, Clock::time_point now) {
    while (!queue.empty() && queue.front().due <= now) {
      if (!to.writeSome(queue.front().bytes, offset)) return false;
      if (to.blocked) return true;
      queue.pop_front();
      offset = 0;
    }
    return true;
  }
};

// Splits off the complete lines of partial (after appending data); each line comes with its
// line end, text without it.
template <typename F>
void eachLine(std::string& partial, const std::string& data, F&& onLine) {
  // With "US" held over and "ER a\r\nQU" arriving, onLine gets "USER a\r\n" and "USER a", and "QU"
  // stays in partial. The view passed to onLine points into partial and is valid only during the
  // call.
  partial += data;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = partial.find('\n', start);
    if (nl == std::string::npos) break;
    std::size_t end = nl;
    // The start check keeps a bare "\n" at index 0 from reading before the string.
    if (end > start && partial[end - 1] == '\r') --end;
    onLine(std::string_view(partial).substr(start, nl + 1 - start), partial.substr(start, end - start));
    start = nl + 1;
  }
  partial.erase(0, start);
}

// A connection to the server at port on 127.0.0.1, its waits bounded; false when it fails.
bool connectUpstream(Side& server, uint16_t port) {
  server.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server.fd < 0) return false;
  setTimeouts(server.fd, kHandshakeMs);
  noDelay(server.fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(server.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// TLS with the client (the proxy as server, serverCtx) and with the server (the proxy as
// client, clientCtx); false when either handshake fails.
bool startTls(Side& client, SSL_CTX* serverCtx, Side& server, SSL_CTX* clientCtx) {
  client.ssl = SSL_new(serverCtx);
  server.ssl = SSL_new(clientCtx);
  if (client.ssl == nullptr || server.ssl == nullptr) return false;
  SSL_set_fd(client.ssl, client.fd);
  SSL_set_fd(server.ssl, server.fd);
  SSL_set1_host(server.ssl, "127.0.0.1");
  if (SSL_accept(client.ssl) != 1 || SSL_connect(server.ssl) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

// What a proxy that ends TLS does with the lines of one connection: records each one when
// given a recorder, and leaves "PIPELINING" out of a CAPA reply while drop is set.
class LineWatch {
 public:
  using Record = std::function<void(std::string event)>;
  LineWatch(Record record, const std::atomic<bool>& drop) : record_(std::move(record)), drop_(drop) {}

  // A CAPA reply is due or being relayed.
  bool inCapa() const { return capa_; }
  // Data from the client, its lines split off partial.
  void fromClient(std::string& partial, const std::string& data) {
    eachLine(partial, data, [&](std::string_view, const std::string& text) {
      if (record_) record_("C:" + text);
      if (lower(text) == "capa") capa_ = capaStatus_ = true;
    });
  }
  // Data from the server, its lines split off partial: the whole lines to pass on.
  std::string fromServer(std::string& partial, const std::string& data) {
    std::string out;
    eachLine(partial, data, [&](std::string_view whole, const std::string& text) {
      if (record_) record_("S:" + text);
      if (capa_) {
        if (capaStatus_) {
          capaStatus_ = false;
          if (text.compare(0, 3, "+OK") != 0) capa_ = false;
        } else if (text == ".") {
          capa_ = false;
        } else if (drop_ && lower(text) == "pipelining") {
          return;
        }
      }
      out.append(whole);
    });
    return out;
  }

 private:
  Record record_;
  const std::atomic<bool>& drop_;
  bool capa_ = false;
  bool capaStatus_ = false;  // the CAPA reply's status line is still to come
};

// Passes data both ways until a side has closed and what it sent has gone on, idle passes
// in silence, or stopFd becomes readable: each piece read goes to onClient or onServer,
// which queue it in up or down, and each queued piece is written once it is due.
template <typename FromClient, typename FromServer>
void relay(Side& client, Side& server, Flow& up, Flow& down, FromClient&& onClient, FromServer&& onServer, int stopFd,
           std::chrono::milliseconds idle) {
  auto lastData = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (!up.flush(server, now) || !down.flush(client, now)) return;
    // A side that closed ends the connection once what it sent has been passed on.
    if ((client.eof && up.queue.empty()) || (server.eof && down.queue.empty())) {
      if (!down.partial.empty() && !client.eof) {
        down.queue.push_back({now, std::move(down.partial)});
        down.partial.clear();
        continue;
      }
      return;
    }
    if (now - lastData > idle) return;

    auto wait = idle;
    for (const Flow* f : {&up, &down}) {
      const Side& to = f == &up ? server : client;
      if (!f->queue.empty() && !to.blocked) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(f->queue.front().due - now));
      }
    }
    pollfd fds[3] = {{client.fd, 0, 0}, {server.fd, 0, 0}, {stopFd, POLLIN, 0}};
    if (!client.eof) fds[0].events |= POLLIN;
    if (!server.eof) fds[1].events |= POLLIN;
    if (client.blocked) fds[0].events |= POLLOUT;
    if (server.blocked) fds[1].events |= POLLOUT;
    const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count()));
    if (poll(fds, 3, ms) < 0 && errno != EINTR) return;
    if (fds[2].revents != 0) return;
    if ((fds[0].revents & POLLOUT) != 0) client.blocked = false;
    if ((fds[1].revents & POLLOUT) != 0) server.blocked = false;
    if (!client.eof && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      std::string data;
      client.readSome(data);
      if (!data.empty()) {
        lastData = Clock::now();
        onClient(data);
      }
    }
    if (!server.eof && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      std::string data;
      server.readSome(data);
      if (!data.empty()) {
        lastData = Clock::now();
        onServer(data);
      }
    }
  }
}

}  // namespace

Pop3Proxy::Pop3Proxy(Options options) : options_(std::move(options)) {
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  if (options_.terminate) {
    serverCtx_.reset(SSL_CTX_new(TLS_server_method()));
    clientCtx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!serverCtx_ || !clientCtx_ ||
        SSL_CTX_use_certificate_chain_file(serverCtx_.get(), options_.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(serverCtx_.get(), options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      error_ = "cannot load the proxy's certificate";
      return;
    }
    if (!options_.upstreamCaFile.empty()) {
      if (SSL_CTX_load_verify_locations(clientCtx_.get(), options_.upstreamCaFile.c_str(), nullptr) != 1) {
        error_ = "cannot load the upstream authority";
        return;
      }
      SSL_CTX_set_verify(clientCtx_.get(), SSL_VERIFY_PEER, nullptr);
    }
    for (SSL_CTX* ctx : {serverCtx_.get(), clientCtx_.get()}) {
      SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
  }
  listenFd_ = listenOnLoopback(port_, kBacklog);
  if (listenFd_ < 0) {
    error_ = std::string("cannot listen: ") + std::strerror(errno);
    return;
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

Pop3Proxy::~Pop3Proxy() {
  if (stopPipe_[1] >= 0) {
    const char c = 's';
    // One byte into a pipe that only this writes to: it cannot block or come out short.
    [[maybe_unused]] const ssize_t written = write(stopPipe_[1], &c, 1);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  if (listenFd_ >= 0) close(listenFd_);
  for (int fd : stopPipe_) {
    if (fd >= 0) close(fd);
  }
}

// Two "C:TOP " events in a row make pending_ and most_ 2; "S:+OK" opens the first reply and "S:."
// ends it, leaving pending_ 1 and most_ 2. A reply without "+OK" has no data and ends at its
// status line. Events must be unstamped, as the prefixes are matched at the very start.
void TopsInFlight::add(std::string_view event) {
  if (event.starts_with("C:TOP ")) {
    most_ = std::max(most_, ++pending_);
    return;
  }
  if (!event.starts_with("S:") || pending_ == 0) return;
  const std::string_view line = event.substr(2);
  if (!inData_) {
    if (line.starts_with("+OK")) {
      inData_ = true;
    } else {
      --pending_;
    }
  } else if (line == ".") {
    inData_ = false;
    --pending_;
  }
}

std::vector<std::string> Pop3Proxy::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

void Pop3Proxy::clearEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

void Pop3Proxy::record(std::string event) {
  if (options_.stampEvents) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    event = std::to_string(ms) + " " + event;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
}

void Pop3Proxy::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so no serving thread starts once the stop is seen.
    if (fds[1].revents != 0) return;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void Pop3Proxy::serve(int clientFd) {
  Side client;
  Side server;
  client.fd = clientFd;
  setTimeouts(clientFd, kHandshakeMs);
  noDelay(clientFd);
  if (!connectUpstream(server, options_.upstreamPort)) return;
  if (options_.terminate && !startTls(client, serverCtx_.get(), server, clientCtx_.get())) return;
  setNonBlocking(client.fd);
  setNonBlocking(server.fd);

  const auto delay = std::chrono::milliseconds(options_.oneWayDelayMs);
  const bool lines = options_.terminate;
  const bool keep = lines && options_.recordLines;
  Flow up;    // client to server
  Flow down;  // server to client
  LineWatch watch(keep ? [this](std::string event) { record(std::move(event)); } : LineWatch::Record{}, drop_);
  const auto onClient = [&](const std::string& data) {
    clientBytes_ += data.size();
    const auto due = up.dueFor(data.size(), delay, options_.bytesPerSecond);
    if (lines) watch.fromClient(up.partial, data);
    up.queue.push_back({due, data});
  };
  const auto onServer = [&](const std::string& data) {
    serverBytes_ += data.size();
    const auto due = down.dueFor(data.size(), delay, options_.bytesPerSecond);
    if (!keep && !watch.inCapa() && down.partial.empty()) {
      down.queue.push_back({due, data});
      return;
    }
    std::string out = watch.fromServer(down.partial, data);
    if (!out.empty()) down.queue.push_back({due, std::move(out)});
  };
  relay(client, server, up, down, onClient, onServer, stopPipe_[0], std::chrono::milliseconds(options_.idleMs));
}

}  // namespace tarvex::test
