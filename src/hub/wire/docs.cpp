// The documents' answers: the Assets app's library, the web tools in front
// of a build ask, a discussion and a space's Build, Office files and PDFs as
// text, and the Documents view.
#include <string>
#include <string_view>
#include <utility>

#include "hub/apphost/desk.h"
#include "hub/builder/attachments.h"
#include "hub/builder/ops.h"
#include "hub/docs/assets.h"
#include "hub/docs/documents.h"
#include "hub/docs/fetch_page.h"
#include "hub/docs/office.h"
#include "hub/wire/hook_sets.h"
#include "hub/wire/web.h"

namespace tessary::wire {

builder::ToolSet withWebTools(builder::ToolSet tools) {
  auto web = docs::withWeb(std::move(tools.defs), std::move(tools.run));
  return builder::ToolSet{std::move(web.defs), std::move(web.run)};
}

void wireDocs(HookSets& sets) {
  // The Assets app's library, kept in its own folder.
  sets.bridge.assets = [](const std::string& dir, const std::string& op, const base::json& body) {
    return docs::AssetLib(dir).call(op, body);
  };
  sets.buildAsk.withWeb = withWebTools;
  sets.appTools.assetTool = docs::assetTool;
  // Office files and PDFs attached to an ask reach the agent as their text.
  builder::setOfficeAsText(
      [](std::string_view content, std::string_view ext) -> base::Result<builder::OfficeText> {
        auto t = TRY(docs::officeAsText(content, ext));
        return builder::OfficeText{std::move(t.text), std::move(t.ext)};
      });
  // The Documents view's op. Spaces and discussions add their documents
  // through docs::setDocNeighbours once they are built.
  builder::registerOp("documents", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return docs::documentsAPI(d, r);
  });
}

}  // namespace tessary::wire
