#include "hub/builder/build_ask.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/attachments.h"
#include "hub/builder/build_state.h"
#include "hub/builder/builder_tools.h"
#include "hub/builder/compact.h"
#include "hub/builder/history.h"
#include "hub/builder/ops.h"
#include "hub/builder/router.h"
#include "hub/core/event_stream.h"

namespace tessary::builder {
namespace {

using base::json;
using base::Response;
using namespace std::chrono_literals;

// Upper bound on the wait for a stopped build to let go of its project, spent before appsMu is
// taken.
constexpr auto kStopWait = 12s;
constexpr const char* kPhoneNote =
    "\n\nThe person is looking at this app at phone size: it is for a phone. Follow \"Apps for a "
    "phone\" in your brief.";
// Fallback for a start that was refused while WhyBusy, asked afterwards, no longer has a reason to
// give.
constexpr const char* kAgentBusy =
    "the coding agent is busy with another build on this computer — try again when it finishes";

std::mutex buildAskNeighboursMu;
// A function-local static, so it is built on first use, whenever that is during start-up. Callers
// hold buildAskNeighboursMu while they use the reference.
BuildAskNeighbours& neighboursRef() {
  static BuildAskNeighbours n;
  return n;
}
// Hands out a copy, so the hooks are called without the mutex and one ask works with the same set
// from beginning to end.
BuildAskNeighbours buildAskNeighbours() {
  std::lock_guard lock(buildAskNeighboursMu);
  return neighboursRef();
}

std::function<void(std::string_view)>& askEndHookSlot() {
  static std::function<void(std::string_view)> h;
  return h;
}
void askEndStep(std::string_view step) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(buildAskNeighboursMu);
    hook = askEndHookSlot();
  }
  if (hook) hook(step);
}

// ---- the ask's body ---------------------------------------------------------

struct Ask {
  std::string id, name, prompt, model, target, holder, space;
  bool buildButton = false;
  std::vector<Attachment> attachments;
  json screen;
};

// Turns the body into an Ask or a badRequest error. A key that is missing or null keeps its
// default; a key of the wrong type is refused with its name. The exception is "screen", which is
// dropped when it is not an object, so it can't fail the ask.
base::Result<Ask> readAsk(const base::Request& r) {
  json body;
  TRY(base::readJSON(r, kBuildBodyLimit, body));
  if (!body.is_object()) return base::fail(base::Error::badRequest("the body is not a JSON object"));
  Ask a;
  // Reads one optional string key into out. Its failure leaves readAsk through TRY, so the first
  // bad key is the one reported.
  auto text = [&](const char* key, std::string& out) -> base::Status {
    const json* v = bodyKey(body, key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return base::fail(base::Error::badRequest(base::format("%q must be a string", key)));
    out = v->get<std::string>();
    return {};
  };
  TRY(text("id", a.id));
  TRY(text("name", a.name));
  TRY(text("prompt", a.prompt));
  TRY(text("model", a.model));
  TRY(text("target", a.target));
  TRY(text("holder", a.holder));
  TRY(text("space", a.space));
  if (const json* v = bodyKey(body, "build_button"); v && !v->is_null()) {
    if (!v->is_boolean()) return base::fail(base::Error::badRequest("\"build_button\" must be true or false"));
    a.buildButton = v->get<bool>();
  }
  if (const json* v = bodyKey(body, "attachments"); v && !v->is_null()) {
    if (!v->is_array()) return base::fail(base::Error::badRequest("\"attachments\" must be a list"));
    a.attachments = attachmentsFromJSON(*v);
  }
  if (const json* v = bodyKey(body, "screen"); v && v->is_object()) a.screen = *v;
  return a;
}

// ---- small helpers --------------------------------------------------------------

void removeTree(const std::string& path) {
  // The error code takes the place of exceptions: a missing path is no error and a failed removal
  // is ignored. Clean-up steps that follow still run, and the call can be used from EarlyExit's
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Raises the first character only, by code point arithmetic, and keeps the rest byte for byte.
// Text that does not begin with valid UTF-8 comes back unchanged, since re-encoding it would alter
// the bytes.
std::string upperFirst(std::string_view s) {
  if (s.empty()) return "";
  auto d = base::utf8::decode(s, 0);
  char32_t r = d.rune;
  if (!d.valid) return std::string(s);
  // ASCII letters lie 0x20 above their capitals, as do the accented Latin ones below: "é", U+00E9,
  // becomes U+00C9. U+00F7 is left out there because it is the division sign.
  if (r >= 'a' && r <= 'z') r -= 0x20;
  else if ((r >= 0xE0 && r <= 0xFE && r != 0xF7) || (r >= 0x3B1 && r <= 0x3C9 && r != 0x3C2) ||
           (r >= 0x430 && r <= 0x44F))
    r -= 0x20;
  else if (r >= 0x450 && r <= 0x45F) r -= 0x50;
  else if (r >= 0x100 && r <= 0x17F && (r & 1) && r != 0x131 && r != 0x138 && r != 0x149 && r != 0x17F)
    r -= 1;
  std::string out;
  base::utf8::append(out, r);
  out.append(s.substr(d.size));
  return out;
}

bool isTrimmed(char32_t r) {
  // Holds both ASCII and full-width marks, so an ask typed in Chinese loses its closing "。" as an
  // English one loses its full stop.
  static const std::u32string set = U".,:;!?。，！？";
  return base::utf8::isSpace(r) || set.find(r) != std::u32string::npos;
}

// The text without the trimmed characters at either end.
std::string trimPunct(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto d = base::utf8::decode(s, start);
    if (!isTrimmed(d.rune)) break;
    start += d.size;
  }
  // UTF-8 is only decoded forwards here, so the end is found by scanning on and remembering where
  // the last character worth keeping ended. In "Tip, app!" the comma stays, because "app" moves
  // keep past it, and the "!" falls off.
  size_t end = start, keep = start;
  while (end < s.size()) {
    auto d = base::utf8::decode(s, end);
    end += d.size;
    if (!isTrimmed(d.rune)) keep = end;
  }
  return std::string(s.substr(start, keep - start));
}

// Counts code points, not bytes, so the cut never lands inside a multi-byte character. Text
// shorter than n comes back whole.
std::string firstChars(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); i++) pos += base::utf8::decode(s, pos).size;
  return std::string(s.substr(0, pos));
}

// Splits at Unicode spaces; runs of them give no empty words.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t pos = 0; pos < s.size();) {
    auto d = base::utf8::decode(s, pos);
    if (base::utf8::isSpace(d.rune)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // After the move cur holds an unspecified value, so it is cleared before the next word is
      // gathered.
      cur.clear();
    } else {
      cur.append(s.substr(pos, d.size));
    }
    pos += d.size;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The tools of an app build: the builder tool set, fetch_page, the web tools.
ToolSet askTools(apphost::Desk& desk, const std::string& id, const BuildAskNeighbours& n) {
  // Without the web hook the build simply has the builder's own tools; withWeb takes the set over
  // and returns the combined one.
  ToolSet inner = builderTools(desk, id);
  if (!n.withWeb) return inner;
  return n.withWeb(std::move(inner));
}

// What the ask leaves to do when it ends, however it ends.
// The folder holds only what scaffold laid out, its page unchanged.
bool onlyLaidOut(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name != "plugin.json" && name != "index.html") return false;
  }
  // A folder that can't be opened gives an empty loop, which must not pass for an untouched one.
  if (ec) return false;
  auto page = base::readFile(dir + "/index.html");
  // The page has to be short and still carry the placeholder paragraph; either test failing means
  // it was worked on.
  return page && page->size() < 600 && page->find("<p>Being built\u2026</p>") != std::string::npos;
}

struct AskEnd {
  apphost::Desk* desk = nullptr;
  std::shared_ptr<core::Builder> builder;
  std::shared_ptr<core::Build> build;
  std::string appID;
  std::string appDir;
  std::string resumed;
  int64_t turnSize = 0;
  // The holder clean-up: the space record as it was before the claim.
  std::string holderSpace;
  std::string holderID;
  // Meaningful only while holderSpace is not empty; the two are set together after a successful
  // claim.
  json holderRecord;
  BuildAskNeighbours n;
  std::shared_ptr<AskEnding> ending;
  bool fresh = false;  // a new app, laid out by this ask
  // The page writes the chat as the build goes: a build it left is merged
  // in, with the version kept before the change ("" for a new app) for its
  // before-and-after entry.
  RunTurn turn;

  void run(std::vector<core::Event> kept, bool wentOnUnwatched) {
    if (wentOnUnwatched) {
      // A build the person stopped changed the app only in part: no
      // before-and-after entry for it.
      RunTurn ended = turn;
      if (build->Stopped()) ended.before.clear();
      finishUnwatched(*desk, appID, kept, ended);
    }
    // Finish waits for the build's thread, so the session below is final.
    builder->Finish(build);
    askEndStep("finished");
    // The next call runs the changed code.
    desk->py().closeApp(appID);
    keepSession();
    removeTree(appDir + "/" + kAttachedDir);
    // An agent that never started (not installed, refused to run) leaves
    // the new app as it was laid out: no "Being built…" app stays behind.
    // A build the person stopped did start: the app and its chat stay.
    if (fresh && !build->Stopped() && build->KeptSession().empty() && onlyLaidOut(appDir)) {
      removeTree(appDir);
      removeTree(histDir(appID));
      base::Logf("desk: %s: the agent did not start, so the new app is not kept", appID);
    }
    if (!holderSpace.empty() && !base::fileExists(appDir) && n.putSpaceBack) {
      n.putSpaceBack(*desk, holderSpace, holderRecord, holderID, appID);
    }
    endAsk(appID, ending);
  }

  void keepSession() {
    std::string session = build->KeptSession();
    // A build without a session leaves the earlier file alone, so the next ask can still resume
    // the conversation before it.
    if (session.empty()) return;
    std::string hd = histDir(appID);
    if (!base::makeDirs(hd, 0755)) return;
    sessionGrew(hd + "/session", resumed, *build, turnSize);
    (void)base::writeFileAtomic(hd + "/session", session + "\n", 0644);
  }
};

}  // namespace

// Replaces the whole set, so hooks left empty in n are switched off. Asks already under way keep
// the copy they took.
void setBuildAskNeighbours(BuildAskNeighbours n) {
  std::lock_guard lock(buildAskNeighboursMu);
  neighboursRef() = std::move(n);
}

// A file that is missing or can't be read counts as no session. The trim takes off the newline
// keepSession writes after the id.
std::string lastSession(std::string_view appID) {
  auto text = base::readFile(histDir(appID) + "/session");
  if (!text) return "";
  return std::string(base::trimSpace(*text));
}

// Peels an ask down to a few words without calling the AI. "Please make me a tip calculator that
// splits the bill" loses "Please make me a " to request and " that splits the bill" to clause,
// leaving "Tip calculator". The patterns are static, so they are compiled once.
std::string draftName(std::string_view ask) {
  static const RE2 request(
      "(?i)^(?:(?:please|pls|can you|could you|i want|i need|i'd like|i would like|help me|let's|por "
      "favor|quiero|necesito|preciso|quero)\\s+)*(?:(?:to\\s+)?(?:make|build|create|write|design|"
      "generate|get|give|have|haz|hazme|crea|créame|crear|faz|faça|crie|criar)\\s+)?(?:me\\s+|us\\s+)?"
      "(?:(?:a|an|the|some|my|new|simple|small|little|basic|quick|un|una|um|uma)\\s+)*");
  static const RE2 chinese(
      "^(?:请|請|帮我|幫我|给我|給我|我想要|我想|我要|我需要)*(?:做|制作|製作|创建|創建|建立|写|寫|开发|開發|生成)?"
      "(?:一个|一個|个|個)?");
  static const RE2 clause("(?i)\\s+(?:that|which|where|so|to|with|using|que|para|con|com)\\s.*$");
  static const RE2 kind("(?i)\\s+(?:app|application|tool|website|page)$");
  static const RE2 filler("(?i)^(?:for|of|my|the|a|an|and|in|on|at|de|la|el|do|da|e|y)$");

  std::string s(base::trimSpace(ask));
  // Only the first line and its first sentence count. The stop needs a space after it, so "version
  // 2.5" is not cut in the middle.
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  if (auto stop = s.find(". "); stop != std::string::npos) s.resize(stop);
  s = std::string(base::trimSpace(s));

  RE2::Replace(&s, request, "");
  RE2::Replace(&s, chinese, "");
  RE2::Replace(&s, clause, "");
  // The closing "app" or "website" is dropped only if something is left: "expense app" becomes
  // "expense", but a lone "app" stays.
  std::string without = s;
  if (RE2::Replace(&without, kind, "") && !base::trimSpace(without).empty()) s = without;

  auto ws = words(s);
  // The cut at four words can end on a small word, so those are taken off next. "tracker of water
  // and sleep" is cut to "tracker of water and" and then to "tracker of water". One word is always
  // left.
  if (ws.size() > 4) ws.resize(4);
  while (ws.size() > 1 && RE2::FullMatch(ws.back(), filler)) ws.pop_back();

  // The limit of 24 characters matters most for text without spaces, such as Chinese, where the
  // whole phrase is one word and the four-word cut does nothing.
  std::string name = firstChars(trimPunct(base::join(ws, " ")), 24);
  if (name.empty()) return "My app";
  return upperFirst(name);
}

// A new app's text tells the agent to replace the placeholder and choose a real name, since the
// given one may come from draftName. A change names the app and its id, and puts the rules for the
// reply after the person's words.
std::string buildPrompt(const apphost::App& app, std::string_view ask, NewApp isNew) {
  if (isNew == NewApp::yes) {
    return base::format(
        "Make a new app. Its folder is set up with a placeholder plugin.json (name %q) and "
        "index.html; replace both. Name the app for what it is: one to three words in the language "
        "the person writes in, like a name on a home screen (\"Water Tracker\", \"Tip Calculator\"), "
        "never a sentence or their request. Use that name in plugin.json and the page's <title>. "
        "The person asks:\n\n%s",
        app.name, ask);
  }
  return base::format(
      "Change the app %q (%s). Read what is there before you edit. The person asks:\n\n%s\n\n(When "
      "you reply: say what changed and what to try, in plain words. Don't mention version numbers, "
      "file names or plugin.json unless the person does.)",
      app.name, app.id, ask);
}

Response buildApp(apphost::Desk& desk, const base::Request& r) {
  // 1. The ask.
  auto read = readAsk(r);
  if (!read) return errorAnswer(400, read.error().message());
  Ask ask = std::move(*read);
  std::string prompt(base::trimSpace(ask.prompt));
  if (prompt.empty()) return errorAnswer(400, "say what the app should do");
  if (auto st = checkAttachments(ask.attachments); !st) return errorAnswer(400, st.error().message());

  // 2. The runner.
  auto builder = desk.builder();
  if (!builder) return errorAnswer(503, "the hub is not running");
  BuildAskNeighbours n = buildAskNeighbours();

  // 3. Room for the project, once a just-stopped or just-ended build is out of the way.
  std::string project = "desk-app:" + ask.id;
  // A Stop of the app pressed while the ask gets ready (waiting for the
  // last build, keeping the version) finds it here; a new app's Stop waits
  // for the app's id, which comes with the started build.
  std::shared_ptr<PendingSide> pending;
  if (!ask.id.empty()) pending = pendSide(project);
  struct Unpend {
    std::string key;
    std::shared_ptr<PendingSide> pending;
    ~Unpend() {
      if (pending) unpendSide(key, pending);
    }
  } unpend{project, pending};
  auto stoppedMeanwhile = [&] { return pending && pending->stopped(); };
  if (!ask.id.empty()) awaitEarlierAsk(ask.id);
  builder->AfterStop(project, kStopWait);
  if (std::string why = builder->WhyBusy(project); !why.empty()) return errorAnswer(409, why);

  // 4. Held until the build has started (or on any earlier way out). An
  // ask of the same app that started while this one waited for the lock
  // holds the slot now: refused before anything of the app is touched, so
  // its attached files and session stay as that build has them.
  std::unique_lock apps(desk.appsMu);
  if (std::string why = builder->WhyBusy(project); !why.empty()) return errorAnswer(409, why);

  // 5. The app.
  apphost::App app;
  const NewApp isNew = ask.id.empty() ? NewApp::yes : NewApp::no;
  auto end = std::make_shared<AskEnd>();
  end->desk = &desk;
  end->builder = builder;
  end->n = n;
  if (isNew == NewApp::no) {
    auto own = ownApp(desk, ask.id);
    if (!own) return errorAnswer(400, own.error().message());
    app = std::move(*own);
  } else {
    std::string name(base::trimSpace(ask.name));
    if (name.empty()) name = draftName(prompt);
    std::string root = desk.mine();
    std::string spaceID = ask.holder.find('/') != std::string::npos
                              ? ask.holder.substr(0, ask.holder.find('/'))
                              : ask.space;
    if (!spaceID.empty() && n.folderSpace) {
      if (auto folder = n.folderSpace(desk, spaceID); folder && std::filesystem::is_directory(*folder)) {
        root = *folder + "/apps";
      }
    }
    if (root.empty()) return errorAnswer(500, "could not make the app's folder: there is no apps folder");
    std::string id = newAppID(desk, name);
    auto made = scaffold(desk, root, id, name);
    if (!made) {
      removeTree(root + "/" + id);
      return errorAnswer(500, "could not make the app's folder: " + made.error().message());
    }
    app = std::move(*made);
    if (ask.buildButton && n.giveBuildButton) n.giveBuildButton(desk, app.id);
    if (auto slash = ask.holder.find('/'); slash != std::string::npos && n.claimHolder) {
      static const RE2 spaceRe("^space:([a-z0-9][a-z0-9-]{0,47})$");
      std::string holderSpace = ask.holder.substr(0, slash);
      std::string holderID = ask.holder.substr(slash + 1);
      if (RE2::FullMatch("space:" + holderSpace, spaceRe)) {
        auto before = n.claimHolder(desk, holderSpace, holderID, app.id);
        if (!before) {
          base::Logf("desk: %s: holder %s of space %s not taken: %v", app.id, holderID, holderSpace,
                     before.error().message());
        } else {
          if (n.noteHolderBuilt) n.noteHolderBuilt(desk, holderSpace, *before, holderID, app.id);
          end->holderSpace = holderSpace;
          end->holderID = holderID;
          end->holderRecord = std::move(*before);
        }
      }
    }
  }
  end->appID = app.id;
  end->appDir = app.dir;
  end->fresh = isNew == NewApp::yes;
  // Every way out from here on removes _attached and, for a new app whose
  // build never started, the app itself.
  struct EarlyExit {
    AskEnd& end;
    NewApp isNew;
    std::string before;
    bool started = false;
    ~EarlyExit() {
      if (started) return;
      removeTree(end.appDir + "/" + kAttachedDir);
      if (isNew == NewApp::yes) {
        removeTree(end.appDir);
        removeTree(histDir(end.appID));
      } else if (!before.empty()) {
        removeTree(histDir(end.appID) + "/" + before);
      }
      if (!end.holderSpace.empty() && end.n.putSpaceBack) {
        end.n.putSpaceBack(*end.desk, end.holderSpace, end.holderRecord, end.holderID, end.appID);
      }
    }
  } early{*end, isNew};

  // 6. The version to go back to.
  std::string before;
  if (isNew == NewApp::no) {
    auto kept = snapshot(app);
    if (!kept) {
      return errorAnswer(500, "could not save the current version first, so nothing was changed: " +
                                  kept.error().message());
    }
    before = *kept;
    early.before = before;
  }

  // 7. The attached files, for this ask only.
  auto saved = saveAttachments(app.dir, ask.attachments);
  if (!saved) return errorAnswer(500, "could not keep the attached files: " + saved.error().message());

  // 8. Tools.
  ToolSet tools = askTools(desk, app.id, n);

  // 9.-11. Session and prompt: a long conversation goes on in a new session
  // led by a recap of its last turns.
  std::string hd = histDir(app.id);
  std::string sessionPath = hd + "/session";
  Compacted compacted = sessionCompact(sessionPath, hd + "/chat.json", lastSession(app.id));
  std::string resume = compacted.session;
  const ScreenOnce screen = screenOnce(sessionPath, resume, ask.screen);
  std::string note;
  if (isNew == NewApp::no) note = wentBackNote(app.id);
  std::string text = compacted.recap + note + buildPrompt(app, prompt, isNew);
  if (ask.target == "phone") text += kPhoneNote;
  text += screen.text;
  text += attachNote(*saved);

  // 12. The build.
  core::BuildRequest req;
  req.Project = "desk-app:" + app.id;
  req.Prompt = std::move(text);
  req.System = builderBrief(desk, app);
  req.Model = ask.model;
  req.ModelChosen = !base::trimSpace(ask.model).empty();
  req.SessionID = resume;
  req.Tools = tools.defs;
  if (stoppedMeanwhile()) return okAnswer({{"stopped", true}});
  auto build = builder->start(tools.run, std::move(req));

  // 13. No room after all.
  if (!build) {
    std::string why = builder->WhyBusy("desk-app:" + app.id);
    return errorAnswer(409, why.empty() ? kAgentBusy : why);
  }

  // 14. Started: from here the stream's end does the clean-up.
  early.started = true;
  keepScreen(sessionPath, screen);
  end->build = build;
  end->resumed = resume;
  end->turnSize = static_cast<int64_t>(screen.text.size() + prompt.size()) + 2000;
  end->ending = beginAsk(app.id, build);
  std::vector<std::string> files;
  for (const auto& a : ask.attachments) files.push_back(a.name);
  end->turn = {askEntryText(prompt, files), before};
  apps.unlock();
  // A Stop that came between the look above and the build's filing.
  if (stoppedMeanwhile()) build->Cancel();
  base::Logf("desk: building %s (%s, session %s)", app.id,
             isNew == NewApp::yes ? "new" : "change", build->ID().substr(0, 8));

  Response w = core::streamEventsKeep(build, "desk:" + app.id,
                                      [end](std::vector<core::Event> kept, bool wentOn) {
                                        end->run(std::move(kept), wentOn);
                                      },
                                      {}, core::KeepFrom::start);
  w.setHeader("x-app-id", app.id);
  w.setHeader("x-before", before);
  w.setHeader("x-compacted", compacted.recap.empty() ? "0" : "1");
  return w;
}

namespace detail {
void setAskEndHook(std::function<void(std::string_view step)> hook) {
  std::lock_guard lock(buildAskNeighboursMu);
  askEndHookSlot() = std::move(hook);
}
}  // namespace detail

void registerBuildOp() {
  // The parsed arguments are ignored: buildApp reads the body itself, under its own larger limit.
  registerOp("build", [](apphost::Desk& desk, const base::Request& r, const json&) {
    return buildApp(desk, r);
  });
}

}  // namespace tessary::builder
