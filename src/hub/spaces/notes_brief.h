// The person's notes where the AIs and the desk meet them: the prompt
// section every AI session gets (notesBrief), the AI's dated additions
// (addToNotes, behind add_to_notes) and the desk's Notes tabs (the "notes"
// op). The files themselves are the notes store's (notes.h). An addition
// and the person's save of the same scope are serialised by one lock per
// scope, so neither overwrites the other.
#pragma once

#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "hub/apphost/desk.h"

namespace tessary::spaces {

inline constexpr size_t kBriefNotesBytes = 20'000;
inline constexpr size_t kNotesAddBytes = 8'000;
inline constexpr size_t kNotesBodyLimit = 210'000;

// The notes section of a prompt for an app id, "space:<id>" or "tessary";
// "" when no scope on the way holds notes. Values that look secret read
// "[hidden]".
std::string notesBrief(apphost::Desk& desk, const std::string& key);

// Appends the AI's text to the scope's notes under a dated heading; refuses
// anything that looks secret. Takes the scope's notes lock.
[[nodiscard]] base::Status addToNotes(apphost::Desk& desk, const std::string& scope, const std::string& text);

inline constexpr const char* kNotesChanged = "these notes changed since this page read them";

// POST /api/apps/notes {scope, text?, undo?, updated?, key?, after?}. A
// save or undo that names the `updated` it read is refused with 409 {"ok":
// false, "error": kNotesChanged, "updated": the file's now} when the notes
// changed since, unless they are as the act with the key `after` (one whose
// answer the page never had) left them; one that names none writes as it
// comes. An undo sent again with the `key` of one done is answered as that
// one was, with nothing written, while the notes stay as it left them.
// Every write moves `updated` on, also within one tick of the file system's
// clock.
base::Response notesAPI(apphost::Desk& desk, const base::Request& r);

}  // namespace tessary::spaces
