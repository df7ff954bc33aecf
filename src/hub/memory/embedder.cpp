/*
 * Turns text into a fixed-size vector by signed feature hashing, and picks the embedder a
 * configuration gets. GetEmbedder tests for the model files on each call, then takes the model
 * from a cache keyed by folder or loads it, and falls back to one static Hashing object.
 * Hashing::Embed lowers the text, cuts it into tagged features, adds them into buckets and
 * normalises the sum. The cache and the logger have separate mutexes.
 */
#include "hub/memory/embedder.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include <blake2.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include "base/text/format.h"
#include "base/text/utf8.h"
#include "hub/memory/bert.h"

namespace tessary::memory {

namespace {

bool isCJK(char32_t r) {
  return (r >= 0x3040 && r <= 0x30FF) || (r >= 0x3400 && r <= 0x4DBF) ||
         (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0xF900 && r <= 0xFAFF) ||
         (r >= 0xAC00 && r <= 0xD7A3);
}

// An invalid sequence becomes the error rune, so the regex and the rune splitting after it work on
// valid UTF-8.
std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = base::utf8::decode(s, i);
    char32_t r = d.valid ? d.rune : base::utf8::kRuneError;
    base::utf8::append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    i += d.size;
  }
  return out;
}

std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto d = base::utf8::decode(s, i);
    out.push_back(d.rune);
    i += d.size;
  }
  return out;
}

std::string utf8Of(std::initializer_list<char32_t> rs) {
  std::string out;
  for (char32_t r : rs) base::utf8::append(out, r);
  return out;
}

struct LoggerSlot {
  std::mutex mu;
  MemoryLogger logger;
};

LoggerSlot& loggerSlot() {
  static LoggerSlot slot;
  return slot;
}

std::mutex& cacheMu() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, std::shared_ptr<const Embedder>>& cache() {
  static std::map<std::string, std::shared_ptr<const Embedder>> m;
  return m;
}

}  // namespace

// "Red cat" gives w:red, w:cat, b:red_cat and the five trigrams of "red cat", spaces included. One
// CJK character in a word splits the whole word into single characters (w:) and neighbouring pairs
// (g:), and keeps it out of the trigrams. Duplicates stay, so repeated words weigh more.
std::vector<std::string> hashFeatures(std::string_view text) {
  static const RE2 kWord(R"(([\p{L}\p{N}_]+))");
  std::string lower = lowerText(text);
  std::vector<std::string> words;
  re2::StringPiece input(lower);
  re2::StringPiece word;
  while (RE2::FindAndConsume(&input, kWord, &word)) words.emplace_back(word.data(), word.size());

  std::vector<std::string> features;
  std::string plainJoined;
  for (const std::string& w : words) {
    std::vector<char32_t> rs = runes(w);
    bool cjk = false;
    for (char32_t r : rs) cjk = cjk || isCJK(r);
    if (!cjk) {
      features.push_back("w:" + w);
      if (!plainJoined.empty()) plainJoined.push_back(' ');
      plainJoined += w;
      continue;
    }
    for (char32_t r : rs) features.push_back("w:" + utf8Of({r}));
    for (size_t i = 0; i + 1 < rs.size(); i++) features.push_back("g:" + utf8Of({rs[i], rs[i + 1]}));
  }
  for (size_t i = 0; i + 1 < words.size(); i++) {
    features.push_back("b:" + words[i] + "_" + words[i + 1]);
  }
  std::vector<char32_t> joined = runes(plainJoined);
  for (size_t i = 0; i + 2 < joined.size(); i++) {
    features.push_back("c:" + utf8Of({joined[i], joined[i + 1], joined[i + 2]}));
  }
  return features;
}

void normalize(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  if (sum == 0) return;
  float norm = static_cast<float>(std::sqrt(sum));
  for (float& x : v) x = x / norm;
}

std::vector<float> Hashing::Embed(std::string_view text) const {
  std::vector<float> v(kEmbedDims, 0.0f);
  blake2b_state state;
  for (const std::string& f : hashFeatures(text)) {
    // Bytes 0 to 3 of the digest choose the bucket and the low bit of byte 4 the sign, so
    // different features that share a bucket can cancel instead of always adding up. Changing any
    // of this makes new vectors incomparable with stored ones.
    uint8_t digest[8];
    blake2b_init(&state, sizeof digest);
    blake2b_update(&state, reinterpret_cast<const uint8_t*>(f.data()), f.size());
    blake2b_final(&state, digest, sizeof digest);
    uint32_t word;
    std::memcpy(&word, digest, 4);  // little-endian host
    uint32_t bucket = word % kEmbedDims;
    v[bucket] += (digest[4] & 1) ? 1.0f : -1.0f;
  }
  normalize(v);
  return v;
}

bool ModelPresent(const std::string& modelDir) {
  struct ::stat st {};
  if (::stat((modelDir + "/onnx/model.onnx").c_str(), &st) != 0 || st.st_size < 1000000) return false;
  return ::stat((modelDir + "/tokenizer.json").c_str(), &st) == 0;
}

std::shared_ptr<const Embedder> GetEmbedder(const Config& cfg) {
  static const auto hashing = std::make_shared<const Hashing>();
  std::string dir = cfg.ModelDir();
  if (!ModelPresent(dir)) return hashing;
  // Held through the load as well, so two threads asking for the same folder do not both load it.
  std::lock_guard lock(cacheMu());
  auto it = cache().find(dir);
  if (it != cache().end()) return it->second;
  auto loaded = LoadBert(dir);
  // A failure is not cached, so the next call tries again. The logger runs under the cache lock
  // here and must not call GetEmbedder.
  if (!loaded) {
    memLog(base::format("memory: could not load the model in %s (%v); using the hashing embedder",
                        dir, loaded.error()));
    return hashing;
  }
  cache()[dir] = *loaded;
  return *loaded;
}

void SetLogger(MemoryLogger logger) {
  auto& slot = loggerSlot();
  std::lock_guard lock(slot.mu);
  slot.logger = std::move(logger);
}

void memLog(const std::string& line) {
  auto& slot = loggerSlot();
  // The copy lets the logger run with the mutex released, so it may itself call memLog or
  // SetLogger without deadlock.
  MemoryLogger logger;
  {
    std::lock_guard lock(slot.mu);
    logger = slot.logger;
  }
  if (logger) logger(line);
}

}  // namespace tessary::memory
