// Small media files that pass (or just miss) the assets library's
// signature tests, as data URLs.
#pragma once

#include <string>

#include "base/text/encoding.h"

namespace tessary::docs::fixtures {

// 16 bytes of PNG: the signature and the start of a header chunk; `salt`
// makes a different file (and so a different id).
inline std::string png(char salt = 'a') {
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHD", 15);
  s.push_back(salt);
  return s;
}
inline std::string jpeg() { return std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0", 14); }
inline std::string mp4Brand(const std::string& brand) {
  return std::string("\0\0\0\x18", 4) + "ftyp" + brand + std::string(8, '\0');
}
inline std::string webm(bool named) {
  return std::string("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01", 9) + (named ? "\x42\x82\x84webm" : "\x42\x82\x84mkvx") +
         std::string(8, '\0');
}

inline std::string dataURL(const std::string& mime, const std::string& bytes) {
  return "data:" + mime + ";base64," + base::base64Encode(bytes);
}

}  // namespace tessary::docs::fixtures
