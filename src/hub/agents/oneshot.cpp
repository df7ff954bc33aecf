/*
 * Answers one question by trying the own-key service, then the starter service, then a
 * command-line agent run as a child process. On the agent path it picks a model, makes a scratch
 * folder, checks sign-in, builds arguments and perhaps standard input, runs the child there and
 * hands its output to a parser. What the agent can do beyond plain arguments (prompt on standard
 * input, pictures, extra environment) is found by casting the brain to optional interfaces.
 * Failures met on the way come back as an answer with "ok" false and a sentence in "text".
 */
#include "hub/agents/oneshot.h"

#include <stdlib.h>

#include <filesystem>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/process.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/agents/brain.h"
#include "hub/agents/run.h"
#include "hub/agents/services.h"

namespace tessary::agents {
namespace {

constexpr size_t kMostPictures = 4;
// In bytes, prompt and system together: 7990 + 20 = 8010 goes over standard input, exactly 8000
// stays in the arguments.
constexpr size_t kStdinPromptOver = 8000;

struct PictureType {
  const char* mime;
  const char* ext;
};
constexpr PictureType kPictureTypes[] = {
    {"image/jpeg", ".jpg"}, {"image/png", ".png"}, {"image/webp", ".webp"}, {"image/gif", ".gif"}};

// The match is exact, so "image/PNG" or a type with parameters gives null, which the caller turns
// into a refusal.
const char* extensionOf(std::string_view mime) {
  for (const auto& t : kPictureTypes) {
    if (mime == t.mime) return t.ext;
  }
  return nullptr;
}

// Standard base64 only (line breaks allowed); the URL-safe alphabet is not.
std::optional<std::string> decodeStd(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '-' || c == '_') return std::nullopt;
    clean.push_back(c);
  }
  return base::base64Decode(clean);
}

json answer(bool ok, std::string text) { return json{{"ok", ok}, {"text", std::move(text)}}; }

// A missing key, a value that is not a string and a non-object all give "", so a malformed picture
// entry ends in the ordinary refusal instead of an exception.
std::string stringOf(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The scratch folder and all in it go when the call ends.
class Scratch {
 public:
  Scratch() {
    // mkdtemp overwrites the X's in place, so this must be a writable string; on success it holds
    // the real path.
    std::string tmpl = base::tempDir() + "/corvane-ai-XXXXXX";
    if (::mkdtemp(tmpl.data())) {
      path_ = tmpl;
    } else {
      error_ = base::Error::fromErrno("mkdirtemp", tmpl, errno).message();
    }
  }
  // A copy would remove the folder while the other object still uses it.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (path_.empty()) return;
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

// First match wins: the asked model, the brain's own entry in cfg.Models, cfg.Model, the default.
// The asked model and cfg.Model may belong to another brain, so one that does not fit is passed
// over silently; the entry is already keyed by this brain's id and is only trimmed, blank counting
// as none.
std::string oneShotModel(const Brain& brain, const std::string& asked, const core::Config& cfg) {
  std::string id = brain.ID();
  std::string model;
  if (!asked.empty() && modelFits(id, asked)) model = asked;
  if (model.empty()) {
    if (auto it = cfg.Models.find(id); it != cfg.Models.end()) {
      model = std::string(base::trimSpace(it->second));
    }
  }
  if (model.empty()) {
    std::string setting(base::trimSpace(cfg.Model));
    if (!setting.empty() && modelFits(id, setting)) model = setting;
  }
  if (model.empty()) model = defaultModel(brain, cfg);
  return effectiveModel(id, model);
}

}  // namespace

json OneShot(const std::string& prompt, const std::string& system, const std::string& model,
             const json& images, const core::Config& cfg, OneShotOptions options) {
  auto& services = agentServices();
  // Neither service is given the asked model; it matters only to the agent below.
  if (activeOwnAI(cfg) && services.ownOneShot)
    return services.ownOneShot(prompt, system, images, cfg);
  const Brain& brain = *PickBrain(cfg);
  if (useStarter(cfg) && services.starterOneShot) {
    return services.starterOneShot(prompt, system, images, cfg);
  }
  std::string chosen = oneShotModel(brain, model, cfg);

  // Must outlive the child and the parsing, since both may need the files in it; every return
  // below removes it.
  Scratch scratch;
  if (scratch.path().empty())
    return answer(false, "cannot create a scratch directory: " + scratch.error());
  std::string binary = brain.Binary(cfg);
  if (auto err = RequireSignedIn(brain, binary)) return answer(false, err->message());

  std::vector<std::string> args = brain.OneShotArgs(prompt, system, chosen);
  OneShotParser parse = [&brain](std::string_view out) { return brain.OneShotParse(out); };
  std::string input;
  size_t pictures = images.is_array() ? images.size() : 0;

  auto* stdinPrompter = dynamic_cast<const StdinPrompter*>(&brain);
  // A prompt that begins with "-" would be read as an option of the agent.
  if (stdinPrompter && pictures == 0 &&
      (prompt.size() + system.size() > kStdinPromptOver || prompt.starts_with("-"))) {
    std::tie(args, input) = stdinPrompter->OneShotStdinArgs(prompt, system, chosen);
  }

  if (pictures > 0) {
    auto* viewer = dynamic_cast<const ImageViewer*>(&brain);
    if (!viewer) {
      return answer(false, brain.Label() +
                               " cannot look at pictures here; switch this computer's AI to "
                               "Claude Code or Codex");
    }
    std::vector<Image> kept;
    std::vector<std::string> files;
    // Entries past the fourth are not even looked at, so a broken fifth picture does not refuse
    // the question, while a broken one among the first four does.
    for (size_t i = 0; i < pictures && i < kMostPictures; ++i) {
      Image img{stringOf(images[i], "mime"), stringOf(images[i], "data")};
      const char* ext = extensionOf(img.Mime);
      auto bytes = decodeStd(img.Data);
      if (!ext || !bytes || bytes->empty()) {
        return answer(false, "a picture could not be read (JPEG, PNG, WebP or GIF)");
      }
      // Built from the position and the table, never from the caller's text: a PNG at index 0
      // becomes "picture1.png".
      std::string name = base::format("picture%d%s", i + 1, ext);
      // plain write: a scratch file for the child, in a folder of its own.
      if (auto st = base::writeFile(scratch.path() + "/" + name, *bytes, 0600); !st) {
        return answer(false, "cannot store a picture: " + st.error().message());
      }
      // Bare names are enough because the child's working directory is the scratch folder.
      files.push_back(std::move(name));
      kept.push_back(std::move(img));
    }
    ImageRun run = viewer->OneShotImageArgs(prompt, system, chosen, files, kept);
    // The viewer's arguments, input and parser replace the plain ones together, as they belong to
    // one way of running the agent.
    args = std::move(run.args);
    input = std::move(run.input);
    parse = std::move(run.parse);
  }

  base::RunOptions ro;
  ro.spawn.argv.push_back(binary);
  ro.spawn.argv.insert(ro.spawn.argv.end(), args.begin(), args.end());
  ro.spawn.cwd = scratch.path();
  std::map<std::string, std::string> env;
  auto addEnv = [&](const std::string& entry) {
    // Splits at the first "=", so "A=b=c" sets A to "b=c"; entries with no "=" or an empty name
    // are dropped.
    size_t eq = entry.find('=');
    if (eq != std::string::npos && eq > 0) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  };
  for (const auto& e : cleanEnv()) addEnv(e);
  // Added after the cleaned environment, so the brain's value wins where both name a variable.
  if (auto* enver = dynamic_cast<const OneShotEnver*>(&brain)) {
    for (const auto& e : enver->OneShotEnv()) addEnv(e);
  }
  ro.spawn.env = std::move(env);
  ro.spawn.pipeStdin = !input.empty();
  ro.spawn.stderrTo = base::StderrTo::discard;
  ro.input = std::move(input);
  ro.timeout = options.timeout;

  auto ran = base::runProcess(ro);
  if (!ran) return answer(false, brain.Label() + " failed: " + ran.error().message());
  // Looked at before the exit code, so a run that hit the limit is reported as a timeout and not
  // as a signal.
  if (ran->timedOut) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.timeout).count();
    return answer(false, base::format("%s failed: timed out after %ds", brain.Label(), secs));
  }
  // Killed by a signal (a crash, or ended from outside): what it printed
  // may stop anywhere, and a plain answer cut short reads as a whole one.
  if (ran->exitCode > 128) {
    return answer(false, base::format("%s failed: it was stopped before its answer was whole (signal %d)",
                                      brain.Label(), ran->exitCode - 128));
  }
  auto [text, ok] = parse(ran->output);
  if (ok) return answer(true, std::move(text));
  // A failing parser's own text is kept as the reason; only an empty one is replaced.
  if (text.empty()) text = brain.Label() + " failed: no result";
  return answer(false, std::move(text));
}

}  // namespace tessary::agents
