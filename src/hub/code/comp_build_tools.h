// The eight tools of an AI build of one component: list, read, write, edit
// and delete its files, run its tests, see the library and read the other
// components. Every path stays inside one component folder; the component
// is copied aside once per ask, before its first change, so Undo can put it
// back; every component.json the agent writes is checked first. An
// executor serves one ask; its tools may be called from several threads at
// once.
#pragma once

#include <string>
#include <string_view>

#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/code/libraries.h"
#include "hub/core/builds.h"

namespace tessary::code {

// The eight definitions, in order, made afresh.
base::json componentBuildTools();
// The executor of one ask on component `comp` of `lib` (as listed when the
// ask started).
core::LocalTools componentBuildLocal(apphost::Desk& desk, const std::string& comp,
                                     const LibraryInfo& lib);

// What is wrong with the text of a component.json, in one sentence for the
// agent; "" when nothing is.
std::string metaProblem(std::string_view text);

// The kinds of value a component.json key may expect.
enum class MetaKind { boolean, list, object, string };
// "true or false", "a list", "an object", "a string".
std::string jsonKind(MetaKind kind);

}  // namespace tessary::code
