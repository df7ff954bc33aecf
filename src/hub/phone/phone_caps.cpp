/*
 * Keeps the phone's latest list of abilities in one small file, rewritten only when it changes,
 * and answers questions from it.
 */
#include "hub/phone/phone_caps.h"

#include "base/sys/files.h"
#include "base/text/text.h"
#include "hub/core/dirs.h"

namespace tessary::phone {

std::string phoneCapsPath() { return core::DataDir() + "/phone-caps"; }

void notePhoneCaps(const std::string& caps) {
  if (caps.empty()) return;
  auto old = base::readFileLimited(phoneCapsPath(), 64 << 10);
  if (old && *old == caps) return;
  (void)base::writeFileAtomic(phoneCapsPath(), caps, 0600);
}

bool phoneHasInput() {
  auto caps = base::readFileLimited(phoneCapsPath(), 64 << 10);
  if (!caps) return false;
  // Spaces after commas count: "photo,input" matches, "photo, input" does not.
  for (const auto& word : base::split(base::trimSpace(*caps), ",")) {
    if (word == "input") return true;
  }
  return false;
}

}  // namespace tessary::phone
