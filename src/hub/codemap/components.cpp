#include "hub/codemap/components.h"

namespace tessary::codemap {

CompSection parseCompSection(const std::string&) { return {}; }

void addComponents(CodeMap&, const std::vector<std::string>&, const std::set<std::string>&,
                   const std::vector<std::string>&, const CompSection&, const CodeMapSettings&) {}

void decorateCodeMap(apphost::Desk&, std::string_view, CodeMap&, const code::CodeProject&) {}

}  // namespace tessary::codemap
