// docs_fuzz TARGET [--seconds N] [--seed S] [--corpus DIR] [--keep DIR]:
// (N defaults to TESSARY_FUZZ_SECONDS, else 5) a seeded mutation loop over one reader (pdf, docx, xlsx, pptx or html), built
// with ASan and UBSan. It runs the kept regression inputs of the corpus
// folder first, then mutated inputs for N seconds. Each input must end
// within 60 s of CPU time (one that reaches the reader's work budgets takes
// seconds under the sanitizers) and 512 MiB; a crash, a sanitizer report or an overrun
// writes the input into the keep folder and fails.
#include <archive.h>
#include <archive_entry.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hub/docs/fetch_page.h"
#include "hub/docs/office.h"
#include "hub/docs/pdf_text.h"
#include "seeds.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kInputTime = std::chrono::seconds(60);
constexpr size_t kInputMemory = 512u << 20;

std::string target;
std::string keepDir = ".";
// The input being read, for the death callback; written only between inputs.
std::string current;
// The reading thread's CPU time (not the wall clock: a busy machine must
// not fail the loop) when the input started; 0 between inputs.
std::atomic<int64_t> startedAt{0};
clockid_t readerClock;

int64_t readerNanos() {
  timespec ts{};
  clock_gettime(readerClock, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec + 1;
}

void keepInput(const char* why) {
  std::hash<std::string> h;
  std::string path = keepDir + "/" + target + "-" + std::to_string(h(current)) + ".bin";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(current.data(), 1, current.size(), f);
    std::fclose(f);
  }
  std::fprintf(stderr, "docs_fuzz: %s; the input is kept as %s\n", why, path.c_str());
}

void onDeath() { keepInput("a sanitizer report"); }
void onSignal(int sig) {
  keepInput(strsignal(sig));
  signal(sig, SIG_DFL);
  raise(sig);
}

// What the reader holds: the live heap, not the process's resident size,
// which under ASan also counts the quarantine of freed blocks (256 MiB by
// default) and fills up on any input that allocates and frees a lot.
// (GCC ships no allocator_interface.h; the runtime has the call.)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
size_t heapBytes() { return __sanitizer_get_current_allocated_bytes(); }

// Watches the running input's time and the process's memory.
void watchdog() {
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int64_t s = startedAt.load();
    if (s == 0) continue;
    auto ran = std::chrono::nanoseconds(readerNanos() - s);
    if (ran > kInputTime) {
      keepInput("an input ran past 60 s (or a sanitizer report above took that long)");
      std::_Exit(3);
    }
    if (heapBytes() > kInputMemory) {
      keepInput("an input took more than 512 MiB");
      std::_Exit(3);
    }
  }
}

void runOne(const std::string& input) {
  current = input;
  startedAt = readerNanos();
  if (target == "html") {
    (void)tessary::docs::pageText(input, "https://example.com/a/b");
  } else if (target == "pdf") {
    auto r = tessary::docs::pdfText(input);
    if (r && r->size() > tessary::docs::kPdfTextLimit + 64) {
      keepInput("a text past the cut");
      std::_Exit(4);
    }
  } else {
    auto r = tessary::docs::officeAsText(input, "." + target);
    if (r && r->text.size() > tessary::docs::kPdfTextLimit + 64) {
      keepInput("a text past the cut");
      std::_Exit(4);
    }
  }
  startedAt = 0;
}

// Office packages: the parts are mutated as text, then packed again, or
// the packed bytes are mutated.
la_ssize_t appendOut(archive*, void* out, const void* data, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

std::string pack(const std::vector<std::pair<std::string, std::string>>& parts, bool deflate) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (!deflate) archive_write_set_format_option(a, "zip", "compression", "store");
  archive_write_set_bytes_in_last_block(a, 1);
  bool ok = archive_write_open(a, &out, nullptr, appendOut, nullptr) == ARCHIVE_OK;
  for (const auto& [name, data] : parts) {
    if (!ok) break;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    ok = archive_write_header(a, e) == ARCHIVE_OK &&
         archive_write_data(a, data.data(), data.size()) == static_cast<la_ssize_t>(data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

const char* const kPdfWords[] = {
    " obj ",  "endobj", "stream\n", "\nendstream", "[",        "]",        "<<",      ">>",
    "(",      ")",      "<",        ">",          "/Type /Pages", "/Type /Page", "/Kids [", " 0 R",
    "/Contents", "/Resources", "/Font", "/XObject", "/Form", "/ToUnicode", "/Length 5", "/Length 9 0 R",
    "/Filter /FlateDecode", "/ObjStm /N 9 /First 3", "/Predictor 12 /Columns 4", "BT", "ET",
    "Tj", "TJ", "Td", "Tm", "Tf", "Do", "'", "\"", "T*", "BI", "ID", "EI", "beginbfrange",
    "endbfrange", "beginbfchar", "endbfchar", "begincodespacerange", "endcodespacerange",
    "<0000> <FFFF> <0041>", "<D835DC00>", "/Encrypt", "%PDF-1.7", "\\", "\\1", "-250", "1e308",
    "99999999999999999999", "-1", "0", " 1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj ",
};
const char* const kXmlWords[] = {
    "<",     ">",     "</",   "/>",   "<w:p>", "</w:p>", "<w:t>", "</w:t>", "<w:tbl>", "</w:tbl>",
    "<w:tr>", "<w:tc>", "<w:br/>", "<w:numPr/>", "<w:pStyle w:val=\"Heading9\"/>", "<row>",
    "</row>", "<c r=\"ZZZZZZZZZZZZZZ1\" t=\"s\">", "<c t=\"b\">", "<v>", "</v>", "<si>", "</si>",
    "<rPh>", "<a:p>", "<a:t>", "&amp;", "&#x10FFFF;", "&#0;", "&bogus;", "<![CDATA[", "]]>",
    "<!--", "-->", "<?x ?>", "<!DOCTYPE x [<!ENTITY e \"e\">]>", "\"", "'", "=", "99999999999",
};

template <size_t N>
std::string pick(std::mt19937_64& rng, const char* const (&words)[N]) {
  return words[rng() % N];
}

void mutateBytes(std::mt19937_64& rng, std::string& s, bool xml) {
  int rounds = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < rounds; ++i) {
    size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 7) {
      case 0:
        if (!s.empty() && at < s.size()) s[at] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(at, xml ? pick(rng, kXmlWords) : pick(rng, kPdfWords));
        break;
      case 2: {
        size_t n = std::min<size_t>(rng() % 64, s.size() - std::min(at, s.size()));
        s.erase(at, n);
        break;
      }
      case 3: {  // repeat a piece many times
        size_t n = std::min<size_t>(1 + rng() % 32, s.size() - std::min(at, s.size()));
        std::string piece = s.substr(at, n);
        size_t times = 1 + rng() % 2000;
        std::string rep;
        for (size_t k = 0; k < times && rep.size() < (1 << 20); ++k) rep += piece;
        s.insert(at, rep);
        break;
      }
      case 4:
        if (at < s.size()) s.resize(at);  // truncated
        break;
      case 5: {  // a number changed
        size_t d = s.find_first_of("0123456789", at);
        if (d != std::string::npos) s.replace(d, 1, std::to_string(rng() % 100000));
        break;
      }
      default: {
        size_t n = std::min<size_t>(rng() % 256, s.size() - std::min(at, s.size()));
        std::string piece = s.substr(at, n);
        s.insert(rng() % (s.size() + 1), piece);
      }
    }
    if (s.size() > (8u << 20)) s.resize(8u << 20);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: docs_fuzz pdf|docx|xlsx|pptx|html [--seconds N] [--seed S] [--corpus DIR] [--keep DIR]\n");
    return 2;
  }
  target = argv[1];
  double seconds = 5;
  if (const char* env = std::getenv("TESSARY_FUZZ_SECONDS"); env && *env) seconds = std::atof(env);
  uint64_t seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  std::string corpus;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--seconds") seconds = std::atof(argv[i + 1]);
    if (k == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--corpus") corpus = argv[i + 1];
    if (k == "--keep") keepDir = argv[i + 1];
  }
  if (target != "pdf" && target != "docx" && target != "xlsx" && target != "pptx" && target != "html") {
    std::fprintf(stderr, "docs_fuzz: unknown target %s\n", target.c_str());
    return 2;
  }
  // The readers write their temporary files here, not in the real /tmp.
  std::string tmp = (fs::temp_directory_path() / ("docs-fuzz-" + std::to_string(getpid()))).string();
  fs::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  fs::create_directories(keepDir);
  __sanitizer_set_death_callback(onDeath);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(sig, onSignal);
  pthread_getcpuclockid(pthread_self(), &readerClock);
  std::thread(watchdog).detach();

  size_t runs = 0;
  // Kept regressions first: files named <target>-*.
  if (!corpus.empty() && fs::is_directory(corpus)) {
    for (const auto& e : fs::directory_iterator(corpus)) {
      if (!e.path().filename().string().starts_with(target + "-")) continue;
      std::ifstream f(e.path(), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      runOne(data);
      ++runs;
    }
  }

  std::printf("docs_fuzz %s: seed %llu\n", target.c_str(), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  if (target == "html") {
    std::vector<std::string> seeds = tessary::fuzzseeds::htmlSeeds();
    for (const std::string& s : seeds) runOne(s), ++runs;
    while (Clock::now() < deadline) {
      std::string s = seeds[rng() % seeds.size()];
      if (rng() % 4 == 0) s += seeds[rng() % seeds.size()];
      mutateBytes(rng, s, true);
      runOne(s);
      ++runs;
    }
  } else if (target == "pdf") {
    std::vector<std::string> seeds = tessary::fuzzseeds::pdfSeeds();
    for (const std::string& s : seeds) runOne(s), ++runs;
    while (Clock::now() < deadline) {
      std::string s = seeds[rng() % seeds.size()];
      if (rng() % 8 == 0) s += seeds[rng() % seeds.size()];  // an update appended
      mutateBytes(rng, s, false);
      runOne(s);
      ++runs;
    }
  } else {
    auto seeds = tessary::fuzzseeds::officeSeeds(target);
    for (const auto& parts : seeds) runOne(pack(parts, true)), ++runs;
    while (Clock::now() < deadline) {
      auto parts = seeds[rng() % seeds.size()];
      std::string packed;
      if (rng() % 4 != 0) {
        for (auto& [name, data] : parts) {
          if (rng() % 2 == 0) mutateBytes(rng, data, true);
        }
        packed = pack(parts, rng() % 2 == 0);
      } else {
        packed = pack(parts, rng() % 2 == 0);
        mutateBytes(rng, packed, false);
      }
      runOne(packed);
      ++runs;
    }
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  std::printf("docs_fuzz %s: %zu inputs, no failure\n", target.c_str(), runs);
  return 0;
}
