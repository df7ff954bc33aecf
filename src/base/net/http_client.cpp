/*
 * Sends HTTP requests through libcurl and turns each answer or failure into a Result. httpGet,
 * httpPostJSON and httpDownload shape a request and pass it to httpRequest, which runs doRequest
 * and turns exceptions into errors. doRequest loops once per hop: it checks the URL, has configure
 * fill a new curl handle and lets runTransfer drive it. While that runs, curl calls onHeader,
 * onData and onPrereq, which record the answer, or their reason for stopping, in the Hop on
 * doRequest's stack. doRequest must read those reasons before curl's own result code, because a
 * deliberate stop also looks like a curl error.
 */
#include "base/net/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/net/url.h"
#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/sys/sys.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"

namespace tessary::base {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUserAgent = "vellumark-tessary/" TESSARY_VERSION;

// curl_global_init is not thread-safe; every request passes through here.
CURLcode globalInit() {
  // Callers that arrive during the first initialisation wait for it in call_once. The result is
  // kept, so a failed initialisation is reported to later requests too and is not tried again.
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyPtr = std::unique_ptr<CURL, EasyFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

// curl's sentences begin in upper case; ours do not ("SSL ..." stays).
std::string lowerFirst(std::string s) {
  // Looks at two letters to tell a sentence from an acronym: "Failed to connect" becomes "failed
  // to connect", while "SSL connect error" is left alone because its second letter is also upper
  // case.
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!s.empty() && upper(s[0]) && !(s.size() > 1 && upper(s[1]))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The URL as messages show it: a password in it replaced, as Go's
// URL.Redacted does, so an error that gets logged carries no secret.
std::string shownURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.rfind('@', end - 1);
  if (at == std::string_view::npos || at < start) return std::string(url);
  size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

struct UrlParts {
  std::string scheme, host, port;
};

std::optional<UrlParts> splitURL(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, flags) == CURLUE_OK && v) out = toLowerASCII(v);
    curl_free(v);
  };
  get(CURLUPART_SCHEME, parts.scheme, 0);
  get(CURLUPART_HOST, parts.host, 0);
  get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
  return parts;
}

// The redirect target: `location` resolved against `base`.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* v = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &v, 0) != CURLUE_OK || !v) return std::nullopt;
  std::string out(v);
  curl_free(v);
  return out;
}

// Other 3xx statuses, 304 among them, are not followed and reach the caller as ordinary answers.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}


// curl's public-key pin of a PEM certificate: "sha256//" and the base64
// SHA-256 of its SubjectPublicKeyInfo.
Result<std::string> pinOf(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so `pem` must stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!cert) return fail("the pinned certificate is not a PEM certificate");
  unsigned char* der = nullptr;
  // With `der` null, OpenSSL allocates the output buffer itself, which is why it is released with
  // OPENSSL_free. The encoded key does not depend on the certificate, so that can be freed first.
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  X509_free(cert);
  if (len <= 0) return fail("the pinned certificate has no readable public key");
  Sha256 sha;
  sha.update(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return "sha256//" + base64Encode(sha.digest());
}

bool headerIs(const std::pair<std::string, std::string>& h, std::string_view lowerName) {
  return toLowerASCII(h.first) == lowerName;
}

bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view lowerName) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return headerIs(h, lowerName); });
}

// What one hop's callbacks see and leave behind.
struct Hop {
  // Borrowed from doRequest's caller, who keeps the request alive for the whole call.
  const HttpRequest* req = nullptr;
  bool followRedirects = false;
  bool headOnly = false;
  int status = 0;
  std::map<std::string, std::string, std::less<>> headers;
  std::string body;
  // Counts streamed bytes as well as buffered ones, so maxBytes holds even when `body` stays
  // empty.
  size_t received = 0;
  Clock::time_point heard = Clock::now();  // the last bytes of the answer
  // Why a callback ended the transfer; none of these is a curl failure.
  bool redirectNext = false;  // a redirect we follow: its body is not needed
  bool tooLarge = false;
  bool callerStopped = false;
  std::optional<Error> callbackError;
  std::optional<Error> peerRefused;  // checkPeer's error
};

// curl passes one complete header line per call, not null-terminated. Returning anything but the
// full length makes curl abort the transfer. Exceptions are caught because they must not unwind
// through curl's C frames.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t total = size * count;
  hop->heard = Clock::now();
  try {
    std::string_view line = trimBlanks(std::string_view(data, total));
    if (line.starts_with("HTTP/")) {  // a new answer (after a 1xx, or a proxy's CONNECT)
      hop->headers.clear();
      size_t sp = line.find(' ');
      // Reads the number after the first space: "HTTP/1.1 404 Not Found" gives 404. Without a
      // space the status is 0.
      hop->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1)).c_str());
      return total;
    }
    if (line.empty()) {  // end of this answer's head
      // An interim answer such as 100 or 103 is followed by another status line, which clears
      // these headers, so nothing is decided yet.
      if (hop->status < 200) return total;
      if (hop->followRedirects && isRedirect(hop->status) && hop->headers.contains("location")) {
        hop->redirectNext = true;
        return 0;
      }
      auto cl = hop->headers.find("content-length");
      // Refuses a declared oversize before its body is transferred. A HEAD answer may state the
      // length of a body that never comes, so it is exempt. A length that is missing or does not
      // parse is left to onData's running count.
      if (!hop->headOnly && cl != hop->headers.end()) {
        int64_t n = 0;
        if (parseInt(cl->second, n) && n > 0 && static_cast<uint64_t>(n) > hop->req->maxBytes) {
          hop->tooLarge = true;
          return 0;
        }
      }
      // A followed redirect and an oversized answer have already returned above, so onHead does
      // not see them.
      if (!hop->headOnly && hop->req->onHead) hop->req->onHead(hop->status, hop->headers);
      return total;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return total;
    std::string name = toLowerASCII(trimBlanks(line.substr(0, colon)));
    std::string value(trimBlanks(line.substr(colon + 1)));
    // emplace leaves an existing entry alone, so a repeated header is appended by hand: "a" and
    // then "b" become "a, b".
    auto [it, fresh] = hop->headers.emplace(name, value);
    if (!fresh) it->second += ", " + value;
    return total;
  } catch (const std::exception& e) {
    hop->callbackError = Error(std::string("reading the answer's headers: ") + e.what());
    return 0;
  }
}

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t total = size * count;
  hop->heard = Clock::now();
  try {
    hop->received += total;
    // Tested before the chunk is passed on, so the chunk that crosses the limit is neither stored
    // nor streamed. With a limit of 10, chunks of 6 and 4 bytes pass and one more byte fails. The
    // second comparison catches `received` wrapping around.
    if (hop->received > hop->req->maxBytes || hop->received < total) {
      hop->tooLarge = true;
      return 0;
    }
    std::string_view chunk(data, total);
    if (hop->req->onBody) {
      if (!hop->req->onBody(chunk)) {
        hop->callerStopped = true;
        return 0;
      }
    } else {
      hop->body.append(chunk);
    }
    return total;
  } catch (const std::exception& e) {
    hop->callbackError = Error(std::string("handling the answer body: ") + e.what());
    return 0;
  }
}

// curl calls this once the connection is up and before it sends the request. The refusal is kept
// as an Error, since curl itself only learns that the callback aborted; doRequest restores its
// message and kind.
int onPrereq(void* user, char* ip, char* /*localIP*/, int port, int /*localPort*/) {
  auto* hop = static_cast<Hop*>(user);
  try {
    if (Status ok = hop->req->checkPeer(ip ? ip : "", port); !ok) {
      hop->peerRefused = ok.error();
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  } catch (const std::exception& e) {
    hop->callbackError = Error(std::string("checking the server's address: ") + e.what());
    return CURL_PREREQFUNC_ABORT;
  }
}

// `done` means only that curl finished, well or badly; the CURLcode returned beside it tells
// which. For the other values that code carries no information.
enum class Outcome { done, timedOut, stalled, cancelled };

// The easy handle has to leave the multi handle before either is cleaned up. Doing it in a
// destructor covers the early returns in runTransfer as well.
struct MultiGuard {
  CURLM* multi;
  CURL* easy;
  ~MultiGuard() {
    if (multi) {
      curl_multi_remove_handle(multi, easy);
      curl_multi_cleanup(multi);
    }
  }
};

// Runs one transfer through a multi handle, so a stop wakes it at once and
// the overall deadline is ours to hold.
// `stall` (when not 0) ends it once `heard` lies that far back.
Result<std::pair<Outcome, CURLcode>> runTransfer(CURL* easy, const std::stop_token& stop,
                                                 std::optional<Clock::time_point> deadline,
                                                 const Clock::time_point& heard,
                                                 std::chrono::milliseconds stall) {
  MultiGuard guard{curl_multi_init(), easy};
  if (!guard.multi) return fail("cannot make a transfer handle");
  if (curl_multi_add_handle(guard.multi, easy) != CURLM_OK) return fail("cannot start the transfer");
  CURLM* multi = guard.multi;
  // curl_multi_wakeup is the multi call that other threads may make. Declared after `guard`, this
  // callback is destroyed first, and its destructor waits for a running wake-up to end, so the
  // wake-up cannot touch a multi handle already cleaned up.
  std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
  Outcome outcome = Outcome::done;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return fail(std::string("transfer failed: ") + curl_multi_strerror(mc));
    // Completion is tested before stop and deadline, so a transfer that finished in this round
    // counts as done even if a stop arrived meanwhile.
    if (running == 0) break;
    if (stop.stop_requested()) {
      outcome = Outcome::cancelled;
      break;
    }
    int waitMs = 1000;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        outcome = Outcome::timedOut;
        break;
      }
      // The cast above drops fractions of a millisecond, so one is added to avoid waking just
      // short of the deadline. With 250 ms left the poll waits at most 251 ms; with 5000 ms left
      // it waits at most 1000.
      waitMs = static_cast<int>(std::min<int64_t>(left.count() + 1, waitMs));
    }
    if (stall.count() > 0) {
      // `heard` refers to the Hop's field, which the callbacks update inside curl_multi_perform on
      // this same thread. Reading it again each round pushes the limit back whenever bytes arrive,
      // without a lock.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(heard + stall - Clock::now());
      if (left.count() <= 0) {
        outcome = Outcome::stalled;
        break;
      }
      waitMs = static_cast<int>(std::min<int64_t>(left.count() + 1, waitMs));
    }
    mc = curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    if (mc != CURLM_OK) return fail(std::string("transfer failed: ") + curl_multi_strerror(mc));
  }
  CURLcode code = CURLE_OK;
  // A failed transfer also brings `running` to 0, so its result has to be fetched from the message
  // queue.
  if (outcome == Outcome::done) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
    }
  }
  return std::pair{outcome, code};
}

// Prefers the most specific text available: the system's error for a failed connect, then curl's
// error buffer, then curl's general text for the code.
std::string curlFailure(CURLcode code, CURL* easy, const char* errbuf, const HttpRequest& req) {
  switch (code) {
    case CURLE_COULDNT_CONNECT: {
      long osErr = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr);
      if (osErr != 0) return toLowerASCII(std::strerror(static_cast<int>(osErr)));
      break;
    }
    case CURLE_OPERATION_TIMEDOUT:  // only the connect limit is curl's to hold
      return "connect timed out after " +
             formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(req.connectTimeout).count());
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return "the server's certificate is not the pinned one";
    case CURLE_PEER_FAILED_VERIFICATION: {
      std::string_view why = errbuf;
      // 25 is the length of that prefix. "SSL certificate problem: certificate has expired" ends
      // up as "certificate not trusted: certificate has expired".
      if (why.starts_with("SSL certificate problem: ")) why.remove_prefix(25);
      return "certificate not trusted: " + lowerFirst(std::string(why));
    }
    default:
      break;
  }
  return errbuf[0] != 0 ? lowerFirst(errbuf) : lowerFirst(curl_easy_strerror(code));
}

// Holds references only. The strings belong to doRequest and must outlive the transfer, not just
// the call to configure, because curl keeps a pointer to the body.
struct HopSetup {
  const std::string& method;
  const std::string& url;
  const std::string& body;
  const std::vector<std::pair<std::string, std::string>>& headers;
  const std::string& pin;
};

// `list` and `connectTo` are references so that the caller owns whatever was appended, even when
// configure gives up halfway.
Status configure(CURL* e, const HttpRequest& req, const HopSetup& s, curl_slist*& list,
                 curl_slist*& connectTo, char* errbuf, Hop& hop) {
  // curl_easy_setopt is variadic and converts nothing, so numbers must be passed with the exact
  // type the option expects: hence 1L, the casts to long and curl_off_t.
  auto set = [&](CURLoption opt, auto value) -> Status {
    CURLcode c = curl_easy_setopt(e, opt, value);
    if (c != CURLE_OK) return fail(std::string("setting up the request: ") + curl_easy_strerror(c));
    return {};
  };
  TRY(set(CURLOPT_URL, s.url.c_str()));
  TRY(set(CURLOPT_PROTOCOLS_STR, "http,https"));
  // If curl followed redirects itself, the later hops would skip checkURL and the filter on
  // credential headers.
  TRY(set(CURLOPT_FOLLOWLOCATION, 0L));
  // Keeps curl from using signals for its timeouts, which would not work in a process with several
  // threads.
  TRY(set(CURLOPT_NOSIGNAL, 1L));
  TRY(set(CURLOPT_ERRORBUFFER, errbuf));
  TRY(set(CURLOPT_HEADERFUNCTION, &onHeader));
  TRY(set(CURLOPT_HEADERDATA, static_cast<void*>(&hop)));
  TRY(set(CURLOPT_WRITEFUNCTION, &onData));
  TRY(set(CURLOPT_WRITEDATA, static_cast<void*>(&hop)));
  TRY(set(CURLOPT_TCP_KEEPALIVE, 1L));
  if (req.checkPeer) {
    TRY(set(CURLOPT_PREREQFUNCTION, &onPrereq));
    TRY(set(CURLOPT_PREREQDATA, static_cast<void*>(&hop)));
  }
  if (req.receiveBuffer > 0) TRY(set(CURLOPT_BUFFERSIZE, static_cast<long>(req.receiveBuffer)));
  if (req.connectTimeout.count() > 0) {
    TRY(set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count())));
  }

  // POST, PUT and PATCH send a body even when it is empty, so the server sees a length of 0. Other
  // methods send one only if there are bytes: a DELETE without a body goes out bare.
  bool sendsBody = !s.body.empty() || s.method == "POST" || s.method == "PUT" || s.method == "PATCH";
  if (s.method == "HEAD") {
    TRY(set(CURLOPT_NOBODY, 1L));
  } else if (s.method == "GET" && !sendsBody) {
    TRY(set(CURLOPT_HTTPGET, 1L));
  } else {
    if (sendsBody) {
      // curl does not copy this buffer. The explicit size lets the body contain zero bytes, which
      // would otherwise end it early.
      TRY(set(CURLOPT_POSTFIELDS, s.body.data()));
      TRY(set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body.size())));
    }
    // POSTFIELDS has switched curl to POST; this replaces only the word in the request line. A PUT
    // with a body is therefore sent as a POST under another name, and so is a GET with a body.
    if (s.method != "POST") TRY(set(CURLOPT_CUSTOMREQUEST, s.method.c_str()));
  }

  for (const auto& [name, value] : s.headers) {
    // In curl's list syntax "Name:" removes a header, while "Name;" sends it with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // On failure curl_slist_append returns null and leaves the old list intact. Assigning the
    // result straight to `list` would lose it.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return fail("setting up the request: out of memory");
    list = next;
  }
  auto add = [&](const char* line) -> Status {
    curl_slist* next = curl_slist_append(list, line);
    if (!next) return fail("setting up the request: out of memory");
    list = next;
    return {};
  };
  if (!hasHeader(s.headers, "user-agent")) TRY(add(("User-Agent: " + std::string(kUserAgent)).c_str()));
  // curl would add a form type to every body and wait a second for a
  // "100 Continue" before large ones.
  if (sendsBody && !hasHeader(s.headers, "content-type")) TRY(add("Content-Type:"));
  if (!hasHeader(s.headers, "expect")) TRY(add("Expect:"));
  // curl keeps the pointer and not a copy, so the list must not be freed until the transfer is
  // over.
  TRY(set(CURLOPT_HTTPHEADER, list));

  TRY(set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  // A pin replaces the authority and host name checks; curl still compares the server's key with
  // it and fails on a mismatch. This branch comes first so that a pin also wins over `skip`.
  if (!s.pin.empty()) {
    TRY(set(CURLOPT_SSL_VERIFYPEER, 0L));
    TRY(set(CURLOPT_SSL_VERIFYHOST, 0L));
    TRY(set(CURLOPT_PINNEDPUBLICKEY, s.pin.c_str()));
  } else if (req.tls.verify == TlsVerify::skip) {
    TRY(set(CURLOPT_SSL_VERIFYPEER, 0L));
    TRY(set(CURLOPT_SSL_VERIFYHOST, 0L));
  } else {
    TRY(set(CURLOPT_SSL_VERIFYPEER, 1L));
    TRY(set(CURLOPT_SSL_VERIFYHOST, 2L));
    if (!req.tls.caFile.empty()) TRY(set(CURLOPT_CAINFO, req.tls.caFile.c_str()));
  }

  for (const auto& entry : req.connectTo) {
    curl_slist* next = curl_slist_append(connectTo, entry.c_str());
    if (!next) return fail("setting up the request: out of memory");
    connectTo = next;
  }
  if (connectTo) TRY(set(CURLOPT_CONNECT_TO, connectTo));

  auto parts = splitURL(s.url);
  // Evaluated for each hop, so a redirect from an outside host to loopback drops the proxy at that
  // point.
  if (req.proxy == ProxyUse::none || (parts && isLoopbackHost(parts->host))) {
    TRY(set(CURLOPT_PROXY, ""));  // an empty proxy overrides the environment's
  }
  return {};
}

std::string originOf(const std::string& url) {
  auto p = splitURL(url);
  return p ? p->scheme + "://" + p->host + ":" + p->port : url;
}

// Headers that carry credentials: they go only to the first URL's origin
// (curl's own rule when it follows redirects itself).
bool isCredential(const std::pair<std::string, std::string>& h) {
  return headerIs(h, "authorization") || headerIs(h, "cookie") || headerIs(h, "proxy-authorization");
}

// Settles once what all hops share (pin, deadline, stall limit, first origin), then loops.
// `method`, `url`, `body` and `baseHeaders` are copies because a redirect may change them while
// the request is const.
Result<HttpResponse> doRequest(const HttpRequest& req) {
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string url = req.url;
  auto what = [&](std::string_view m, const std::string& at) {
    return format("%s %s: %s", method, shownURL(at), m);
  };

  if (CURLcode c = globalInit(); c != CURLE_OK) {
    return fail(what(std::string("cannot start the HTTP library: ") + curl_easy_strerror(c), url));
  }
  for (const auto& [name, value] : req.headers) {
    // A line break inside a value would begin a new header line, and a colon or blank in a name
    // would shift where the name ends, so such headers are refused before anything is sent.
    if (name.empty() || name.find_first_of(":\r\n \t") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return fail(Error::badRequest(what(format("invalid header %q", name), url)));
    }
  }
  std::string pin;
  if (!req.tls.pinnedCertPEM.empty()) {
    auto p = pinOf(req.tls.pinnedCertPEM);
    if (!p) return fail(what(p.error().message(), url));
    // The same pin applies to every hop, so an https redirect target must present the same key
    // too.
    pin = std::move(*p);
  }

  std::optional<Clock::time_point> deadline;
  // Fixed before the loop, so redirects share one budget: with a limit of 30 s, a first hop of 20
  // s leaves 10 s for the rest.
  if (req.timeout.count() > 0) deadline = Clock::now() + req.timeout;
  std::chrono::milliseconds stall = req.stallTimeout;
  // With an overall limit and no stall limit, stall detection is off, which runTransfer reads from
  // 0. Without either, kDefaultStall keeps a silent server from holding the call forever.
  if (stall.count() <= 0) stall = deadline ? std::chrono::milliseconds(0) : kDefaultStall;
  auto timedOut = [&](const std::string& at) {
    return Error::timeout(what(
        "timed out after " +
            formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(req.timeout).count()),
        at));
  };

  std::string body = req.body;
  std::vector<std::pair<std::string, std::string>> baseHeaders = req.headers;
  const std::string firstOrigin = originOf(url);
  bool follow = req.redirects == RedirectMode::follow;

  // One pass per hop; `hops` counts the redirects already followed. The loop is left only through
  // a return.
  for (int hops = 0;; ++hops) {
    if (req.stop.stop_requested()) return fail(Error::cancelled(what("cancelled", url)));
    if (deadline && Clock::now() >= *deadline) return fail(timedOut(url));
    // Every hop, the first included, is plain HTTP(S): a redirect to
    // "file:" or another scheme curl knows is refused here.
    auto parts = splitURL(url);
    if (!parts) return fail(what("invalid URL", url));
    if (parts->scheme != "http" && parts->scheme != "https") {
      return fail(what(format("unsupported protocol scheme %q", parts->scheme), url));
    }
    if (parts->host.empty()) return fail(what("invalid URL", url));
    if (req.checkURL) {
      Status ok;
      try {
        ok = req.checkURL(url);
      } catch (const std::exception& e) {
        ok = fail(std::string("checking the address: ") + e.what());
      }
      if (!ok) return fail(Error(what(ok.error().message(), url), ok.error().kind()));
    }

    std::vector<std::pair<std::string, std::string>> headers;
    // Compared with the first origin, not the previous hop's, and filtered from the full set each
    // time. After a redirect from A to B and back to A, the credentials are sent to A again.
    bool sameOrigin = originOf(url) == firstOrigin;
    for (const auto& h : baseHeaders) {
      if (sameOrigin || !isCredential(h)) headers.push_back(h);
    }

    EasyPtr easy(curl_easy_init());
    if (!easy) return fail(what("cannot make a request handle", url));
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* rawList = nullptr;
    curl_slist* rawConnectTo = nullptr;
    Hop hop;
    hop.req = &req;
    hop.followRedirects = follow;
    hop.headOnly = method == "HEAD";
    Status configured = configure(easy.get(), req, HopSetup{method, url, body, headers, pin}, rawList,
                                  rawConnectTo, errbuf, hop);
    // The lists get their owners before the result is checked, so they are freed when configure
    // failed and stay alive through the transfer when it did not.
    SlistPtr list(rawList);
    SlistPtr connectList(rawConnectTo);
    if (!configured) return fail(what(configured.error().message(), url));

    // Setting up the handle must not count towards the stall limit.
    hop.heard = Clock::now();
    auto ran = runTransfer(easy.get(), req.stop, deadline, hop.heard, stall);
    if (!ran) return fail(what(ran.error().message(), url));
    auto [outcome, code] = *ran;
    if (outcome == Outcome::cancelled) return fail(Error::cancelled(what("cancelled", url)));
    if (outcome == Outcome::timedOut) return fail(timedOut(url));
    if (outcome == Outcome::stalled) {
      return fail(Error::timeout(what(
          "nothing arrived for " +
              formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(stall).count()),
          url)));
    }
    // A callback that stops the transfer makes curl report a general error, so the recorded
    // reasons are examined before `code`.
    if (hop.peerRefused) return fail(Error(what(hop.peerRefused->message(), url), hop.peerRefused->kind()));
    if (hop.callbackError) return fail(what(hop.callbackError->message(), url));
    if (hop.tooLarge) {
      return fail(Error::tooLarge(what(format("answer too large (more than %d bytes)", req.maxBytes), url)));
    }
    // Both flags mark a deliberate stop: curl reports an error, yet the answer's head is complete
    // and usable.
    if (code != CURLE_OK && !hop.redirectNext && !hop.callerStopped) {
      Error e(what(curlFailure(code, easy.get(), errbuf, req), url));
      if (code == CURLE_OPERATION_TIMEDOUT) e = Error::timeout(e.message());
      return fail(e);
    }

    if (hop.redirectNext) {
      // With maxRedirects 10, redirects met at hops 0 to 9 are followed and the eleventh fails, so
      // at most 11 requests are sent. With 0, the first redirect is already an error.
      if (hops >= req.maxRedirects) {
        return fail(what(format("stopped after %d redirects", req.maxRedirects), url));
      }
      auto next = resolveLocation(url, hop.headers["location"]);
      if (!next) return fail(what(format("bad redirect location %q", hop.headers["location"]), url));
      // A POST answered with one of these continues as a GET without its body, so the headers
      // describing that body go too. 307 and 308 repeat the method and body unchanged; HEAD stays
      // HEAD.
      if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
        if (method != "GET" && method != "HEAD") {
          method = "GET";
          body.clear();
          std::erase_if(baseHeaders, [](const auto& h) {
            return headerIs(h, "content-type") || headerIs(h, "content-length");
          });
        }
      }
      url = std::move(*next);
      continue;
    }

    // Also reached by a redirect that is not followed, because of the mode or a missing Location,
    // and by a transfer that onBody stopped.
    HttpResponse resp;
    resp.status = hop.status;
    resp.headers = std::move(hop.headers);
    resp.body = std::move(hop.body);
    resp.finalUrl = url;
    return resp;
  }
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  // onHeader stores names in lower case, so lowering the wanted name is enough.
  auto it = headers.find(toLowerASCII(name));
  return it == headers.end() ? std::string() : it->second;
}

std::string statusLine(int status) {
  static const std::pair<int, const char*> reasons[] = {
      {200, "OK"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {410, "Gone"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, text] : reasons) {
    if (code == status) return format("%d %s", status, text);
  }
  return format("%d", status);
}

Result<HttpResponse> httpRequest(const HttpRequest& request) {
  try {
    return doRequest(request);
  } catch (const std::exception& e) {
    return fail(format("%s %s: %s", request.method, shownURL(request.url), e.what()));
  }
}

Status secureHop(const std::string& url) {
  std::string u = toLowerASCII(url);
  if (u.starts_with("https://")) return {};
  if (u.starts_with("http://")) {
    // Without a path the search returns npos, and the resulting huge count makes substr run to the
    // end of the string.
    std::string host = u.substr(7, u.find_first_of("/?#", 7) - 7);
    if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    // Has to come before the cut at the first colon, since an IPv6 literal contains colons itself.
    if (host == "[::1]" || host.starts_with("[::1]:")) return {};
    host = host.substr(0, host.find(':'));
    // 127.x.y.z as a literal: a name such as 127.example.com can lead anywhere.
    bool loopV4 = host.starts_with("127.") && std::count(host.begin(), host.end(), '.') == 3 &&
                  host.find_first_not_of("0123456789.") == std::string::npos;
    if (host == "localhost" || loopV4) return {};
  }
  return fail(format("refused: %s is not an https address", url));
}

Result<HttpResponse> httpGet(const std::string& url, HttpRequest options) {
  options.method = "GET";
  options.url = url;
  // A body left over in `options` would otherwise be sent along with the GET.
  options.body.clear();
  return httpRequest(options);
}

Result<HttpResponse> httpPostJSON(const std::string& url, const nlohmann::json& body, HttpRequest options) {
  auto text = encodeJSON(body);
  if (!text) return fail(format("POST %s: %s", shownURL(url), text.error().message()));
  options.method = "POST";
  options.url = url;
  options.body = std::move(*text);
  // The name is matched in any case, so a caller's "content-type" is not joined by a second one.
  if (!hasHeader(options.headers, "content-type")) {
    options.headers.emplace_back("Content-Type", "application/json");
  }
  return httpRequest(options);
}

Result<DownloadResult> httpDownload(const HttpRequest& request, const std::string& path,
                                    std::string_view expectedSHA256, mode_t mode) {
  const std::string method = request.method.empty() ? "GET" : request.method;
  auto what = [&](std::string_view m) { return format("%s %s: %s", method, shownURL(request.url), m); };

  // The temporary file lies in the same folder as the target, hence on the same file system, where
  // a rename can replace the target in one step.
  std::string tmp = path + ".tmp";
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) TRY(makeDirs(parent.string()));
  // plain write: the download's temporary copy, made new and renamed over
  // the path when whole.
  int fd = TRY(createFresh(tmp, mode));
  sys::FdCloser closer(fd);
  // Created only after createFresh has succeeded, so a failure there deletes nothing. From here on
  // every return removes the temporary file unless `keep` is set.
  struct RemoveTmp {
    const std::string& tmp;
    bool keep = false;
    ~RemoveTmp() {
      if (!keep) ::unlink(tmp.c_str());
    }
  } removeTmp{tmp};

  Sha256 sha;
  uint64_t bytes = 0;
  std::optional<Error> writeError;
  bool callerStopped = false;
  HttpRequest r = request;
  // Writes first, then hashes and counts, then tells the caller, so the digest and the byte count
  // cover exactly what was written. The lambda refers to locals, which is fine because `r` does
  // not outlive this function.
  r.onBody = [&](std::string_view chunk) {
    if (auto w = sys::writeAll(fd, chunk, tmp); !w) {
      writeError = w.error();
      return false;
    }
    sha.update(chunk);
    bytes += chunk.size();
    if (request.onBody && !request.onBody(chunk)) {
      callerStopped = true;
      return false;
    }
    return true;
  };
  auto resp = httpRequest(r);
  if (!resp) return fail(resp.error());
  // When onBody returns false, httpRequest still reports success. Without these two checks a
  // truncated file could go on to be renamed into place.
  if (writeError) return fail(writeError->context(what("saving")));
  if (callerStopped) return fail(Error::cancelled(what("download stopped")));
  // The status is examined only now, so the body of an error answer has already gone to the
  // temporary file and to the caller's onBody; the file is then removed.
  if (!resp->ok()) return fail(what(format("status %d", resp->status)));

  // Data must reach the disk before the rename; otherwise a crash could leave `path` naming a file
  // with missing contents.
  if (::fsync(fd) != 0) return fail(Error::fromErrno("fsync", tmp, errno));
  TRY(closer.close(tmp));
  std::string digest = hexEncode(sha.digest());
  if (!expectedSHA256.empty() && toLowerASCII(trimSpace(expectedSHA256)) != digest) {
    return fail(what(format("SHA-256 mismatch: got %s, want %s", digest, toLowerASCII(expectedSHA256))));
  }
  TRY(sys::rename(tmp, path));
  // Set only after the rename, so a failed rename still removes the temporary file.
  removeTmp.keep = true;

  DownloadResult out;
  out.status = resp->status;
  out.bytes = bytes;
  out.sha256 = std::move(digest);
  out.finalUrl = resp->finalUrl;
  return out;
}

}  // namespace tessary::base
