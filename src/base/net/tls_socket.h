/*
 * Drives OpenSSL directly on a non-blocking socket and fits it into asio's asynchronous model.
 * Reads, writes and the shutdown each become an Op, which makes one OpenSSL call, waits for the
 * socket when OpenSSL asks for that, and then makes the same call again. The wait follows what
 * OpenSSL wants and not the kind of operation, as a TLS write may need incoming data first.
 * Results reach the handler through its executor, and not from inside the call that began the
 * operation.
 */
#pragma once

// A TLS server stream that runs OpenSSL on the socket itself. Beside asio's
// own stream it copies nothing through memory BIOs and keeps no buffers of
// its own: with OpenSSL's buffers released while idle, a kept-alive
// connection holds a few kilobytes instead of some seventy.
//
// Only for the server's sessions: one operation of each kind at a time, all
// on the stream's executor.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <cerrno>
#include <climits>
#include <utility>

namespace tessary::base::detail {

template <typename Next>
class TlsSocket {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  // The socket must be non-blocking, or an OpenSSL call would hold the I/O thread instead of
  // reporting what it waits for. When SSL_new fails, ssl_ stays null and native_handle() shows it.
  TlsSocket(Next next, SSL_CTX* ctx) : next_(std::move(next)), ssl_(SSL_new(ctx)) {
    boost::system::error_code ec;
    next_.socket().non_blocking(true, ec);
    if (ssl_) {
      SSL_set_fd(ssl_, static_cast<int>(next_.socket().native_handle()));
      SSL_set_accept_state(ssl_);
      // With partial writes one call may take only part of the buffer, as a write-some operation
      // allows. The moving-buffer mode lets a repeated write come from another address.
      SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                             SSL_MODE_RELEASE_BUFFERS);
    }
  }
  // The socket's descriptor is the same after the move, so the one given to OpenSSL stays valid.
  // The source is left with null, so the session is freed once.
  TlsSocket(TlsSocket&& o) noexcept : next_(std::move(o.next_)), ssl_(std::exchange(o.ssl_, nullptr)) {}
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;
  TlsSocket& operator=(TlsSocket&&) = delete;
  ~TlsSocket() {
    // SSL_set_fd leaves the descriptor to its owner, so this does not close the socket; next_ does
    // that afterwards.
    if (ssl_) SSL_free(ssl_);
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  SSL* native_handle() noexcept { return ssl_; }

  // Sends the close alert; the peer's own is not waited for.
  template <typename Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          // SSL_shutdown gives 0 when the alert is out but the peer's has not come. Op reads only
          // a positive number as success, so 0 becomes 1.
          start([](SSL* s) { return SSL_shutdown(s) >= 0 ? 1 : -1; },
                [h = std::move(handler)](boost::system::error_code ec, size_t) mutable {
                  std::move(h)(ec);
                });
        },
        token);
  }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) {
          // Op would take a result of 0 for a failure, so an empty buffer is answered here without
          // asking OpenSSL.
          if (b.size() == 0) return finishNow(std::move(handler), {}, 0);
          // OpenSSL takes the length as an int: a 3 GiB buffer is offered as 2147483647 bytes, and
          // the count handed back tells the caller what is left.
          int len = static_cast<int>(std::min<size_t>(b.size(), INT_MAX));
          start([data = b.data(), len](SSL* s) { return SSL_read(s, data, len); }, std::move(handler));
        },
        token, firstOf<boost::asio::mutable_buffer>(buffers));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, boost::asio::const_buffer b) {
          if (b.size() == 0) return finishNow(std::move(handler), {}, 0);
          int len = static_cast<int>(std::min<size_t>(b.size(), INT_MAX));
          start([data = b.data(), len](SSL* s) { return SSL_write(s, data, len); }, std::move(handler));
        },
        token, firstOf<boost::asio::const_buffer>(buffers));
  }

 private:
  // One call serves one buffer: of sizes 0, 5 and 7 it picks the 5, and the 7 is left to the
  // caller's next call. With no bytes at all it gives an empty buffer, which the callers finish at
  // once.
  template <typename Buffer, typename Buffers>
  static Buffer firstOf(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  // One OpenSSL call, repeated when the socket is ready for what it wants.
  template <typename Step, typename Handler>
  struct Op {
    // Kept across the waits, so the stream must be neither moved nor destroyed while an operation
    // is pending.
    TlsSocket* self;
    Step step;
    Handler handler;
    // True once the operation has waited, which means that the starting call has returned and the
    // handler may run directly.
    bool started = false;

    void operator()(boost::system::error_code ec = {}) {
      if (ec) return finish(ec, 0);
      // SSL_get_error also looks at the thread's error queue, and errorOf at errno; leftovers from
      // another connection on this thread would be blamed on this one.
      ERR_clear_error();
      errno = 0;
      int n = step(self->ssl_);
      if (n > 0) return finish({}, static_cast<size_t>(n));
      int err = SSL_get_error(self->ssl_, n);
      auto& sock = self->next_.socket();
      if (err == SSL_ERROR_WANT_READ) {
        started = true;
        return sock.async_wait(boost::asio::socket_base::wait_read, std::move(*this));
      }
      if (err == SSL_ERROR_WANT_WRITE) {
        started = true;
        return sock.async_wait(boost::asio::socket_base::wait_write, std::move(*this));
      }
      finish(errorOf(err), 0);
    }

    void finish(boost::system::error_code ec, size_t n) {
      // Fetched before the handler is moved from on the next line.
      auto ex = boost::asio::get_associated_executor(handler, self->get_executor());
      auto bound = boost::beast::bind_handler(std::move(handler), ec, n);
      // Never from inside the call that began the operation.
      if (started) {
        boost::asio::dispatch(ex, std::move(bound));
      } else {
        boost::asio::post(ex, std::move(bound));
      }
    }
  };

  template <typename Step, typename Handler>
  void start(Step step, Handler handler) {
    Op<Step, Handler>{this, std::move(step), std::move(handler)}();
  }

  template <typename Handler>
  void finishNow(Handler handler, boost::system::error_code ec, size_t n) {
    auto ex = boost::asio::get_associated_executor(handler, get_executor());
    boost::asio::post(ex, boost::beast::bind_handler(std::move(handler), ec, n));
  }

  // The peer's close alert becomes eof, the normal end. Otherwise the queued OpenSSL error comes
  // first, as it says more than errno.
  static boost::system::error_code errorOf(int err) {
    if (err == SSL_ERROR_ZERO_RETURN) return boost::asio::error::eof;
    unsigned long e = ERR_get_error();
    if (e != 0) return {static_cast<int>(e), boost::asio::error::get_ssl_category()};
    if (err == SSL_ERROR_SYSCALL && errno != 0) return {errno, boost::system::system_category()};
    // The peer closed the connection without the close alert.
    return boost::asio::ssl::error::stream_truncated;
  }

  Next next_;
  SSL* ssl_;
};

}  // namespace tessary::base::detail
