#include "hub/phone/phone_caps.h"

#include "base/sys/files.h"
#include "hub/core/dirs.h"

namespace tessary::phone {

std::string phoneCapsPath() { return core::DataDir() + "/phone-caps"; }

void notePhoneCaps(const std::string& caps) {
  if (caps.empty()) return;
  auto old = base::readFileLimited(phoneCapsPath(), 64 << 10);
  if (old && *old == caps) return;
  (void)base::writeFileAtomic(phoneCapsPath(), caps, 0600);
}

}  // namespace tessary::phone
