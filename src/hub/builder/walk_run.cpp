// One walkthrough run in the hidden page driver: the steps done on the page
// as the person would, a picture after each.
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/builder/drive_page.h"
#include "hub/builder/walks.h"

namespace tessary::builder {
namespace {

using base::json;
using namespace std::chrono_literals;

// Bounds the whole run, opening included, not a single step.
constexpr auto kRunLimit = 90s;
// Time for the page to react before its errors and picture are taken.
constexpr auto kAfterAct = 500ms;
constexpr auto kLookEvery = 200ms;
// 25 looks with 200 ms after each make the 5 seconds named in the error of "wait"; change the
// numbers and that text together.
constexpr int kLooks = 25;

constexpr const char* kStopped = "the walkthrough was stopped";

// The hidden browser is heavy and the frames come from one page: one run
// at a time in the whole hub. A run waiting for its turn gives up with its
// stop, so a stopped build does not run its walkthrough after the others.
class RunTurn {
 public:
  bool take(std::stop_token stop) {
    std::unique_lock lock(mu_);
    // False only when the stop came while another run held the turn. When the turn is free this
    // returns true even if a stop was already asked for; runSteps then sees the stop before its
    // first step.
    if (!cv_.wait(lock, stop, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  // Call once for each take that returned true, and not after one that returned false: that would
  // free another run's turn.
  void give() {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = false;
};

RunTurn& runTurn() {
  static RunTurn turn;
  return turn;
}

// Shared by the page scripts: an element's words, and whether it shows.
constexpr const char* kHelpers = R"JS(
  const norm = (s) => String(s || "").replace(/\s+/g, " ").trim().toLowerCase();
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return false;
    const cs = getComputedStyle(el);
    return cs.visibility !== "hidden" && cs.display !== "none";
  };
  const words = (el) => norm(el.innerText || el.textContent || el.value || el.placeholder ||
                             el.getAttribute("aria-label"));
)JS";

// Finds the element of a step: {x, y} of its centre, {missing: true} or
// {invalid: true}; the element is kept as window.__tessaryEl.
std::string findScript(const std::string& selector, const std::string& text, bool forClick) {
  // Shown matches of the selector are narrowed to those with the words, but kept as they are if
  // none has them. With no match at all, the shortest text holding the words wins: for "save", a
  // button "Save" beats the row "Save Cancel" around it. On equal length the first in document
  // order, the outer element, stays. A click then moves up to the nearest control. The place is
  // measured after scrolling, since page.click needs where the element is now.
  return "(() => {" + std::string(kHelpers) + base::format(R"JS(
  const sel = %s, want = norm(%s), forClick = %s;
  let cands = [];
  if (sel) {
    try { cands = Array.from(document.querySelectorAll(sel)).filter(shown); }
    catch (e) { return {invalid: true}; }
  }
  if (want && cands.length) {
    const having = cands.filter((el) => words(el).includes(want));
    if (having.length) cands = having;
  }
  let el = cands[0] || null;
  if (!el && want && document.body) {
    const skip = {SCRIPT: 1, STYLE: 1, TEMPLATE: 1, NOSCRIPT: 1};
    let best = null, bestLen = Infinity;
    for (const e of document.body.querySelectorAll("*")) {
      if (skip[e.tagName.toUpperCase()] || !shown(e)) continue;
      const w = words(e);
      if (w.includes(want) && w.length < bestLen) { best = e; bestLen = w.length; }
    }
    el = best;
  }
  if (!el) return {missing: true};
  if (forClick) {
    el = el.closest("button,a,label,summary,select,input,textarea,[role=button],[onclick]") || el;
  }
  el.scrollIntoView({block: "center", inline: "center"});
  window.__tessaryEl = el;
  const r = el.getBoundingClientRect();
  return {x: r.left + r.width / 2, y: r.top + r.height / 2};
})())JS",
                                                           base::jsonString(selector),
                                                           base::jsonString(text),
                                                           forClick ? "true" : "false");
}

// Whether the words show in the page, or in a shown match of the selector.
std::string wordsScript(const std::string& selector, const std::string& text) {
  // Field values are added because innerText leaves out what was typed into inputs. A selector
  // that is not valid CSS counts as no match here, while findScript reports it.
  return "(() => {" + std::string(kHelpers) + base::format(R"JS(
  const sel = %s, want = norm(%s);
  const values = (root) => Array.from(root.querySelectorAll("input,textarea,select"))
      .map((e) => e.value || "").join(" ");
  const holds = (el) => norm((el.innerText || "") + " " + (el.value || "") + " " + values(el))
      .includes(want);
  if (!sel) return document.body ? holds(document.body) : false;
  let found = [];
  try { found = Array.from(document.querySelectorAll(sel)).filter(shown); } catch (e) { return false; }
  return found.some(holds);
})())JS",
                                                           base::jsonString(selector),
                                                           base::jsonString(text));
}

// Selects what the field holds, so the insert or delete that follows replaces the old text instead
// of adding to it.
constexpr const char* kFocusScript = R"JS((() => {
  const el = window.__tessaryEl;
  if (!el) return false;
  el.focus();
  if (typeof el.select === "function") el.select();
  else if (el.isContentEditable) {
    const range = document.createRange();
    range.selectNodeContents(el);
    const s = getSelection();
    s.removeAllRanges();
    s.addRange(range);
  }
  return true;
})())JS";

// A browser normally holds back "change" until the field loses focus, so pages that listen for it
// would miss the typing.
constexpr const char* kChangeScript = R"JS((() => {
  const el = window.__tessaryEl;
  if (el) el.dispatchEvent(new Event("change", {bubbles: true}));
  return true;
})())JS";

// Takes an option by its exact value first, then by its label without regard to case or outer
// spaces, so both "de" and "Germany" can name one. Setting a value from a script raises no events,
// hence the two sent by hand.
std::string selectScript(const std::string& value) {
  return base::format(R"JS((() => {
  const el = window.__tessaryEl, want = %s;
  if (!el || !el.options) return false;
  const opts = Array.from(el.options);
  const norm = (s) => String(s || "").trim().toLowerCase();
  const o = opts.find((x) => x.value === want) || opts.find((x) => norm(x.text) === norm(want));
  if (!o) return false;
  el.value = o.value;
  o.selected = true;
  el.dispatchEvent(new Event("input", {bubbles: true}));
  el.dispatchEvent(new Event("change", {bubbles: true}));
  return true;
})())JS",
                      base::jsonString(value));
}

// Half of the 44 px box is taken off each way to centre it: a point at 100, 80 gives left 78, top
// 58. The ring lets clicks through, and "%%" is a plain percent sign for base::format.
std::string ringScript(double x, double y) {
  return base::format(R"JS((() => {
  const ring = document.createElement("div");
  ring.id = "__tessary_ring";
  ring.style.cssText = "position:fixed;left:%vpx;top:%vpx;width:44px;height:44px;" +
      "box-sizing:border-box;border:3px solid #e5383b;border-radius:50%%;" +
      "box-shadow:0 0 0 6px rgba(229,56,59,0.25);z-index:2147483647;pointer-events:none";
  (document.body || document.documentElement).appendChild(ring);
  return true;
})())JS",
                      base::jsonNumber(x - 22), base::jsonNumber(y - 22));
}

constexpr const char* kUnringScript =
    R"JS((() => { const r = document.getElementById("__tessary_ring"); if (r) r.remove(); return true; })())JS";

struct Point {
  double x = 0, y = 0;
};

// The step's element; the error says why there is none.
base::Result<Point> findElement(CdpPage& page, const WalkStep& s) {
  json got = TRY(page.eval(findScript(s.selector, s.text, s.action == "click")));
  // This must come before the next test, which would report a bad selector as an element that was
  // not found.
  if (got.is_object() && got.value("invalid", false)) return base::fail("the selector is not valid CSS");
  if (!got.is_object() || !got.contains("x") || !got["x"].is_number()) {
    std::string what(base::trimSpace(s.selector + " " + detail::quoteIf(s.text)));
    return base::fail(base::format("nothing on the screen matches %s", what));
  }
  return Point{got["x"].get<double>(), got["y"].get<double>()};
}

// A script that fails counts as "not showing", so a wait looks again instead of ending on it.
bool wordsShow(CdpPage& page, const WalkStep& s) {
  auto got = page.eval(wordsScript(s.selector, s.text));
  return got && got->is_boolean() && got->get<bool>();
}

// Does one step; the error is the step's failure.
base::Status doStep(CdpPage& page, const WalkStep& s, std::optional<Point>& at) {
  // `at` is filled as soon as the element is found, so runSteps can mark the place even when the
  // rest of the step fails.
  if (s.action == "click" || s.action == "type" || s.action == "select") {
    at = TRY(findElement(page, s));
    if (s.action == "click") return page.click(at->x, at->y);
    if (s.action == "type") {
      // The click reaches the page as a person's would; the focus script then works on the element
      // findScript kept in the window.
      TRY(page.click(at->x, at->y));
      TRY(page.eval(kFocusScript));
      // An empty value means clearing the field: its content is selected by now, so one delete
      // empties it.
      if (s.value.empty()) {
        TRY(page.eval("document.execCommand('delete')"));
      } else {
        TRY(page.call("Input.insertText", json{{"text", s.value}}));
      }
      TRY(page.eval(kChangeScript));
      return {};
    }
    json chose = TRY(page.eval(selectScript(s.value)));
    if (!(chose.is_boolean() && chose.get<bool>())) {
      return base::fail(base::format("no choice %q there", s.value));
    }
    return {};
  }
  if (s.action == "key") return page.key(s.value);
  if (s.action == "wait") {
    // Without words a wait is a plain pause of at most 3 seconds and cannot fail.
    if (base::trimSpace(s.text).empty()) {
      page.settle(detail::waitMillis(s.value));
      return {};
    }
    for (int i = 0; i < kLooks; ++i) {
      if (wordsShow(page, s)) return {};
      if (page.ended()) break;
      page.settle(kLookEvery);
    }
    return base::fail(base::format("%s did not show within 5 seconds", detail::quoteIf(s.text)));
  }
  // check
  if (wordsShow(page, s)) return {};
  // Reached by "check" and by any action not handled above; walkSteps lets no other names in.
  return base::fail(base::format("%s is not on the screen%s", detail::quoteIf(s.text),
                                 s.selector.empty() ? std::string() : " in " + s.selector));
}

// A failed step is a result, not an error: an error means the run itself broke off, and then
// runWalk returns no frames or results. On success there is one frame for the opening and one per
// step done, so frames are one more than results.
base::Status runSteps(CdpPage& page, const std::string& address, const std::vector<WalkStep>& steps,
                      WalkRun& run, std::stop_token stop) {
  TRY(page.open(address));
  run.frames.push_back(TRY(page.shot(true)));
  // The steps are not tried on a page that opened with errors: results stay empty and `opening`
  // tells why.
  if (auto errs = page.takeErrors(); !errs.empty()) {
    run.opening = "as it opens, the page reported: " + base::join(errs, "; ");
    return {};
  }
  for (const auto& s : steps) {
    if (stop.stop_requested()) return base::fail(kStopped);
    std::optional<Point> at;
    auto done = doStep(page, s, at);
    // Settling comes before the errors are taken, so a late one is charged to the step that caused
    // it and not to the next.
    if (!page.ended() && s.action != "check" && s.action != "wait") page.settle(kAfterAct);
    WalkResult result{done.has_value(), done ? "" : done.error().message()};
    // A step that worked still fails if the page reported an error meanwhile; a step's own failure
    // keeps its own message.
    if (auto errs = page.takeErrors(); !errs.empty() && result.ok) {
      result = {false, "the page reported an error: " + base::join(errs, "; ")};
    }
    bool ringed = at && s.action != "key" && page.eval(ringScript(at->x, at->y)).has_value();
    run.frames.push_back(TRY(page.shot(true)));
    // Left in place, the ring would show in every later picture of this page.
    if (ringed) (void)page.eval(kUnringScript);
    run.results.push_back(std::move(result));
    // Later steps build on this one, so the run ends here: five steps with the third failing give
    // three results and four frames.
    if (!run.results.back().ok) break;
  }
  return {};
}

}  // namespace

base::Result<WalkRun> runWalk(apphost::Desk& desk, const std::string& appID,
                              const std::vector<WalkStep>& steps, int width, int height,
                              bool dark, std::stop_token stop) {
  // Taken before `give` exists, so a refused turn is not handed back.
  if (!runTurn().take(stop)) return base::fail(kStopped);
  // Frees the turn on every way out, also when TRY returns early; without it every later run would
  // wait for good.
  struct Give {
    ~Give() { runTurn().give(); }
  } give;
  WalkRun run;
  TRY(drivePage(desk, appID, width, height, dark, kRunLimit,
                [&](CdpPage& page, const std::string& address) {
                  return runSteps(page, address, steps, run, stop);
                }));
  return run;
}

}  // namespace tessary::builder
