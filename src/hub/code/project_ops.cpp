#include "hub/code/project_ops.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/sys/log.h"
#include "base/sys/secrets.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/agents/workspace.h"
#include "hub/builder/router.h"
#include "hub/code/ci.h"
#include "hub/code/code_mine.h"
#include "hub/code/code_repos.h"
#include "hub/code/editor.h"
#include "hub/code/git_line.h"
#include "hub/code/space_status.h"
#include "hub/core/code_file.h"
#include "hub/core/command.h"

namespace tessary::code {
namespace {

using base::json;
using base::ordered_json;
using Answer = base::Result<ordered_json>;

// Keep this in step with fileOrGitOp: a name listed here without a line of its own there would
// fall through to the push.
constexpr std::array<std::string_view, 9> kOps = {"run",  "file",   "save",   "diff", "revert",
                                                  "open", "branch", "commit", "push"};
constexpr std::string_view kTooLarge = "too large to edit here: open it in your editor";

std::string opText(const json& body, std::string_view key) {
  const json* v = builder::bodyKey(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string cut(std::string_view out, size_t n) { return base::clipText(out, n); }

// Masked whole before the cut, so a token cut short still goes.
std::string loggedMessage(std::string_view message) { return base::clipText(base::maskForShow(message), 80); }

// Works out the status when called, so call it after the op's last command. It covers the space
// from its first folder, not just the project addressed.
ordered_json withStatus(const OpTarget& t, ordered_json o = ordered_json::object()) {
  o["status"] = codeStatusJSON(spaceStatus(t.space, t.label, t.first));
  return o;
}

// The file's text as the desk reads it: its first 400,000 bytes, here as on
// a machine, so a huge file costs neither the hub's memory nor the page's.
std::pair<std::string, bool> readForDesk(const OpTarget& t) {
  const CodeProject& p = t.project;
  return p.fileText(p.inDir("head -c " + std::to_string(kFileReadMax) + " -- " + p.qWord(t.file)), t.label);
}

// The named commands running now, by folder and command line. A run asked
// while the same one goes on (pressed again after the page was reloaded
// mid-run, or in a second tab) waits for it and answers its outcome: two
// builds side by side in one folder would write over each other's files.
class RunsUnderWay {
 public:
  template <typename Run>
  Answer once(const std::string& key, const std::function<void()>& joining, Run run) {
    std::shared_ptr<Going> going;
    {
      std::unique_lock lock(mu_);
      if (auto it = going_.find(key); it != going_.end()) {
        going = it->second;
        lock.unlock();
        joining();
        lock.lock();
        cv_.wait(lock, [&] { return going->answer.has_value(); });
        return *going->answer;
      }
      going = going_.emplace(key, std::make_shared<Going>()).first->second;
    }
    struct Ended {
      RunsUnderWay& runs;
      const std::string& key;
      Going& going;
      ~Ended() {
        std::lock_guard lock(runs.mu_);
        if (!going.answer) going.answer = base::fail("the run ended without an answer");
        runs.going_.erase(key);
        runs.cv_.notify_all();
      }
    } ended{*this, key, *going};
    Answer answer = run();
    std::lock_guard lock(mu_);
    going->answer = answer;
    return answer;
  }

 private:
  struct Going {
    std::optional<Answer> answer;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Going>> going_;
};

RunsUnderWay& runsUnderWay() {
  static RunsUnderWay runs;
  return runs;
}

Answer runOp(const OpTarget& t, const json& body) {
  std::string name = opText(body, "name");
  const CodeCommand* cmd = nullptr;
  for (const auto& c : t.project.commands)
    if (c.name == name) {
      cmd = &c;
      break;
    }
  if (!cmd) return base::fail("no such command");
  const CodeProject& p = t.project;
  std::string key = p.machine + '\n' + p.path + '\n' + cmd->run;
  auto joining = [&] { base::Logf("desk: %s: %s runs already: waiting for its end", t.label, cmd->name); };
  return runsUnderWay().once(key, joining, [&]() -> Answer {
    auto start = std::chrono::steady_clock::now();
    auto [out, passed] = p.sh(p.inDir(cmd->run), t.label, 900);
    auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    return ordered_json{{"passed", passed}, {"text", out}, {"seconds", took.count()}};
  });
}

Answer fileOp(const OpTarget& t) {
  if (!core::codeFileOK(t.file)) return base::fail("no such file");
  auto [text, ok] = readForDesk(t);
  if (!ok) {
    // On failure the text is what the command printed, so its start serves as the reason.
    std::string why = cut(text, 300);
    return base::fail(why.empty() ? std::string("no such file") : why);
  }
  return ordered_json{{"text", text}, {"hash", textHash(text)}, {"cut", text.size() >= kFileReadMax}};
}

Answer saveOp(const OpTarget& t, const json& body) {
  const CodeProject& p = t.project;
  if (!core::codeFileOK(t.file) || p.machine.empty()) return base::fail("this file can't be saved from here");
  std::string text = opText(body, "text");
  std::string hash = opText(body, "hash");
  if (text.size() >= kFileReadMax) return base::fail(std::string(kTooLarge));
  // The read, the check and the write are one step against another save of
  // the file (a second tab, another space's folder, Files): each saves only
  // over what it opened.
  auto held = core::holdMachineSaves(p.machine);
  auto [now, ok] = readForDesk(t);
  if (!ok) return base::fail("no such file");
  if (now.size() >= kFileReadMax) return base::fail(std::string(kTooLarge));
  // A file that holds the text already is no conflict: a save sent again
  // after its answer was lost.
  if (now == text) return ordered_json{{"unchanged", true}, {"hash", textHash(now)}};
  if (textHash(now) != hash)
    return base::fail(
        "the file changed since you opened it (the AI or your editor?): open it again, then make your change");
  json wrote = core::runCommand({{"command", "bash -lc " + agents::shellQuote(p.inDir(p.putInput(p.qWord(t.file), text.size())))},
                                 {"on", p.machine},
                                 {"timeout", 30},
                                 {"stdin", text}},
                                t.label);
  if (!wrote.value("ok", false)) return base::fail("not saved: " + cut(wrote.value("text", ""), 300));
  base::Logf("desk: code map: %s saved %s", t.space, t.file);
  return ordered_json{{"hash", textHash(text)}};
}

Answer diffOp(const OpTarget& t) {
  if (!core::codeFileOK(t.file)) return base::fail("no such file");
  const CodeProject& p = t.project;
  std::string diff = gitLine(p, "diff HEAD -- " + p.qWord(t.file));
  auto [out, ok] = p.sh(diff, t.label, 60);
  if (base::trimSpace(out).empty()) {
    // Not tracked yet: with git's intent-to-add flag the whole file shows.
    (void)p.sh(gitLine(p, "add -N -- " + p.qWord(t.file)), t.label, 30);
    out = p.sh(diff, t.label, 60).first;
  }
  (void)ok;
  if (out.size() > kDiffMax) out = out.substr(0, kDiffMax) + "\n… (the rest of this diff is not shown)\n";
  return ordered_json{{"diff", out}};
}

Answer revertOp(const OpTarget& t) {
  if (!core::codeFileOK(t.file)) return base::fail("no such file");
  const CodeProject& p = t.project;
  // A save (another tab, Files) between its read and its write would land
  // over what this puts back, though it read the file before: the revert
  // waits for it, and a save after it finds the file changed.
  auto held = core::holdMachineSaves(p.machine);
  std::string f = p.qWord(t.file);
  auto [listed, tracked] = p.sh(gitLine(p, "ls-files --error-unmatch -- " + f), t.label, 30);
  tracked = tracked && listed.find("did not match") == std::string::npos;
  std::pair<std::string, bool> last;
  if (tracked && p.sh(gitLine(p, "cat-file -e HEAD:" + f), t.label, 30).second) {
    last = p.sh(gitLine(p, "checkout HEAD -- " + f), t.label, 60);
  } else {
    // A file still in the index is no file git's clean deletes: when the
    // index cannot be written (its lock held by a git in a terminal), the
    // clean after it would delete nothing and say so by succeeding.
    if (tracked) {
      auto [out, unstaged] = p.sh(gitLine(p, "rm -q --cached -f -- " + f), t.label, 30);
      if (!unstaged) return base::fail(cut(out, 400));
    }
    last = p.sh(gitLine(p, "clean -q -f -- " + f), t.label, 60);
  }
  if (!last.second) return base::fail(cut(last.first, 400));
  base::Logf("desk: %s: reverted %s", t.label, t.file);
  return withStatus(t);
}

Answer openOp(const OpTarget& t, const json& body) {
  if (!t.file.empty() && !core::codeFileOK(t.file)) return base::fail("no such file");
  int64_t line = 0;
  if (const json* v = builder::bodyKey(body, "line"); v && v->is_number()) line = v->get<int64_t>();
  // Without a usable line the editor opens at the file's first change. With no file at all the
  // line stays as sent, or 0.
  if (!t.file.empty() && line <= 0) line = firstChangedLine(t.project, t.file, t.label);
  std::string with = TRY(openInVSCode(t.project, t.file, line, t.label));
  return ordered_json{{"with", with}};
}

// The first character must be a letter or digit, so git can't take the name for an option:
// "fix/login-2" passes, "-x" fails at index 0, and "a..b" fails before the loop because git
// forbids "..".
bool branchNameOK(std::string_view name) {
  if (name.empty() || name.size() > 81 || name.find("..") != std::string_view::npos) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              (i > 0 && (c == '.' || c == '_' || c == '/' || c == '-'));
    if (!ok) return false;
  }
  return true;
}

Answer branchOp(const OpTarget& t, const json& body) {
  std::string name = opText(body, "name");
  if (!branchNameOK(name)) return base::fail("a branch name of letters, digits, - _ . and /");
  auto [text, any] = eachRepo(
      t.space,
      [&](const CodeProject& r) -> std::pair<std::string, bool> {
        auto st = r.status(t.label);
        if (!st.git) return {"", false};
        // On it already: the same branch asked again after its answer was
        // lost is the one made, not a refusal that it exists.
        if (st.branch == name) return {"", true};
        auto [out, ok] = r.sh(gitLine(r, "checkout -q -b " + r.q(name), core::GitHooks::kept), t.label, 60);
        return {cut(out, 400), ok};
      },
      t.first);
  if (any) return withStatus(t);
  return base::fail(text.empty() ? std::string("no git repository here") : text);
}

Answer commitOp(const OpTarget& t, const json& body) {
  std::string message(base::trimSpace(opText(body, "message")));
  if (message.empty()) return base::fail("say what the change is, in a line");
  // Only a request without "files" commits everything: an empty list is a
  // dialog with nothing ticked, which must not sweep up the person's work.
  if (const json* files = builder::bodyKey(body, "files"); files && files->is_array()) {
    std::vector<std::string> chosen;
    for (const auto& f : *files) chosen.push_back(f.is_string() ? f.get<std::string>() : std::string());
    auto [text, committed] = TRY(commitChosen(t.space, chosen, message, t.label, t.first));
    if (!committed) return base::fail(text.empty() ? std::string("nothing to commit") : text);
    base::Logf("desk: %s: committed %d file(s), %q", t.label, chosen.size(), loggedMessage(message));
    ordered_json o = withStatus(t);
    o["text"] = text;
    return o;
  }
  auto [text, any] = eachRepo(
      t.space,
      [&](const CodeProject& r) -> std::pair<std::string, bool> {
        CodeStatus st = r.status(t.label);
        if (!st.git || st.changes.empty()) return {"", false};
        auto [note, go] = ciCommitBranch(t.space, message, t.label, r);
        if (!go) return {note, false};
        // Moved off a protected branch, the work stays on the new one also
        // when the commit then stops (a hook, git's lock): the answer says so.
        auto told = [&](std::string text) { return note.empty() ? text : note + "; " + text; };
        auto [added, addOK] = r.sh(gitLine(r, "add -A"), t.label, 60);
        if (!addOK) return {told(cut(added, 400)), false};
        auto [out, ok] = r.sh(gitLine(r, "commit -q -m " + r.qWord(base::clipText(message, 2000)), core::GitHooks::kept), t.label, 120);
        if (ok) return {told("committed"), true};
        std::string why(base::trimSpace(out));
        return {told(cut(why.empty() ? std::string("nothing to commit") : why, 600)), false};
      },
      t.first);
  if (!any) return base::fail(text.empty() ? std::string("nothing to commit") : text);
  base::Logf("desk: %s: committed %q", t.label, loggedMessage(message));
  ordered_json o = withStatus(t);
  o["text"] = text;
  return o;
}

Answer pushOp(const OpTarget& t) {
  bool several = !readCodeRepos(t.space).empty();
  auto [text, any] = eachRepo(
      t.space,
      [&](const CodeProject& r) -> std::pair<std::string, bool> {
        // With several repositories, one that has no origin or nothing ahead is passed over
        // quietly. A single one skips these checks, so git's own message reaches the person.
        if (several) {
          CodeStatus st = r.status(t.label);
          // A branch without an upstream is pushed even when ahead is 0, since there is nothing
          // yet to count against. The -u below sets the upstream, so the next push can go by the
          // count.
          if (!st.git || (!st.upstream.empty() && st.ahead == 0)) return {"", false};
          if (!r.sh(gitLine(r, "remote get-url origin"), t.label, 30).second) return {"", false};
        }
        auto [out, ok] = r.sh(gitLine(r, "push -u origin HEAD", core::GitHooks::kept), t.label, 180);
        if (!ok) return {cut(out, 600), false};
        std::string note = ciAfterPush(t.space, t.label, r);
        // A note from the CI step takes the place of git's output. Each repository's output is cut
        // here, and the joined text once more at kPushTextMax.
        return {note.empty() ? cut(out, 1000) : note, true};
      },
      t.first);
  if (!any) return base::fail(text.empty() ? std::string("nothing to push") : text);
  base::Logf("desk: %s: pushed", t.label);
  ordered_json o = withStatus(t);
  o["text"] = base::clipText(text, kPushTextMax);
  return o;
}

}  // namespace

bool isFileOrGitOp(std::string_view op) {
  for (auto o : kOps)
    if (o == op) return true;
  return false;
}

// Call it only with an op that isFileOrGitOp accepts: the last line pushes for any name not
// matched above it.
base::Result<ordered_json> fileOrGitOp(const std::string& op, const OpTarget& t, const json& body) {
  if (op == "run") return runOp(t, body);
  if (op == "file") return fileOp(t);
  if (op == "save") return saveOp(t, body);
  if (op == "diff") return diffOp(t);
  if (op == "revert") return revertOp(t);
  if (op == "open") return openOp(t, body);
  if (op == "branch") return branchOp(t, body);
  if (op == "commit") return commitOp(t, body);
  return pushOp(t);
}

}  // namespace tessary::code
