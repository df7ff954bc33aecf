/*
 * Runs a small HTTP/1.x server on a loopback port and answers each request from a table of routes,
 * keeping a log of what was asked. One thread accepts connections and gives each its own thread,
 * which reads a request, logs it, finds its handler, sends the answer and then waits for the next
 * request on that connection. Routes, log, connection list and stop flag are shared under one
 * mutex, with one condition variable for waits on the log and on stopping. Stopping shuts the
 * sockets down so that blocked reads return, then joins the threads.
 */
#include "fakes/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace tessary::fakes {
namespace {

// Limits on what a peer can make the server buffer; going past either ends the connection without
// an answer.
constexpr size_t kMaxHead = 1 << 20;
constexpr size_t kMaxBody = size_t{256} << 20;

// Changes ASCII letters only, whatever the locale. Header names are stored and compared in this
// form.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the argument's bytes, so it must not outlive them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A status not listed still gets a phrase, so 418 goes out as "HTTP/1.1 418 Status".
const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// `name` must already be lower case, since only the stored names are lowered here.
bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (lower(k) == name) return true;
  }
  return false;
}

// Reads more bytes into `buf`; false when the peer closed or on an error.
bool readMore(int fd, std::string& buf) {
  char tmp[16384];
  while (true) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    // A closed peer and a failed read end alike. This is also how a thread blocked here ends when
    // stop() shuts its socket down.
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

// Makes sure buf holds `n` bytes from `pos`.
bool need(int fd, std::string& buf, size_t pos, size_t n) {
  // One read may bring more than was asked for; the surplus stays in `buf` for whatever is parsed
  // next.
  while (buf.size() < pos + n) {
    if (!readMore(fd, buf)) return false;
  }
  return true;
}

// The position after the next CRLF from `pos`, reading as needed.
bool lineEnd(int fd, std::string& buf, size_t pos, size_t& end) {
  while (true) {
    size_t i = buf.find("\r\n", pos);
    if (i != std::string::npos) {
      // `end` is where the CRLF itself begins, so the line is [pos, end) and callers go on at end
      // + 2.
      end = i;
      return true;
    }
    if (buf.size() - pos > kMaxHead || !readMore(fd, buf)) return false;
  }
}

// Decodes a chunked body starting at `pos`; `pos` ends after the trailer.
bool readChunked(int fd, std::string& buf, size_t& pos, std::string& body) {
  // For "5\r\nhello\r\n0\r\n\r\n" from 0: the size is 5 and `pos` goes to 3, "hello" is copied and
  // `pos` goes to 10, the zero size moves it to 13, and the empty trailer line leaves it at 15.
  while (true) {
    size_t end;
    if (!lineEnd(fd, buf, pos, end)) return false;
    std::string sizeText = buf.substr(pos, end - pos);
    // The size is hexadecimal and parsing stops at the first other character, so "1a;x=1" gives 26
    // and a chunk extension is ignored.
    size_t size = std::strtoull(sizeText.c_str(), nullptr, 16);
    pos = end + 2;
    if (size == 0) break;
    if (body.size() + size > kMaxBody) return false;
    // The two extra bytes are the CRLF that closes the chunk; they are skipped, not copied.
    if (!need(fd, buf, pos, size + 2)) return false;
    body.append(buf, pos, size);
    pos += size + 2;
  }
  while (true) {  // trailer lines, up to the empty one
    size_t end;
    if (!lineEnd(fd, buf, pos, end)) return false;
    bool empty = end == pos;
    pos = end + 2;
    if (empty) return true;
  }
}

}  // namespace

// serve() stores the names in lower case, so the lookup works in any case. An absent header and an
// empty one both give "".
std::string FakeRequest::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

FakeResponse FakeResponse::text(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::json(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::redirect(int status, std::string location) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  r.body = "redirecting";
  return r;
}

// Sets the delay on the given response, replacing one it already had; serve() waits it out before
// sending anything.
FakeResponse FakeResponse::slow(std::chrono::milliseconds delay, FakeResponse then) {
  then.delay = delay;
  return then;
}

// Sends one chunk as hex length, bytes and CRLF: 26 bytes go out after "1a\r\n". After one failure
// every later call returns false without sending.
bool FakeStream::write(std::string_view chunk) {
  if (!ok_) return false;
  if (chunk.empty()) return true;  // an empty chunk would end the body
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  std::string frame = size;
  frame.append(chunk);
  frame.append("\r\n");
  ok_ = server_.sendAll(fd_, frame);
  return ok_;
}

// Gives up early when the server stops and marks the stream as failed, so a handler that ends its
// loop on false does not hold up stop().
bool FakeStream::sleep(std::chrono::milliseconds d) {
  if (server_.waitStopped(d)) ok_ = false;
  return ok_;
}

FakeHttpServer::FakeHttpServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, which getsockname() then reads back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || wakeFd_ < 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 128) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "fake http server: cannot listen on 127.0.0.1: %s\n", std::strerror(errno));
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  // The socket is already listening, so a client may connect as soon as the constructor returns,
  // even before this thread runs.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

// The same method and path again replaces the handler in place, so the route keeps its rank in
// dispatch(), where the earlier of two equal matches wins.
void FakeHttpServer::route(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lk(mu_);
  for (auto& r : routes_) {
    if (r.method == method && r.path == path) {
      r.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

void FakeHttpServer::route(std::string method, std::string path, FakeResponse response) {
  route(std::move(method), std::move(path),
        [response = std::move(response)](const FakeRequest&) { return response; });
}

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Gives a copy, so the caller can walk it while connections go on adding to the log.
std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lk(mu_);
  return log_;
}

// Compares the path without its query: "/a" also finds a request for "/a?b=1".
std::vector<FakeRequest> FakeHttpServer::requestsTo(std::string_view path) const {
  std::lock_guard lk(mu_);
  std::vector<FakeRequest> out;
  for (const auto& r : log_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Counts the whole log, not just requests arriving after the call, and returns false if the time
// runs out first.
bool FakeHttpServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return log_.size() >= n; });
}

// True once the server is stopping, at once if it already is; false after the full wait.
bool FakeHttpServer::waitStopped(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return stopping_; });
}

// A second call finds nothing left to do. It must not be called from a handler, which runs on one
// of the threads joined here.
void FakeHttpServer::stop() {
  {
    std::lock_guard lk(mu_);
    if (!stopping_) {
      stopping_ = true;
      for (auto& c : conns_) {
        // Wakes threads blocked in recv() or send(). The descriptor stays open, as its own thread
        // closes it.
        if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
      }
    }
  }
  cv_.notify_all();
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  // The accept loop has ended, so the list no longer grows.
  for (auto& c : conns_) {
    // Joined without mu_, because each serve() takes it on its way out.
    if (c->thread.joinable()) c->thread.join();
  }
  conns_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

// Joins the threads of ended connections, so that they don't pile up until stop(). Called from the
// accept loop for each new connection.
void FakeHttpServer::reapFinished() {
  std::list<std::unique_ptr<Conn>> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) c->thread.join();
}

void FakeHttpServer::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The eventfd is never read, so once stop() has written to it, it stays readable and the
    // wake-up can't be missed.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    reapFinished();
    std::lock_guard lk(mu_);
    // stop() may have gone through the list already; a connection added now would not be shut
    // down, and stop() could wait for its thread without end.
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    // The list owns the Conn through a pointer, so this address holds while other entries come and
    // go.
    Conn* raw = conn.get();
    conns_.push_back(std::move(conn));
    raw->thread = std::thread([this, raw] { serve(raw); });
  }
}

bool FakeHttpServer::sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could
    // end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

FakeResponse FakeHttpServer::dispatch(const FakeRequest& req) {
  FakeHandler handler;
  {
    std::lock_guard lk(mu_);
    size_t best = 0;
    for (const auto& r : routes_) {
      if (r.method != "*" && r.method != req.method) continue;
      size_t score = 0;
      if (r.path == req.path) {
        score = std::string::npos;
      } else if (!r.path.empty() && r.path.back() == '*' &&
                 req.path.starts_with(std::string_view(r.path).substr(0, r.path.size() - 1))) {
        score = r.path.size();  // longer prefixes win; at least 1
      }
      if (score > best) {
        best = score;
        // Copied so that it runs without mu_; a handler may then add routes, read the log or block
        // without holding up other connections.
        handler = r.handler;
      }
    }
  }
  if (!handler) return FakeResponse::text(404, "no route");
  try {
    return handler(req);
  } catch (const std::exception& e) {
    return FakeResponse::text(500, std::string("handler threw: ") + e.what());
  } catch (...) {
    return FakeResponse::text(500, "handler threw");
  }
}

void FakeHttpServer::serve(Conn* conn) {
  int fd = conn->fd;
  std::string buf;
  size_t pos = 0;
  while (true) {
    // The head.
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n", pos)) == std::string::npos) {
      if (buf.size() - pos > kMaxHead || !readMore(fd, buf)) goto done;
    }
    FakeRequest req;
    std::string version;
    {
      std::string_view head(buf.data() + pos, headEnd - pos);
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      size_t sp1 = line.find(' ');
      size_t sp2 = line.rfind(' ');
      // The request line needs two separate spaces. "GET /a?b=1 HTTP/1.1" splits at 3 and 10,
      // giving path "/a" and query "b=1".
      if (sp1 == std::string_view::npos || sp2 == sp1) goto done;
      req.method = std::string(line.substr(0, sp1));
      req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      version = std::string(line.substr(sp2 + 1));
      size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      while (eol != std::string_view::npos) {
        head.remove_prefix(eol + 2);
        eol = head.find("\r\n");
        std::string_view h = head.substr(0, eol);
        size_t colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = lower(trim(h.substr(0, colon)));
        std::string value(trim(h.substr(colon + 1)));
        auto [it, fresh] = req.headers.emplace(name, value);
        // A repeated header is joined to the first: "a" and then "b" become "a, b".
        if (!fresh) it->second += ", " + value;
      }
    }
    pos = headEnd + 4;

    // The body.
    if (lower(req.header("expect")) == "100-continue" &&
        !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      goto done;
    }
    if (lower(req.header("transfer-encoding")).find("chunked") != std::string::npos) {
      if (!readChunked(fd, buf, pos, req.body)) goto done;
    } else if (auto cl = req.header("content-length"); !cl.empty()) {
      size_t n = std::strtoull(cl.c_str(), nullptr, 10);
      if (n > kMaxBody || !need(fd, buf, pos, n)) goto done;
      req.body = buf.substr(pos, n);
      pos += n;
    }
    // Bytes past this request stay in the buffer, as the start of a next one sent without waiting.
    buf.erase(0, pos);
    pos = 0;

    {
      std::lock_guard lk(mu_);
      // Logged before the handler runs, so a request that is still being answered, delayed or hung
      // up on is already visible to waiting tests.
      log_.push_back(req);
    }
    cv_.notify_all();

    FakeResponse resp = dispatch(req);
    if (resp.hangUp) goto done;
    if (resp.delay.count() > 0 && waitStopped(resp.delay)) goto done;

    bool close = version == "HTTP/1.0" || lower(req.header("connection")) == "close";
    bool streamed = static_cast<bool>(resp.stream) && req.method != "HEAD";
    // These statuses carry no body by the HTTP rules, so they get neither body bytes nor a
    // computed Content-Length.
    bool bodyless = resp.status < 200 || resp.status == 204 || resp.status == 304;
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    if (streamed) {
      if (!hasHeader(resp.headers, "transfer-encoding")) out += "Transfer-Encoding: chunked\r\n";
    } else if (!bodyless && !hasHeader(resp.headers, "content-length")) {
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    }
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (streamed) {
      if (!sendAll(fd, out)) goto done;
      FakeStream stream(*this, fd);
      // The fixed body goes out as the first chunk, before the handler's stream function adds its
      // own.
      if (!stream.write(resp.body)) goto done;
      resp.stream(stream);
      if (!stream.ok_) goto done;
      // A cut answer leaves out the closing zero chunk, so the client sees a body that breaks off.
      if (resp.cut == FakeResponse::Cut::none && !sendAll(fd, "0\r\n\r\n")) goto done;
    } else {
      if (req.method != "HEAD" && !bodyless) out += resp.body;
      if (!sendAll(fd, out)) goto done;
    }
    if (resp.cut == FakeResponse::Cut::reset) {
      // With a zero linger time, close() sends a reset instead of an orderly end.
      struct linger now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    if (resp.cut != FakeResponse::Cut::none) goto done;
    if (close) goto done;
  }
done:
  // Closing and clearing the descriptor under mu_ keeps stop() from shutting down a number the
  // system has since given to another file.
  std::lock_guard lk(mu_);
  ::close(conn->fd);
  conn->fd = -1;
  conn->done = true;
}

}  // namespace tessary::fakes
