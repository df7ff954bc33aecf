// doctext FILE...: each file's text as an attachment becomes (PDF, .docx,
// .xlsx, .pptx by extension), or "FILE: error". For the benchmark, the fuzz
// corpus and checks by hand. With -q only the sizes and the PDF's page
// count are printed.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/sys/files.h"
#include "base/text/text.h"
#include "hub/docs/office.h"

int main(int argc, char** argv) {
  using namespace tessary;
  bool quiet = false;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-q") == 0) {
      quiet = true;
      continue;
    }
    std::string path = argv[i];
    auto data = base::readRegularFile(path, size_t(1) << 32);
    if (!data) {
      std::fprintf(stderr, "%s: cannot be read\n", path.c_str());
      status = 1;
      continue;
    }
    std::string ext = base::toLowerASCII(std::filesystem::path(path).extension().string());
    auto text = docs::officeAsText(*data, ext);
    if (!text) {
      std::printf("%s: %s\n", path.c_str(), text.error().message().c_str());
      status = 1;
      continue;
    }
    if (quiet) {
      size_t pages = 0;
      for (size_t p = text->text.find("## Page "); p != std::string::npos;
           p = text->text.find("## Page ", p + 1)) {
        if (p == 0 || text->text[p - 1] == '\n') ++pages;
      }
      std::printf("%s\t%zu bytes\t%zu pages\n", path.c_str(), text->text.size(), pages);
    } else {
      std::fwrite(text->text.data(), 1, text->text.size(), stdout);
    }
  }
  return status;
}
