// The code chat of a space's code folder (the "project_ask" op) and the
// sections of its brief that other subsystems write.
#include "hub/apphost/desk.h"
#include "hub/builder/ops.h"
#include "hub/code/code_chat.h"
#include "hub/codemap/arch.h"
#include "hub/wire/hook_sets.h"
#include "hub/wire/research.h"

namespace tessary::wire {

void wireCodeChat(HookSets&) {
  builder::registerOp("project_ask", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return code::projectAsk(d, r);
  });
  code::CodeChatHooks h;
  addResearchHooks(h);
  h.archBrief = codemap::archBrief;
  code::setCodeChatHooks(h);
}

}  // namespace tessary::wire
