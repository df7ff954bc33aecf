// Bodies too large to hold in memory. Request bodies that a handler reads
// as they arrive, for the few routes that take gigabytes (a video upload):
// the server is told which requests stream (streamBodies); for those the
// body is not read before the handler runs, Request::body stays empty, and
// the handler pulls it through pulledBody. And an answer's file sent from
// an offset (a byte range). Any thread may call.
#pragma once

#include <functional>
#include <memory>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/net/http_server.h"
#include "base/sys/result.h"

namespace tessary::base {

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to `n` bytes into `buf`: their count, 0 at the end of the body, or
  // an error (the client went away or stopped sending). One reader at a
  // time; its thread waits while the connection reads.
  [[nodiscard]] virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// Requests of `server` for which `which` (given the head) is true stream
// their bodies; their handlers run on the pool, and their route's maxBody
// does not apply (the handler counts). Call before start.
void streamBodies(HttpServer& server, std::function<bool(const Request& head)> which);

// The reader of a request whose body streams, while its handler runs (also
// through copies of the request); null for any other request, and for one
// that has no body.
std::shared_ptr<BodyReader> pulledBody(const Request& r);

// `file` is sent from `offset` on: `size` bytes from there. Set before the
// answer is handed back; forgotten with the FileBody.
void sendFileFrom(const FileBody& file, uint64_t offset);
// Where `file` is sent from (0 unless sendFileFrom said otherwise).
uint64_t fileOffset(const FileBody& file);

}  // namespace tessary::base
