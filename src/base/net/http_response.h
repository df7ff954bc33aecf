// An HTTP answer as a plain value: handlers fill it, the server layer writes
// it. Header names are kept in lower case.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text/json.h"

namespace tessary::base {

class ResponseStream;

// A file sent as an answer's body, in pieces by the server, so a big file is
// never held in memory. Owns the descriptor.
struct FileBody {
  FileBody(int fd, uint64_t size) : fd(fd), size(size) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  int fd;
  uint64_t size;
  // Its bytes can never change (a sealed in-memory file): an answer with
  // it may be given again.
  bool sealed = false;
};

struct Response {
  int status = 200;
  // Written in this order, a repeated name once with its last value. The
  // framing (Content-Length, Transfer-Encoding, Connection) is the server's.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is streamed: called once the headers are sent.
  std::function<void(std::shared_ptr<ResponseStream>)> stream;
  // When set, the body is this file (and `body` is empty).
  std::shared_ptr<FileBody> file;
  // Close the connection after this answer.
  bool close = false;
  // When set, this answer is not the one sent: a handler that runs on an
  // I/O thread found it must wait after all, and this finishes its work on
  // the worker pool and gives the answer.
  std::function<Response()> later;

  // Replaces a header of that name, or adds it.
  void setHeader(std::string_view name, std::string_view value);
  const std::string* header(std::string_view name) const;
};

// Applies `finish` to the answer: at once, or to the answer that `later`
// gives when it has run.
void finishAnswer(Response& w, std::function<void(Response&)> finish);

// A plain-text answer: the text and a line end.
Response plainAnswer(int status, std::string_view text);
// A redirect (302 unless told otherwise) to `location`.
Response redirectAnswer(std::string_view location, int status = 302);

// Compact JSON with "content-type" "application/json; charset=utf-8" and
// "cache-control" "no-store", no final line break. A value that cannot be
// encoded answers 500 with an error text instead of an empty body.
void writeJSONTo(Response& w, int status, const json& value);
void writeJSONTo(Response& w, int status, const ordered_json& value);

}  // namespace tessary::base
