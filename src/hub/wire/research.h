// Research projects in the other subsystems' hook sets: each of their wire
// files adds these with one call before it hands its set over.
#pragma once

#include "hub/code/code_chat.h"
#include "hub/spaces/space_tools.h"
#include "hub/talk/discuss.h"

namespace tessary::wire {

// The brief with the proposal rules, the two research tools and the lead
// note of a discussion.
void addResearchHooks(talk::DiscussNeighbours& n);
// The brief, without the rules, of the space's own AI session.
void addResearchHooks(spaces::SpaceToolNeighbours& n);
// The brief, without the rules, of a space's code chat.
void addResearchHooks(code::CodeChatHooks& h);

}  // namespace tessary::wire
