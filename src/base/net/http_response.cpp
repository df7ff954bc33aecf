/*
 * Builds answers as plain values and remembers which files are sent from an offset. The offsets
 * sit in one process-wide table keyed by the FileBody's address: sendFileFrom adds an entry,
 * fileOffset reads it and the destructor drops it. The builders below set their headers through
 * setHeader, which replaces a name already there.
 */
#include "base/net/http_response.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "base/net/http_large.h"
#include "base/text/text.h"

namespace tessary::base {
namespace {

// The few files sent from an offset (byte ranges), until they are gone.
struct Offsets {
  // Whether any was ever set: most programs never send a range, and then
  // no file answer takes the lock.
  std::atomic<bool> used{false};
  // Guards `at`; `used` is read without it.
  std::mutex mu;
  std::unordered_map<const FileBody*, uint64_t> at;
};
Offsets& offsets() {
  static Offsets o;
  return o;
}

}  // namespace

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
  auto& o = offsets();
  if (!o.used.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(o.mu);
  // A later FileBody may get the same address and would otherwise start at this one's offset.
  o.at.erase(this);
}

void sendFileFrom(const FileBody& file, uint64_t offset) {
  auto& o = offsets();
  std::lock_guard lock(o.mu);
  o.used = true;
  o.at[&file] = offset;
}

uint64_t fileOffset(const FileBody& file) {
  auto& o = offsets();
  if (!o.used.load(std::memory_order_relaxed)) return 0;
  std::lock_guard lock(o.mu);
  auto it = o.at.find(&file);
  return it == o.at.end() ? 0 : it->second;
}

// Names are kept in lower case.
void Response::setHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) {
      // The header keeps its place in the order; only the value changes.
      v.assign(value);
      return;
    }
  }
  headers.emplace_back(toLowerASCII(name), std::string(value));
}

// The pointer leads into `headers`, so adding a header may invalidate it.
const std::string* Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return &v;
  }
  return nullptr;
}

void finishAnswer(Response& w, std::function<void(Response&)> finish) {
  if (!w.later) return finish(w);
  // The closure owns both functions, as it runs after this call has returned. If the answer from
  // `inner` has a `later` of its own, the nested call wraps that one in turn, so `finish` runs
  // only on an answer with no work left.
  w.later = [inner = std::move(w.later), finish = std::move(finish)] {
    Response r = inner();
    finishAnswer(r, finish);
    return r;
  };
}

Response plainAnswer(int status, std::string_view text) {
  Response w;
  w.status = status;
  w.setHeader("content-type", "text/plain; charset=utf-8");
  w.body = std::string(text) + "\n";
  return w;
}

Response redirectAnswer(std::string_view location, int status) {
  Response w;
  w.status = status;
  w.setHeader("location", location);
  return w;
}

namespace {
template <typename J>
void writeJSONImpl(Response& w, int status, const J& value) {
  auto text = encodeJSON(value);
  w.setHeader("content-type", "application/json; charset=utf-8");
  w.setHeader("cache-control", "no-store");
  // The caller's `status` is dropped here, while the headers set above still fit, since the error
  // text is sent as JSON too.
  if (!text) {
    w.status = 500;
    w.body = toJSON(json{{"error", text.error().message()}});
    return;
  }
  w.status = status;
  w.body = std::move(*text);
}
}  // namespace

void writeJSONTo(Response& w, int status, const json& value) { writeJSONImpl(w, status, value); }
void writeJSONTo(Response& w, int status, const ordered_json& value) {
  writeJSONImpl(w, status, value);
}

}  // namespace tessary::base
