/*
 * Handles the tool calls that put pins, choices, drawn screens and looks in front of the person.
 * The function behind each tool only checks its input and answers in words; it draws and stores
 * nothing. showToolLocal and spaceShowLocal pick that function by name and give no value for other
 * names, so withSpaceShow and withOnApp can hand those calls to the next runner. Separately,
 * chatShowEntry turns the same input into an entry for the chat, and tagChat marks entries with
 * the chat they belong to.
 */
#include "hub/builder/show_tools.h"

#include <initializer_list>
#include <utility>

#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/builder/builder_tools.h"
#include "hub/builder/walks.h"

namespace tessary::builder {
namespace {

using base::json;

json showToolsAnswer(bool ok, std::string text) { return json{{"ok", ok}, {"text", std::move(text)}}; }

// The elements of input[key]; a value that is not a list has none.
const json& listIn(const json& input, const char* key) {
  // Static, so the reference returned for "no list" stays valid after the call. A list that is
  // found still belongs to input, which must outlive the reference.
  static const json none = json::array();
  if (!input.is_object()) return none;
  auto it = input.find(key);
  return it != input.end() && it->is_array() ? *it : none;
}

}  // namespace

// A missing key, an item that is no object and a value that is no text all read as "", so callers
// test for empty and need no type checks. Nothing is converted: {"label": 5} reads as "".
std::string textIn(const json& item, const char* key) {
  if (!item.is_object()) return "";
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

namespace {

bool blank(const json& item, const char* key) { return base::trimSpace(textIn(item, key)).empty(); }

// One of the two is enough, and white space does not count: {"selector": " ", "text": "Save"}
// passes on its text.
bool placed(const json& item) { return !blank(item, "selector") || !blank(item, "text"); }

// knownKind tests against this list and kindList names it in the refusal, so a kind added here
// reaches both.
constexpr const char* kKinds[] = {"heading", "text", "list", "field", "button", "picture", "number"};

bool knownKind(const std::string& kind) {
  for (const char* k : kKinds) {
    if (kind == k) return true;
  }
  return false;
}

std::string kindList() {
  std::string out;
  for (const char* k : kKinds) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

json showOnApp(const json& input) {
  const json& marks = listIn(input, "marks");
  // An input without a list of marks reads as an empty one and is refused here too, so the loop
  // below sees 1 to 6 marks.
  if (marks.empty() || marks.size() > 6) return showToolsAnswer(false, "give 1 to 6 marks");
  for (const json& m : marks) {
    if (!placed(m)) return showToolsAnswer(false, "each mark needs a selector or the element's text");
  }
  return showToolsAnswer(true, base::format("The person will see %d numbered pin(s) on the app when you "
                                   "finish. Number the lines of your reply the same way.",
                                   marks.size()));
}

json askOnApp(const json& input) {
  const json& choices = listIn(input, "choices");
  if (choices.size() < 2 || choices.size() > 4) return showToolsAnswer(false, "give 2 to 4 choices");
  // The label names the choice and the selector or text finds its element, so neither can stand in
  // for the other.
  for (const json& c : choices) {
    if (blank(c, "label") || !placed(c)) {
      return showToolsAnswer(false, "each choice needs a label, and a selector or the element's text");
    }
  }
  return showToolsAnswer(true,
                "The choices are outlined on the app. The person's tap comes as their next ask. "
                "Change nothing now; end your turn with a few words such as \"Tap the one you "
                "mean.\" (the question is already shown; don't repeat it).");
}

json noteAssumptions(const json& input) {
  const json& items = listIn(input, "items");
  if (items.empty() || items.size() > 5) return showToolsAnswer(false, "give 1 to 5 assumptions");
  for (const json& i : items) {
    if (blank(i, "note")) return showToolsAnswer(false, "each assumption needs a note");
  }
  return showToolsAnswer(true, "The person will see them when you finish and can confirm or change each. "
                      "Don't repeat them in your reply.");
}

// Stops at the first fault, so the caller learns one reason at a time. The limits allow at most 6
// × 12 = 72 items. The title is not checked; chatShowEntry stores "" when it is missing.
json storyboard(const json& input) {
  const json& screens = listIn(input, "screens");
  if (screens.empty() || screens.size() > 6) return showToolsAnswer(false, "give 1 to 6 screens");
  for (const json& s : screens) {
    if (blank(s, "name")) return showToolsAnswer(false, "each screen needs a name");
    const json& items = listIn(s, "items");
    if (items.empty() || items.size() > 12) return showToolsAnswer(false, "each screen needs 1 to 12 items");
    for (const json& i : items) {
      if (!knownKind(textIn(i, "kind")) || blank(i, "label")) {
        return showToolsAnswer(false, "each item needs a kind (" + kindList() + ") and a label");
      }
    }
  }
  return showToolsAnswer(true, "The person sees the screens drawn and can change them. Their \"Build "
                      "this\" comes as their next ask. Write no code now; end your turn with a "
                      "few words.");
}

json options(const json& input) {
  const json& opts = listIn(input, "options");
  if (opts.size() < 2 || opts.size() > 3) return showToolsAnswer(false, "give 2 or 3 options");
  for (const json& o : opts) {
    // Tested before the CSS because the refusal below names the option by its label.
    if (blank(o, "label")) return showToolsAnswer(false, "each option needs a label");
    // An empty result means that no rule was broken. An option without "css" reads as "" and is
    // refused as "empty".
    if (std::string why = cssProblem(textIn(o, "css")); !why.empty()) {
      return showToolsAnswer(false, "the CSS of \"" + textIn(o, "label") + "\": " + why);
    }
  }
  return showToolsAnswer(true, "The person sees each option on their own app. When they pick one, Tessary "
                      "adds its CSS to the app and you are told. Write no code now; end your turn "
                      "with a few words.");
}

json showOnSpace(const json& input) {
  const json& marks = listIn(input, "marks");
  if (marks.empty() || marks.size() > 6) return showToolsAnswer(false, "give 1 to 6 marks");
  for (const json& m : marks) {
    // Only a blank id is refused; whether the id names something on the drawing is not looked up
    // here.
    if (blank(m, "id")) {
      return showToolsAnswer(false,
                    "each mark needs an id: an app's id, \"h:<holder>\" or \"g:<group>\"");
    }
  }
  return showToolsAnswer(true, base::format("The person sees %d numbered pin(s) on the drawing. Number the "
                                   "lines of your reply the same way.",
                                   marks.size()));
}

json askOnSpace(const json& input) {
  const json& choices = listIn(input, "choices");
  if (choices.size() < 2 || choices.size() > 4) return showToolsAnswer(false, "give 2 to 4 choices");
  for (const json& c : choices) {
    // Unlike ask_on_app, a choice here is placed by its id alone; a selector or text does not
    // replace it.
    if (blank(c, "label") || blank(c, "id")) {
      return showToolsAnswer(false, "each choice needs a label and an id");
    }
  }
  return showToolsAnswer(true, "The choices are outlined on the drawing; the person's pick comes as their "
                      "next ask. Change nothing now; end your turn with a few words.");
}

// A space key as written: "space:" and an id of a-z, 0-9 and "-".
bool spaceKey(const std::string& key) {
  if (!key.starts_with("space:")) return false;
  std::string_view id = std::string_view(key).substr(6);
  if (id.empty() || id.size() > 48) return false;
  // "space:my-room2" passes, while "space:-a" fails because "-" may not come first, and
  // "space:Room" fails on its capital.
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && i > 0);
    if (!ok) return false;
  }
  return true;
}

constexpr const char* kOnAppNote =
    "\nShowing on the app. The person sees the app beside this conversation, and you can answer "
    "on it:\n"
    "- When your answer is about where something is or what a part does, call show_on_app and "
    "number the lines of your reply the same way.\n"
    "- When the question could mean several things on the screen, ask with ask_on_app instead of "
    "guessing.\n"
    "- When the person asks how a flow works or whether it works, call walkthrough: Tessary does "
    "it in a hidden browser, nothing is saved, and shows the pictures. A step that fails is a "
    "finding to report and describe for the builder, not something to fix.\n"
    "- When they ask about the look, you may offer two or three looks with options; using one is "
    "the person's choice, made in Tessary, not a change of yours.\n";

// The value of a hex digit, or -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, uint32_t cp) {
  // Zero, surrogates and values past the end of Unicode have no valid character here and become
  // U+FFFD, so no escape can put a zero byte into the text.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For 0xE9 the two bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. The longer forms split
    // the number into groups of six bits in the same way.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text as a browser reads it once CSS escapes are undone: "\" and up
// to six hex digits (and one white space after them) is that character,
// "\" and a line break is nothing, "\" and any other character is that one.
std::string unescapeCSS(std::string_view css) {
  std::string out;
  out.reserve(css.size());
  for (size_t i = 0; i < css.size(); ++i) {
    char c = css[i];
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 >= css.size()) {
      out += c;
      continue;
    }
    size_t j = i + 1;
    uint32_t cp = 0;
    size_t digits = 0;
    // Six digits at most keep cp within 0xFFFFFF, so it cannot overflow; a seventh digit is
    // ordinary text. In "\75rl(" the loop takes 7 and 5, stops at "r" and leaves 0x75, which is
    // "u", so the whole reads "url(".
    while (j < css.size() && digits < 6 && hexValue(css[j]) >= 0) {
      cp = cp * 16 + static_cast<uint32_t>(hexValue(css[j]));
      ++j;
      ++digits;
    }
    if (digits > 0) {
      appendUTF8(out, cp);
      // A carriage return with a line feed counts as one white space, so both go. Just one is
      // taken in any case: a second space stays in the text.
      if (j < css.size() && css[j] == '\r' && j + 1 < css.size() && css[j + 1] == '\n') {
        j += 2;
      } else if (j < css.size() && (css[j] == ' ' || css[j] == '\t' || css[j] == '\n' ||
                                    css[j] == '\r' || css[j] == '\f')) {
        ++j;
      }
      // j is the first character not yet read, and the loop's ++i moves on to it.
      i = j - 1;
      continue;
    }
    // No hex digit follows, so the character stands for itself: a backslash before the "z" of
    // "zoom" changes nothing.
    char next = css[i + 1];
    if (next != '\n' && next != '\r' && next != '\f') out += next;
    ++i;
  }
  return out;
}

}  // namespace

// No value means only that the name is not one of these. Input that is refused still gives an
// answer, with "ok" false, so the caller does not try another runner for it.
std::optional<json> showToolLocal(const std::string& name, const json& input) {
  if (name == "show_on_app") return showOnApp(input);
  if (name == "ask_on_app") return askOnApp(input);
  if (name == "note_assumptions") return noteAssumptions(input);
  if (name == "storyboard") return storyboard(input);
  if (name == "options") return options(input);
  return std::nullopt;
}

std::optional<json> spaceShowLocal(const std::string& name, const json& input) {
  if (name == "show_on_space") return showOnSpace(input);
  if (name == "ask_on_space") return askOnSpace(input);
  return std::nullopt;
}

core::LocalTools withSpaceShow(core::LocalTools next) {
  // The returned function owns next and can outlive this call. The space tools are tried first, so
  // next does not see their names.
  return [next = std::move(next)](const std::string& name, const json& input) -> json {
    if (auto a = spaceShowLocal(name, input)) return *a;
    if (!next) return showToolsAnswer(false, "no such tool: " + name);
    return next(name, input);
  };
}

OnApp withOnApp(apphost::Desk& desk, const std::string& key, bool enabled, json tools,
                core::LocalTools next) {
  OnApp out;
  // Here the tools and the runner go back as they came and no note is set, so nothing tells of
  // tools that are not on offer.
  if (spaceKey(key) || !enabled) {
    out.tools = std::move(tools);
    out.run = std::move(next);
    return out;
  }
  // Anything but a list is replaced by an empty one, so that the definitions below are added to a
  // list.
  out.tools = tools.is_array() ? std::move(tools) : json::array();
  json app = showTools();
  out.tools.push_back(discussShowOnApp());
  for (const json& d : app) {
    // Other definitions from showTools() are left out. The one for show_on_app comes from
    // discussShowOnApp() above, so it must not be added again here.
    if (d["name"] == "ask_on_app" || d["name"] == "options") out.tools.push_back(d);
  }
  out.tools.push_back(walkToolDef());
  // The runner keeps this bare pointer, so the desk must outlive it. The key and next are held by
  // the runner itself.
  apphost::Desk* d = &desk;
  out.run = [d, key, next = std::move(next)](const std::string& name, const json& input) -> json {
    if (name == "show_on_app" || name == "ask_on_app" || name == "options") {
      // Dereferenced without a test because showToolLocal knows these three names. A name added to
      // the condition must be known there as well, or this reads an empty optional.
      return *showToolLocal(name, input);
    }
    if (name == "walkthrough") return walkToolRun(*d, key, input);
    if (!next) return showToolsAnswer(false, "no such tool: " + name);
    return next(name, input);
  };
  out.note = kOnAppNote;
  return out;
}

// Returns the reason for refusing the CSS, or "" when no rule matches; callers show the reason
// after the option's label.
std::string cssProblem(const std::string& css) {
  if (base::trimSpace(css).empty()) return "empty";
  // Counts bytes as sent, before escapes are undone: exactly 4000 passes, and "\75" counts as
  // three.
  if (css.size() > 4000) return "longer than 4000 characters";
  // The page reads the CSS with its escapes undone and in any letter case.
  std::string raw = base::toLowerASCII(css);
  // Put in lower case after the escapes are undone, so a capital written as an escape is folded
  // too: "\55RL(" becomes "url(".
  std::string read = base::toLowerASCII(unescapeCSS(css));
  // Searches both readings. Undoing escapes can form a word that the sent text does not show, and
  // can break up one that it does: in "\expression(" the "e" is taken as a hex digit.
  auto has = [&](std::string_view s) {
    return raw.find(s) != std::string::npos || read.find(s) != std::string::npos;
  };
  if (has("</") || has("<!--") || has("<script")) return "it has markup in it";
  if (has("@import") || has("url(") || has("expression(") || has("javascript:")) {
    return "no url(), @import or scripts";
  }
  return "";
}

namespace {

size_t showToolsCountOf(const json& input, const char* key) { return listIn(input, key).size(); }

// The entry with the role and these keys of the input; a list is copied as
// it came, a text key that is missing or no text becomes "".
json entryOf(json entry, const json& input, std::initializer_list<const char*> texts,
             std::initializer_list<const char*> lists) {
  for (const char* k : texts) entry[k] = textIn(input, k);
  // at() throws on a missing key. The callers have already counted the list under this key, so it
  // is there.
  for (const char* k : lists) entry[k] = input.at(k);
  return entry;
}

}  // namespace

// Null means that the call leaves no entry. Only the lower count limits are tested here; the upper
// limits and the checks of each item belong to the functions that answer the tools.
json chatShowEntry(const std::string& tool, const json& input) {
  if (!input.is_object()) return nullptr;
  if (tool == "show_on_app" && showToolsCountOf(input, "marks") >= 1) {
    return entryOf({{"role", "marks"}}, input, {}, {"marks"});
  }
  if (tool == "ask_on_app" && showToolsCountOf(input, "choices") >= 2) {
    return entryOf({{"role", "choose"}}, input, {"question"}, {"choices"});
  }
  if (tool == "note_assumptions" && showToolsCountOf(input, "items") >= 1) {
    return entryOf({{"role", "assumed"}}, input, {}, {"items"});
  }
  if (tool == "storyboard" && showToolsCountOf(input, "screens") >= 1) {
    return entryOf({{"role", "storyboard"}}, input, {"title"}, {"screens"});
  }
  if (tool == "options" && showToolsCountOf(input, "options") >= 2) {
    return entryOf({{"role", "options"}}, input, {"question"}, {"options"});
  }
  if (tool == "walkthrough") {
    std::string title(base::trimSpace(textIn(input, "title")));
    // A walk without a title leaves no entry, while a storyboard without one is kept with "".
    if (title.empty()) return nullptr;
    return {{"role", "walk"}, {"title", title}};
  }
  if (tool == "show_on_space" && showToolsCountOf(input, "marks") >= 1) {
    return entryOf({{"role", "smarks"}, {"chat", "space"}}, input, {}, {"marks"});
  }
  if (tool == "ask_on_space" && showToolsCountOf(input, "choices") >= 2) {
    return entryOf({{"role", "schoose"}, {"chat", "space"}}, input, {"question"}, {"choices"});
  }
  return nullptr;
}

// Changes the entries in place. A key such as "discuss:a" gives "discuss" and "space:a" gives
// "space"; with any other key the entries stay as they are.
void tagChat(json& entries, const std::string& key) {
  const char* chat = key.starts_with("discuss:") ? "discuss"
                     : key.starts_with("space:") ? "space"
                                                 : nullptr;
  if (!chat || !entries.is_array()) return;
  for (auto& e : entries) {
    if (!e.is_object()) continue;
    std::string role = textIn(e, "role");
    // Entries with the role "assumed" or "storyboard" get no tag, even in these chats. For
    // "smarks" and "schoose" this overwrites the "space" that chatShowEntry set.
    if (role == "marks" || role == "choose" || role == "options" || role == "walk" ||
        role == "smarks" || role == "schoose") {
      e["chat"] = chat;
    }
  }
}

}  // namespace tessary::builder
