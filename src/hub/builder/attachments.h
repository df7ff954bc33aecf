// Files the person attaches to an ask: checked, written into the folder's
// "_attached" for the length of that one ask, announced to the agent, and
// read or copied into the app by the agent's tools. Nothing here holds
// state or a lock; any request or tool-call thread may call it. The caller
// of saveAttachments removes "_attached" when the ask ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/builds.h"

namespace tessary::builder {

// One attached file as the ask carries it; JSON keys name, mime, data
// (standard base64 with padding).
struct Attachment {
  std::string name;
  std::string mime;
  std::string data;
};
// The ask's "attachments": items that are not objects, and keys that are
// not strings, read as empty.
std::vector<Attachment> attachmentsFromJSON(const base::json& list);

inline constexpr size_t kMaxAttachments = 8;
inline constexpr int64_t kMaxAttachmentBytes = 4 * 1024 * 1024;
inline constexpr const char* kAttachedDir = "_attached";

// Nothing when all may be sent; else a badRequest error the desk answers
// with status 400.
[[nodiscard]] base::Status checkAttachments(const std::vector<Attachment>& list);

// Writes the list into <folder>/_attached; the saved names in order. No
// attachments: no names, nothing made. A failure stops the loop; files
// already written stay until the caller's clean-up.
[[nodiscard]] base::Result<std::vector<std::string>> saveAttachments(
    const std::string& folder, const std::vector<Attachment>& list);

// The app build's prompt note; empty for no names.
std::string attachNote(const std::vector<std::string>& names);

// What the desk's other AI sessions get from withAttachments.
struct Attached {
  base::json tools = base::json::array();
  core::LocalTools run;
  std::string note;
  std::function<void()> cleanup;
};
// Saves the list into <folder>/_attached and adds view_attachment to the
// tools; without attachments everything stays as it was. On failure
// "_attached" is removed again.
[[nodiscard]] base::Result<Attached> withAttachments(const std::string& folder,
                                                     const std::vector<Attachment>& list,
                                                     base::json tools, core::LocalTools run);
// The same in a folder of this ask's own below <folder>/_attached, for a
// session whose asks share one folder: a second ask sent while one runs
// (and refused as busy) then neither writes over nor removes the files of
// the one running. The clean-up removes the ask's folder, and _attached
// with the last of them.
[[nodiscard]] base::Result<Attached> withAskAttachments(const std::string& folder,
                                                        const std::vector<Attachment>& list, base::json tools,
                                                        core::LocalTools run);

// The tool results of view_attachment and keep_attachment.
base::json viewAttachment(const std::string& folder, const std::string& name);
base::json keepAttachment(const std::string& appDir, const std::string& name,
                          const std::string& path);

// <folder>/_attached/<name>, or the error "the name of an attached file, as
// the ask lists it" when the name is not a bare file name.
[[nodiscard]] base::Result<std::string> attachPath(const std::string& folder, std::string_view name);

// "image/png" and the like for a picture's file name; empty otherwise.
std::string pictureMime(std::string_view name);

// The view_attachment definition, as withAttachments adds it.
base::json viewAttachmentTool();

// The paragraph that tells the agent how to read sketches and mark-ups.
extern const char* const kSketchNote;

// What turns Office files and PDFs into text (officeAsText of the document
// readers): the text and the suffix (".csv" or ".txt"), or the error. Set
// at start-up; while it is not set those types are refused on saving.
struct OfficeText {
  std::string text;
  std::string suffix;
};
using OfficeAsText = std::function<base::Result<OfficeText>(std::string_view content,
                                                            std::string_view ext)>;
void setOfficeAsText(OfficeAsText fn);

}  // namespace tessary::builder
