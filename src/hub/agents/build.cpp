/*
 * Carries one agent run from tool call to event queue and keeps the bookkeeping around it. Call
 * runs the catch-up hook, then hands the call either to the local executor or to a slot that
 * another thread fills through Deliver; both ways announce the call with emit first. Cancel,
 * attach, halt and the retry marks meet under `mu_`, so a stop and a start or answer that cross
 * each other still end in one agreed state. Blocking work, such as a full queue, an executor or a
 * kill, happens with the lock released.
 */
#include "hub/agents/build.h"

#include <algorithm>

#include "base/sys/clock.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/core/tool_call.h"

namespace tessary::agents {
namespace {

// Limits only the text in a local tool's result event; the agent still gets the whole result.
constexpr size_t kEventText = 4000;

// callPhone looks names up here after a successful answer, so a failed write does not mark the
// build as changed.
const char* const kPluginChangingTools[] = {
    "write_file",    "edit_file",   "split_file",    "create_plugin", "delete_file",
    "delete_plugin", "add_hub_app", "clone_hub_app", "git_pull",
};

std::string typeOf(const Event& e) {
  auto it = e.find("type");
  return it != e.end() && it->is_string() ? it->get<std::string>() : "";
}

// Strict on purpose of type: a missing "ok", or one that is not a boolean (1 or "true"), counts as
// failure.
bool okOf(const json& result) {
  if (!result.is_object()) return false;
  auto it = result.find("ok");
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

std::string textOf(const json& result) {
  if (!result.is_object()) return "";
  auto it = result.find("text");
  return it != result.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

bool pluginChangingTool(std::string_view name) {
  return std::any_of(std::begin(kPluginChangingTools), std::end(kPluginChangingTools),
                     [&](const char* t) { return name == t; });
}

std::string uuid4() {
  std::string b = base::randomBytes(16);
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
  // binary 10: 0xff turns into 0x4f and 0xbf. The other 122 bits stay random.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  std::string hex = base::hexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string head(std::string_view text, size_t n) {
  return std::string(text.substr(0, std::min(n, text.size())));
}

std::string cutBytes(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(base::trimRune(text.substr(0, n)));
}

std::string tailBytes(std::string_view s, size_t n) { return base::utf8::tailBytes(s, n); }

Build::Build(const BuildRequest& r, BuildTimings timings)
    : id_(r.BuildID.empty() ? base::randHex(16) : r.BuildID),
      project_(r.Project.empty() ? "general" : r.Project),
      tools_(r.Tools.is_array() ? r.Tools : json::array()),
      memoryProject_(r.MemoryProject),
      startedMs_(base::nowMs()),
      timings_(timings),
      sessionID_(r.SessionID) {}

std::string Build::logName() const { return "build " + id_.substr(0, 8); }

bool Build::Stopped() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// Empty until the agent has answered something, so a session that yielded nothing is not handed on
// for resuming.
std::string Build::KeptSession() const {
  if (!answered()) return "";
  return SessionID();
}

std::string Build::SessionID() const {
  std::lock_guard lock(mu_);
  return sessionID_;
}

void Build::setSessionID(std::string id) {
  std::lock_guard lock(mu_);
  sessionID_ = std::move(id);
}

void Build::setAgentEnv(std::vector<std::string> env) {
  std::lock_guard lock(mu_);
  agentEnv_ = std::move(env);
}

std::vector<std::string> Build::agentEnv() const {
  std::lock_guard lock(mu_);
  return agentEnv_;
}

void Build::Cancel() {
  std::shared_ptr<base::Child> cmd;
  {
    std::lock_guard lock(mu_);
    // A build that has given its "done" has ended its work: a stop that
    // lands now (pressed as it ended) only clears away its agent.
    if (!done_) cancelled_ = true;
    // Each open phone call gets a failed result, which wakes its waiting thread at once instead of
    // after phoneWait. A slot that already has its answer keeps it.
    for (auto& [id, slot] : calls_) {
      if (slot->done) continue;
      slot->result = json{{"ok", false}, {"text", "build cancelled"}};
      slot->done = true;
    }
    callCv_.notify_all();
    cmd = cmd_;
  }
  // Outside the lock, because request_stop runs the registered stop callbacks on this very thread,
  // and one that came back for `mu_` would deadlock. The copied pointer keeps the child alive if
  // detach runs meanwhile.
  abandon();
  if (cmd) cmd->killTree();
}

void Build::forget() { abandon(); }

void Build::abandon() { abandoned_.request_stop(); }

void Build::emit(Event e) {
  std::string type = typeOf(e);
  // A piece of text streamed counts: the person has seen it, so a failed
  // resumed session is reported, not run again from the start.
  if (type == "assistant" || type == "tool_call" || type == "delta") answered_.store(1);
  // Marked before the event is queued, so a Cancel that lands while the queue is full already
  // finds the build ended.
  if (type == "done") {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  // Only traced results are counted here. callLocal adds its own text to `seen_` and sends no
  // "trace", so nothing is counted twice.
  if (type == "tool_result" && e.value("trace", false) == true) {
    if (auto it = e.find("text"); it != e.end() && it->is_string()) {
      seen_ += static_cast<int64_t>(it->get_ref<const std::string&>().size());
    }
  }
  if (type == "assistant") {
    if (auto it = e.find("text"); it != e.end() && it->is_string()) {
      seen_ += static_cast<int64_t>(it->get_ref<const std::string&>().size());
    }
  }
  if (readerGone_.load()) {
    (void)events_.tryPush(std::move(e));
    return;
  }
  // While the build runs normally an event is never dropped: the reader
  // makes room. A stopped or forgotten build's reader may have gone for
  // good, so the wait is bounded then.
  if (!abandoned_.stop_requested()) {
    // When the wait ends without room because the build was abandoned, the same event goes on to
    // the bounded wait below.
    if (events_.offer(e) || events_.push(e, abandoned_.get_token())) return;
  }
  if (events_.pushUntil(e, std::chrono::steady_clock::now() + timings_.readerGrace)) return;
  // exchange returns the old value, so of several threads timing out together just one writes the
  // log line.
  if (!readerGone_.exchange(true)) {
    base::Logf("%s: nobody reads its events any more; the rest are dropped", logName());
  }
}

void Build::setCatchUp(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  catchUp_ = std::move(fn);
}

json Build::Call(const std::string& name, const json& input) {
  std::function<void()> catchUp;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called without it: the hook turns output into events, and emit
    // itself takes `mu_` for a "done".
    catchUp = catchUp_;
  }
  if (catchUp) catchUp();
  // A stopped build changes nothing more: the calls of an answer still
  // being carried out (the in-process loop), or one that arrives late.
  if (local_ && Stopped()) return json{{"ok", false}, {"text", "build cancelled"}};
  return local_ ? callLocal(name, input) : callPhone(name, input);
}

json Build::callLocal(const std::string& name, const json& input) {
  emit(json{{"type", "tool_call"}, {"name", name}, {"input", input}, {"local", true}});
  // A stop ends the agent, and with it what its tools run or wait on (a
  // test run, a command): they read toolCallGone(), which fires also when
  // the call's caller goes.
  std::stop_source gone;
  auto forward = [&gone] { gone.request_stop(); };
  // toolCallGone() is read before the scope below puts this call's own token in force. A
  // stop_callback fires at once if its token has already been stopped, so an earlier stop is not
  // missed.
  std::stop_callback byCaller(core::toolCallGone(), forward);
  std::stop_callback byStop(abandoned_.get_token(), forward);
  json result;
  {
    core::ToolCallScope scope(gone.get_token());
    result = local_(name, input);
  }
  bool ok = okOf(result);
  std::string text = textOf(result);
  // Counts the full text plus a flat 200 per call: a 10000-byte result adds 10200, though its
  // event carries at most 4000 bytes.
  seen_ += static_cast<int64_t>(text.size()) + 200;
  emit(json{
      {"type", "tool_result"}, {"name", name}, {"ok", ok}, {"text", cutBytes(text, kEventText)}});
  return result;
}

json Build::callPhone(const std::string& name, const json& input) {
  std::string id = base::randHex(16);
  auto slot = std::make_shared<CallSlot>();
  {
    std::lock_guard lock(mu_);
    // A Cancel that came earlier has already walked `calls_` and would not see this slot, so it
    // starts out answered and the wait below returns at once.
    if (cancelled_) {
      slot->done = true;
      slot->result = json{{"ok", false}, {"text", "build cancelled"}};
    }
    // Registered before the event goes out; otherwise a quick answer could reach Deliver before
    // there is a slot for it.
    calls_[id] = slot;
  }
  emit(json{{"type", "tool_call"}, {"call_id", id}, {"name", name}, {"input", input}});
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so an answer that came during emit is not lost. It
  // becomes true through Deliver or Cancel.
  bool answered = callCv_.wait_for(lock, timings_.phoneWait, [&] { return slot->done; });
  // From here on a late answer finds no slot, and Deliver returns false for it.
  calls_.erase(id);
  if (answered) {
    json result = std::move(slot->result);
    if (okOf(result) && pluginChangingTool(name)) changed_.store(true);
    return result;
  }
  lock.unlock();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timings_.phoneWait).count();
  base::Logf("build %s: %s — no answer from the phone in %ds", id_.substr(0, 8), name, secs);
  return json{{"ok", false},
              {"text", base::format("the phone did not answer within %ds; it may have lost the "
                                    "connection",
                                    secs)}};
}

// False means no open call has this id, which covers a body without a string "call_id". A second
// answer that arrives before the caller has woken returns true but is ignored: the first one
// stands.
bool Build::Deliver(const json& body) {
  std::string id;
  if (body.is_object()) {
    if (auto it = body.find("call_id"); it != body.end() && it->is_string()) id = *it;
  }
  std::lock_guard lock(mu_);
  auto it = calls_.find(id);
  if (it == calls_.end()) return false;
  if (!it->second->done) {
    it->second->result = body;
    it->second->done = true;
    // All waiting calls share one condition variable, so all are woken and each checks its own
    // slot.
    callCv_.notify_all();
  }
  return true;
}

void Build::noteTool(const std::string& id, const std::string& name) {
  std::lock_guard lock(mu_);
  toolNames_[id] = name;
}

std::string Build::toolName(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = toolNames_.find(id);
  return it == toolNames_.end() ? "" : it->second;
}

void Build::deltas(const std::string& key, std::string_view text) {
  std::lock_guard lock(mu_);
  partial_[key].append(text);
}

// Hands the gathered text over once: the entry is removed, and a second take for the same key
// gives an empty string until new deltas arrive.
std::string Build::takeDeltas(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = partial_.find(key);
  if (it == partial_.end()) return "";
  std::string text = std::move(it->second);
  partial_.erase(it);
  return text;
}

void Build::setResumed(bool resumed) {
  std::lock_guard lock(mu_);
  resumed_ = resumed;
}

bool Build::armRetryIfUnanswered() {
  std::lock_guard lock(mu_);
  if (!resumed_ || answered() || cancelled_) return false;
  // Clearing the mark limits this to one repeat, unless setResumed marks a later attempt again.
  resumed_ = false;
  retry_ = true;
  return true;
}

Build::Retry Build::takeRetry() {
  std::lock_guard lock(mu_);
  Retry r = !retry_ ? Retry::none : cancelled_ ? Retry::stopped : Retry::due;
  retry_ = false;
  return r;
}

// Storing the child and reading `cancelled_` under one lock leaves no gap: either Cancel finds the
// child in `cmd_`, or this method sees the stop and kills it.
bool Build::attach(std::shared_ptr<base::Child> child) {
  bool stopped;
  {
    std::lock_guard lock(mu_);
    cmd_ = child;
    stopped = cancelled_;
  }
  if (stopped) child->killTree();
  return !stopped;
}

void Build::detach() {
  std::lock_guard lock(mu_);
  cmd_.reset();
}

// Does not set `cancelled_`, so Stopped() stays false and open phone calls are not answered. The
// flag goes up before the kill, so output read after the agent dies is already known to be
// unwanted.
void Build::halt() {
  halted_.store(true);
  std::shared_ptr<base::Child> cmd;
  {
    std::lock_guard lock(mu_);
    cmd = cmd_;
  }
  if (cmd) cmd->killTree();
}

}  // namespace tessary::agents
