// What the files over OpenSSL share: ownership of its objects and its error
// text. Needs no OpenSSL header itself.
#pragma once

#include <memory>
#include <string_view>

#include "base/sys/result.h"

namespace tessary::core {

// std::unique_ptr<EVP_PKEY, SslFree<EVP_PKEY_free>> and the like.
template <auto Free>
struct SslFree {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};

// "<what>: <OpenSSL's reason>", leaving the thread's error queue empty.
base::Error sslError(std::string_view what);

}  // namespace tessary::core
