// A stand-in for the Gallery on 127.0.0.1: files under "/gallery-base/",
// and "gallery/signed.json" naming each file's SHA-256, signed with the
// test key, which a program verifies against when its environment names it
// (TESSARY_GALLERY_KEY). A file can be changed after
// signing and the signature spoiled, to see the checks refuse them. Any
// thread may call it.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "hub/core/crypto.h"
#include "fakes/http_server.h"

namespace tessary::fakes {

class FakeGallery {
 public:
  FakeGallery();

  // The base address the program is given (TESSARY_GALLERY_BASE).
  std::string base() const { return server_.url("/gallery-base/"); }
  FakeHttpServer& server() { return server_; }

  // Serves `bytes` at `path` and signs the list anew.
  void put(const std::string& path, const std::string& bytes);
  // Serves other bytes at `path`, the signed list left as it was.
  void changeAfterSigning(const std::string& path, const std::string& bytes);
  // The next lists carry a signature over other bytes.
  void spoilSignature();
  // Every file answers this status from now on (0: as usual, -1: the
  // connection closes without an answer).
  void failWith(int status);
  // The test key's private half.
  static core::JWK testKey();
  // Its public half as the program takes it (TESSARY_GALLERY_KEY): the
  // uncompressed point, unpadded base64url. The constructor sets it in this
  // process's environment.
  static std::string publicKey();

 private:
  void sign();  // mu_ held

  FakeHttpServer server_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;   // mu_; what is served
  std::map<std::string, std::string> signed_;  // mu_; what the list names
  bool spoiled_ = false;                       // mu_
  int failWith_ = 0;                           // mu_
};

}  // namespace tessary::fakes
