/*
 * Carries out single actions on one element of an open page: click, type, choose, tick, attach
 * files, or draw a frame round it. The element is named by its ref number; script() wraps a piece
 * of JavaScript that looks the ref up in a table held by the page, and WebTab::eval runs it there.
 * typeIn, check and upload first ask point() where the element is and what state it is in, then
 * act through mouse(), press() or a further script. The element can vanish between those steps, so
 * the scripts look it up anew each time and test for that.
 */
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/sys/env.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/builder/web_browser.h"

namespace tessary::builder {
namespace {

using base::json;
using namespace std::chrono_literals;

// Every script finds its element the same way.
const char* const kFind =
    "const __r = window.__tessaryRefs && window.__tessaryRefs.get(__REF__);"
    "const el = __r && __r.deref();"
    "const gone = !el || !el.isConnected;";

// Wraps body in a function called on the spot, with el and gone declared by kFind, so a body may
// use both and return early. The ref goes in before the text, so a text that holds __REF__ keeps
// it as written. toJSON makes the text a quoted and escaped literal, so quotes and newlines in it
// do not end the string.
std::string script(std::string body, int64_t ref, const std::string& text = "") {
  std::string s = std::string("(() => {") + kFind + body + "})()";
  for (size_t at; (at = s.find("__REF__")) != std::string::npos;) s.replace(at, 7, std::to_string(ref));
  for (size_t at; (at = s.find("__TEXT__")) != std::string::npos;) s.replace(at, 8, base::toJSON(json(text)));
  return s;
}

// Scrolls the element to the middle first, since the box read next must be its final place. A link
// wrapped over two lines uses its first line's box, as the centre of the whole may lie outside it.
// The hit test at the centre goes down through open shadow roots; a child, an ancestor or the
// element's label counts as the element. Anything else is named in covered, and big tells that it
// fills over 40 % of the view. Offsets of enclosing frames are added last, because mouse events
// count from the top page's corner.
const char* const kLocate = R"JS(
  if (gone) return {gone: true};
  const old = document.getElementById("__tessary_mark"); if (old) old.remove();
  el.scrollIntoView({block: "center", inline: "center", behavior: "instant"});
  let box = el.getBoundingClientRect();
  const rects = el.getClientRects();
  if (rects.length > 1 && rects[0].width > 0) box = rects[0];
  let x = box.left + box.width / 2, y = box.top + box.height / 2;
  let covered = "", big = false;
  if (box.width >= 1 && box.height >= 1) {
    const root = el.getRootNode();
    let hit = (root.elementFromPoint ? root : el.ownerDocument).elementFromPoint(x, y);
    while (hit && hit.shadowRoot) { const inner = hit.shadowRoot.elementFromPoint(x, y); if (!inner || inner === hit) break; hit = inner; }
    const lab = (h) => { for (let n = h; n; n = n.parentElement) if (n.tagName === "LABEL" && n.control === el) return true; return false; };
    const mine = hit && (hit === el || el.contains(hit) || hit.contains(el) || lab(hit) || (el.shadowRoot && hit.getRootNode() === el.shadowRoot));
    if (hit && !mine) {
      covered = hit.tagName.toLowerCase() + " " + (hit.innerText || hit.textContent || "").replace(/\s+/g, " ").trim().slice(0, 60);
      const r = hit.getBoundingClientRect(), v = el.ownerDocument.defaultView;
      big = r.width * r.height > 0.4 * v.innerWidth * v.innerHeight;
    }
  }
  for (let w = el.ownerDocument.defaultView; w && w !== w.top && w.frameElement; w = w.parent) {
    const f = w.frameElement, fr = f.getBoundingClientRect();
    x += fr.left + f.clientLeft; y += fr.top + f.clientTop;
  }
  const tag = el.tagName;
  const type = tag === "INPUT" ? ((el.getAttribute("type") || "text").toLowerCase() || "text") : "";
  let label = el.getAttribute("aria-label") || "";
  if (!label.trim()) label = tag === "INPUT" ? (el.value || "") : (el.innerText || el.textContent || "");
  if (!label.trim()) label = el.getAttribute("title") || "";
  label = label.replace(/\s+/g, " ").trim().slice(0, 120);
  return {gone: false, x, y, w: box.width, h: box.height, covered, big,
    on: (tag === "INPUT" && (type === "checkbox" || type === "radio") && el.checked) || el.getAttribute("aria-checked") === "true",
    editable: !!el.isContentEditable, disabled: !!el.disabled || el.getAttribute("aria-disabled") === "true",
    link: tag === "A" && el.hasAttribute("href"), tag, type, role: (el.getAttribute("role") || "").toLowerCase(), label};
)JS";

// Clicks without a position, for an element that has no size or lies under something small.
const char* const kClick = "if (gone) return false; el.click(); return true;";

// Frames the element for a person to see and lets clicks pass through. With the default box sizing
// the frame reaches 6 px outside: an element from 50 to 150 px gets outer edges at 44 and 156. It
// is fixed to the window and not to the element, so a scroll has to remove it; a timer does so
// after two minutes, and kLocate clears one that is left over.
const char* const kMark = R"JS(
  if (gone) return false;
  const r = el.getBoundingClientRect();
  const m = document.createElement("div");
  m.id = "__tessary_mark";
  m.style.cssText = "position:fixed;z-index:2147483647;pointer-events:none;border:3px solid #e5484d;" +
    "border-radius:8px;box-shadow:0 0 0 4px rgba(229,72,77,.25);" +
    "left:" + (r.left - 6) + "px;top:" + (r.top - 6) + "px;width:" + (r.width + 6) + "px;height:" + (r.height + 6) + "px";
  document.documentElement.appendChild(m);
  const drop = () => { m.remove(); removeEventListener("scroll", drop, true); };
  // The scroll that brought the element into view may still be on its way
  // to the page's listeners: listen from the next frame on.
  let armed = false;
  const arm = () => { if (!armed && m.isConnected) { armed = true; addEventListener("scroll", drop, true); } };
  requestAnimationFrame(arm);
  setTimeout(arm, 1000);
  setTimeout(drop, 120000);
  return true;
)JS";

// Gets a field ready and answers with one word that typeIn acts on. Dates, times, colours and
// sliders are set right here through the prototype's setter, which passes by a setter the page put
// on the element; input and change are fired by hand because setting a value from a script fires
// neither. In other fields the present content is selected, so that what is inserted next replaces
// it. A ref to a wrapper leads to the first field inside it.
const char* const kType = R"JS(
  if (gone) return "gone";
  const SET = ["date","time","datetime-local","month","week","color","range"];
  if (el.tagName === "INPUT") {
    const t = (el.type || "").toLowerCase();
    if (t === "password") return "password";
    if (SET.includes(t)) {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, __TEXT__);
      el.dispatchEvent(new Event("input", {bubbles: true}));
      el.dispatchEvent(new Event("change", {bubbles: true}));
      return "set";
    }
  }
  const pick = (f) => {
    f.focus();
    if (f.tagName === "INPUT" || f.tagName === "TEXTAREA") { try { f.select(); } catch (e) {} return true; }
    if (f.isContentEditable) {
      const s = getSelection(), range = document.createRange();
      range.selectNodeContents(f); s.removeAllRanges(); s.addRange(range); return true;
    }
    return false;
  };
  if (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.isContentEditable) { pick(el); return "ok"; }
  for (const f of el.querySelectorAll("input:not([type=hidden]),textarea,[contenteditable]")) {
    if (f.tagName === "INPUT" || f.tagName === "TEXTAREA" || f.isContentEditable) { pick(f); return "ok"; }
  }
  return "nofield";
)JS";

// Tries the exact text of the options, then the exact value, and part of the text last, ignoring
// case and runs of spaces: with New York and New in the list, "new" picks New. A blank wish is not
// matched by part, as it would be found in the first option. Setting selected after value settles
// which of two options with the same value is meant. In a multiple list the choice is added to
// those already made.
const char* const kChoose = R"JS(
  if (gone) return {err: "gone"};
  if (el.tagName !== "SELECT") return {err: "notselect"};
  const norm = (s) => (s || "").replace(/\s+/g, " ").trim().toLowerCase();
  const want = norm(__TEXT__);
  const opts = Array.from(el.options);
  let o = opts.find((x) => norm(x.text) === want) || opts.find((x) => norm(x.value) === want);
  if (!o && want) o = opts.find((x) => norm(x.text).includes(want));
  if (!o) return {err: "nooption", options: opts.slice(0, 60).map((x) => (x.text || "").replace(/\s+/g, " ").trim())};
  if (o.disabled) return {err: "disabled"};
  if (el.multiple) o.selected = true; else el.value = o.value, o.selected = true;
  el.dispatchEvent(new Event("input", {bubbles: true}));
  el.dispatchEvent(new Event("change", {bubbles: true}));
  return {ok: true};
)JS";

// Hands back the element itself, so it is run with byValue false to get an object id.
const char* const kSelf = "if (gone) return null; return el;";

}  // namespace

// asked() is consulted twice: a question box may be open already, or may open while the script
// runs and make eval fail. Either way the text about the box tells the caller more than the bare
// error.
base::Result<WebPoint> WebTab::point(int64_t ref) {
  if (ref <= 0) return base::fail("which one? Give its ref: the number in [12 button \"…\"]");
  if (auto s = asked(); !s.empty()) return base::fail(s);
  auto v = eval(script(kLocate, ref));
  if (!v) {
    if (auto s = asked(); !s.empty()) return base::fail(s);
    return base::fail(v.error());
  }
  WebPoint p;
  // An answer without "gone" counts as gone, so the 0, 0 defaults below are not taken for a real
  // place.
  if (!v->is_object() || v->value("gone", true)) {
    return base::fail(base::errorf("[%d] is not on the page (any more): read the page again with web_read", ref));
  }
  p.X = v->value("x", 0.0);
  p.Y = v->value("y", 0.0);
  p.W = v->value("w", 0.0);
  p.H = v->value("h", 0.0);
  p.Covered = v->value("covered", "");
  p.Big = v->value("big", false);
  p.On = v->value("on", false);
  p.Editable = v->value("editable", false);
  p.Disabled = v->value("disabled", false);
  p.Link = v->value("link", false);
  p.Tag = v->value("tag", "");
  p.Type = v->value("type", "");
  p.Role = v->value("role", "");
  p.Label = v->value("label", "");
  return p;
}

// The move comes first so that the page sees the pointer arrive, as hover effects need, before the
// button goes down. x and y count from the top page's corner, as kLocate gives them.
base::Status WebTab::mouse(double x, double y) {
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    json params = {{"type", type}, {"x", x}, {"y", y}};
    if (std::string_view(type) != "mouseMoved") {
      params["button"] = "left";
      params["clickCount"] = 1;
    }
    if (auto r = call("Input.dispatchMouseEvent", params, 20s); !r) return base::fail(r.error());
  }
  return {};
}

// Takes a point just measured for the same ref: a scroll or a change of layout since then would
// put the click elsewhere.
base::Status WebTab::press(int64_t ref, const WebPoint& at) {
  if (at.Disabled) return base::fail(base::errorf("[%d] %q is switched off on the page (disabled)", ref, at.Label));
  // In a 1000 by 800 view the limit is 320,000 square px: a backdrop over the whole view is
  // refused, while a 1000 by 60 bar covers 60,000 and goes on to the scripted click below.
  if (!at.Covered.empty() && at.Big) {
    return base::fail(base::errorf(
        "[%d] is behind something drawn over the page (%s): read the page again to see what is in front", ref,
        std::string(base::trimSpace(at.Covered))));
  }
  // A mouse click needs an uncovered spot of at least 1 px each way.
  if (at.Covered.empty() && at.W >= 1 && at.H >= 1) return mouse(at.X, at.Y);
  auto r = eval(script(kClick, ref));
  if (!r) return base::fail(r.error());
  return {};
}

base::Status WebTab::focus(int64_t ref) {
  auto r = eval(script("if (gone) return false; el.focus(); return true;", ref));
  if (!r) return base::fail(r.error());
  return {};
}

// Neither result is looked at, as the frame is a help for the eye and no other step depends on it.
void WebTab::mark(int64_t ref) {
  (void)eval(script(kMark, ref));
  (void)call("Page.bringToFront", json::object(), 5s);
}

// Case and outer spaces do not matter, so " enter " finds Enter. Where the table gives a key a
// text, it goes with keyDown alone, the event that puts a character in.
base::Status WebTab::key(const std::string& name) {
  std::string want = base::toLowerASCII(std::string(base::trimSpace(name)));
  for (const auto& k : webKeys()) {
    if (base::toLowerASCII(std::string(k.name)) != want) continue;
    json down = {{"type", "keyDown"}, {"key", k.key}, {"code", k.name}, {"windowsVirtualKeyCode", k.code}};
    if (!k.text.empty()) down["text"] = k.text;
    if (auto r = call("Input.dispatchKeyEvent", down, 20s); !r) return base::fail(r.error());
    json up = {{"type", "keyUp"}, {"key", k.key}, {"code", k.name}, {"windowsVirtualKeyCode", k.code}};
    if (auto r = call("Input.dispatchKeyEvent", up, 20s); !r) return base::fail(r.error());
    return {};
  }
  return base::fail(base::errorf(
      "key %q: one of Enter, Escape, Tab, Backspace, Delete, Space, the arrows, PageUp, PageDown, Home, End", name));
}

constexpr const char* kPassword = "a password is the person's to type: ask them to fill it in in Tessary's browser window";

// The order is fixed: point() checks the element, a click lets the page react to it, kType selects
// what the field holds, and insertText writes over that selection.
base::Status WebTab::typeIn(int64_t ref, const std::string& text) {
  auto at = point(ref);
  if (!at) return base::fail(at.error());
  if (at->Type == "password") return base::fail(kPassword);
  if (at->Disabled) return base::fail(base::errorf("[%d] %q is switched off on the page (disabled)", ref, at->Label));
  static const std::vector<std::string> kSet = {"date", "time", "datetime-local", "month", "week", "color", "range"};
  // These fields are not clicked, as a click can open the browser's own picker; kType sets them
  // directly and answers "set".
  bool set = std::find(kSet.begin(), kSet.end(), at->Type) != kSet.end();
  if (at->Covered.empty() && at->W >= 1 && at->H >= 1 && !set) {
    if (auto st = mouse(at->X, at->Y); !st) return st;
    // Gives the page's click handlers a moment to run before kType looks the element up again.
    std::this_thread::sleep_for(80ms);
  }
  auto r = eval(script(kType, ref, text));
  if (!r) {
    if (auto s = asked(); !s.empty()) return base::fail(s);
    return base::fail(r.error());
  }
  std::string word = r->is_string() ? r->get<std::string>() : "";
  if (word == "set") return {};
  if (word == "gone") return base::fail(base::errorf("[%d] is not on the page any more: read the page again with web_read", ref));
  if (word == "nofield") return base::fail(base::errorf("[%d] is not something to type in", ref));
  if (word == "password") return base::fail(kPassword);
  // Inserting nothing would leave the old content in place; since it is selected, one Backspace
  // empties the field.
  if (text.empty()) return key("Backspace");
  if (auto ins = call("Input.insertText", json{{"text", text}}, 20s); !ins) return base::fail(ins.error());
  return {};
}

// Does without point(), so it asks about an open box itself. When no option matches, the error
// lists up to 60 of them, and the caller can pick one without reading the page again.
base::Status WebTab::choose(int64_t ref, const std::string& text) {
  if (auto s = asked(); !s.empty()) return base::fail(s);
  auto r = eval(script(kChoose, ref, text));
  if (!r) {
    if (auto s = asked(); !s.empty()) return base::fail(s);
    return base::fail(r.error());
  }
  std::string err = r->is_object() ? r->value("err", "") : "gone";
  if (err.empty()) return {};
  if (err == "gone") return base::fail(base::errorf("[%d] is not on the page any more: read the page again with web_read", ref));
  if (err == "notselect") {
    return base::fail(base::errorf("[%d] is not a list box of the plain kind: click it, then click the option that appears", ref));
  }
  if (err == "disabled") return base::fail(base::errorf("the option %q is switched off on the page", text));
  std::string options;
  if (r->contains("options") && (*r)["options"].is_array()) {
    for (const auto& o : (*r)["options"]) {
      if (!options.empty()) options += " | ";
      options += o.is_string() ? o.get<std::string>() : "";
    }
  }
  return base::fail(base::errorf("[%d] has no option %q. It has: %s", ref, text, options));
}

// Blank or unknown words are an error and do not mean off: " Yes " gives true, "0" gives false, ""
// fails.
base::Result<bool> webOn(const std::string& value) {
  std::string v = base::toLowerASCII(std::string(base::trimSpace(value)));
  for (const char* on : {"1", "on", "yes", "true", "checked"}) {
    if (v == on) return true;
  }
  for (const char* off : {"0", "no", "off", "false", "unchecked"}) {
    if (v == off) return false;
  }
  return base::fail(base::errorf("check takes value on or off, not %q", value));
}

base::Status WebTab::check(int64_t ref, const std::string& value) {
  auto want = webOn(value);
  if (!want) return base::fail(want.error());
  auto at = point(ref);
  if (!at) return base::fail(at.error());
  // A press flips the box, so it must be left out when the state is already right. This also lets
  // an unselected radio button be asked off without an error.
  if (*want == at->On) return {};
  if (at->Type == "radio" && !*want) {
    return base::fail("one of a group cannot be switched off: choose another one of the group instead");
  }
  return press(ref, *at);
}

// The paths are all checked before the page is touched, so one wrong path leaves nothing attached.
base::Status WebTab::upload(int64_t ref, const std::vector<std::string>& paths) {
  if (paths.empty()) return base::fail("which files? Give their paths on this computer in files");
  json files = json::array();
  std::string home = base::envOr("HOME");
  for (std::string p : paths) {
    // substr(1) keeps the slash: with HOME as /home/a, ~/b.txt becomes /home/a/b.txt.
    if (p.starts_with("~/") && !home.empty()) p = home + p.substr(1);
    std::error_code ec;
    // The browser is another process with its own working directory, so it needs full paths.
    auto abs = std::filesystem::absolute(p, ec);
    if (ec) return base::fail(ec.message());
    struct stat st{};
    if (::stat(abs.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      return base::fail(base::errorf("no file at %s", abs.string()));
    }
    files.push_back(abs.string());
  }
  auto at = point(ref);
  if (!at) return base::fail(at.error());
  // A file field takes the paths directly by its object id, so no chooser has to open.
  if (at->Type == "file") {
    auto el = evalRaw(script(kSelf, ref), false);
    if (!el || el->objectId.empty()) {
      return base::fail(base::errorf("[%d] is not on the page any more: read the page again with web_read", ref));
    }
    auto r = call("DOM.setFileInputFiles", json{{"files", files}, {"objectId", el->objectId}}, 20s);
    if (!r) return base::fail(r.error());
    return {};
  }
  // For a button that opens a chooser the order matters. Interception goes on before the press, or
  // the system's own dialog would open; an earlier chooser is dropped, or takeChooser could return
  // the wrong field; and once on, interception is switched off again on each way out.
  if (auto r = call("Page.setInterceptFileChooserDialog", json{{"enabled", true}}, 20s); !r) return base::fail(r.error());
  auto off = [this] { (void)call("Page.setInterceptFileChooserDialog", json{{"enabled", false}}, 20s); };
  dropChooser();
  if (auto st = press(ref, *at); !st) {
    off();
    return st;
  }
  auto node = takeChooser(6s);
  if (!node) {
    off();
    return base::fail(base::errorf(
        "pressing [%d] did not ask for a file: look for the file field or the upload button on the page", ref));
  }
  auto r = call("DOM.setFileInputFiles", json{{"files", files}, {"backendNodeId", *node}}, 20s);
  off();
  if (!r) return base::fail(r.error());
  return {};
}

}  // namespace tessary::builder
