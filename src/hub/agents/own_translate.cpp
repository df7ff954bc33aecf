// The neutral requests and answers in the chat completions and the
// Anthropic Messages shapes.
#include <re2/re2.h>

#include <deque>

#include "hub/agents/own_call.h"
#include "hub/agents/record_fields.h"

namespace tessary::agents {
namespace {

using base::json;

// Takes the place of a picture in toOpenAI when sees() is false, so the model still learns that
// one was attached.
constexpr const char* kNoPicture =
    "[a picture was attached here, but this model cannot see pictures]";
// The ceiling for one Anthropic answer. An answer that reaches it comes back with the stop reason
// "max_tokens", which fromAnthropic turns into a 422.
constexpr int kMaxTokens = 16000;

// Treats a JSON null like a missing key, so callers need one test for both. The pointer leads into
// j and is good only while j lives unchanged.
const json* presentMember(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

std::string ownTranslateTextOf(const json& part) { return fields::str(part, "text"); }

bool thought(const json& part) {
  const json* t = presentMember(part, "thought");
  return t && *t == true;
}

// The request's content objects with their positions among the objects.
template <typename F>
void eachContent(const json& request, F&& f) {
  const json* list = presentMember(request, "contents");
  if (!list || !list->is_array()) return;
  size_t at = 0;
  for (const auto& c : *list) {
    if (!c.is_object()) continue;
    json parts = json::array();
    if (const json* p = presentMember(c, "parts"); p && p->is_array()) {
      for (const auto& part : *p) {
        if (part.is_object()) parts.push_back(part);
      }
    }
    // The default is a json value, not a string, so a role of another type compares unequal
    // instead of throwing.
    f(c.value("role", json("")) == "model", parts, at++);
  }
}

// The queue must not be empty; both callers test that first. Results are matched to calls by order
// alone, the oldest waiting id first, whatever name or id the result itself carries.
std::string pendingPop(std::deque<std::string>& queue) {
  std::string id = queue.front();
  queue.pop_front();
  return id;
}

}  // namespace

// A model content becomes one assistant message. Any other content becomes one "tool" message for
// each matched result, then at most one user message with its text and pictures.
json toOpenAI(const json& request, const OwnCall& call) {
  json messages = json::array();
  if (std::string sys = neutralSystem(request); !sys.empty()) {
    messages.push_back(json{{"role", "system"}, {"content", sys}});
  }
  bool pictures = sees(call);
  std::deque<std::string> pending;
  eachContent(request, [&](bool model, const json& parts, size_t at) {
    if (model) {
      // Ids left from an earlier model turn are dropped, so that results can only be matched to
      // calls of the latest one.
      pending.clear();
      std::string text;
      json calls = json::array();
      for (size_t i = 0; i < parts.size(); ++i) {
        const json& p = parts[i];
        if (const json* fc = fields::object(p, "functionCall")) {
          std::string id = callID(*fc, at, i);
          const json* args = presentMember(*fc, "args");
          // Chat completions wants the arguments as a string of JSON, not as an object, so missing
          // args become the text "{}".
          calls.push_back(json{{"id", id},
                               {"type", "function"},
                               {"function",
                                {{"name", fc->value("name", json(""))},
                                 {"arguments", args ? base::toJSON(*args) : "{}"}}}});
          // Queued in the order of the calls, which is the order in which the results are
          // expected.
          pending.push_back(id);
        } else if (!thought(p)) {
          // Text parts are joined with nothing between them, and thoughts are not sent back.
          text += ownTranslateTextOf(p);
        }
      }
      json m = {{"role", "assistant"}, {"content", text}};
      if (!calls.empty()) m["tool_calls"] = calls;
      messages.push_back(m);
      return;
    }
    json items = json::array();
    for (const auto& p : parts) {
      if (const json* fr = fields::object(p, "functionResponse")) {
        // A tool message needs the id of a call, so a result with no call waiting is left out:
        // after two calls, a third result is skipped.
        if (pending.empty()) continue;
        const json* resp = presentMember(*fr, "response");
        // Goes into messages at once, while text and pictures wait in items until the loop is
        // done. The tool messages thus directly follow the assistant message that made the calls,
        // as the API requires, even when a picture stands between two results.
        messages.push_back(json{{"role", "tool"},
                                {"tool_call_id", pendingPop(pending)},
                                {"content", base::toJSON(resp ? *resp : json::object())}});
      } else if (const json* img = fields::object(p, "inlineData")) {
        if (pictures) {
          // Builds a data URL, such as "data:image/png;base64," followed by the picture's base64
          // text.
          std::string url =
              "data:" + fields::str(*img, "mimeType") + ";base64," + fields::str(*img, "data");
          items.push_back(json{{"type", "image_url"}, {"image_url", {{"url", url}}}});
        } else {
          items.push_back(json{{"type", "text"}, {"text", kNoPicture}});
        }
      } else if (std::string t = ownTranslateTextOf(p); !t.empty()) {
        items.push_back(json{{"type", "text"}, {"text", t}});
      }
    }
    // A content that held only tool results adds no user message.
    if (items.empty()) return;
    // A single text goes as a plain string; several items, or a lone picture, go as a list.
    if (items.size() == 1 && items[0]["type"] == "text") {
      messages.push_back(json{{"role", "user"}, {"content", items[0]["text"]}});
    } else {
      messages.push_back(json{{"role", "user"}, {"content", items}});
    }
  });
  json body = {{"model", call.Model}, {"messages", messages}};
  json tools = neutralTools(request);
  if (!tools.empty()) {
    json out = json::array();
    // A neutral tool already has the shape of a function description and only needs the wrapper.
    for (const auto& t : tools) out.push_back(json{{"type", "function"}, {"function", t}});
    body["tools"] = out;
  }
  // The temperature is the one generation setting passed on, and it is left out for a call marked
  // NoTemperature.
  if (const json* gc = fields::object(request, "generationConfig"); gc && !call.NoTemperature) {
    if (const json* temp = presentMember(*gc, "temperature")) body["temperature"] = *temp;
  }
  return body;
}

// Puts text parts first and function calls last. A completion without a usable first choice still
// gives one candidate, with an empty parts list, so a caller has to look at the parts to see that
// nothing came.
json fromOpenAI(const json& completion) {
  json parts = json::array();
  json calls = json::array();
  const json* choices = presentMember(completion, "choices");
  if (choices && choices->is_array() && !choices->empty()) {
    const json* msg = fields::object((*choices)[0], "message");
    if (msg) {
      if (const json* content = presentMember(*msg, "content")) {
        if (content->is_string() && !content->get<std::string>().empty()) {
          parts.push_back(json{{"text", *content}});
        } else if (content->is_array()) {
          for (const auto& item : *content) {
            if (std::string t = ownTranslateTextOf(item); !t.empty()) parts.push_back(json{{"text", t}});
          }
        }
      }
      if (const json* tc = presentMember(*msg, "tool_calls"); tc && tc->is_array()) {
        for (const auto& c : *tc) {
          const json* fn = fields::object(c, "function");
          if (!fn) continue;
          json args = json::object();
          if (const json* a = presentMember(*fn, "arguments")) {
            if (a->is_object()) {
              args = *a;
            } else if (a->is_string()) {
              // Arguments usually come as a string of JSON, though an object is taken as well.
              // Text that does not parse to an object leaves args as {}, and the call is still
              // passed on.
              if (auto parsed = base::parseJSON(a->get<std::string>());
                  parsed && parsed->is_object()) {
                args = std::move(*parsed);
              }
            }
          }
          calls.push_back(json{{"functionCall",
                                {{"id", c.value("id", json())},
                                 {"name", fn->value("name", json(""))},
                                 {"args", args}}}});
        }
      }
    }
  }
  for (auto& c : calls) parts.push_back(std::move(c));
  return json{
      {"candidates", json::array({json{{"content", {{"role", "model"}, {"parts", parts}}}}})}};
}

// Each content becomes at most one message made of typed blocks. Tool results are blocks inside a
// user message here, not messages of their own as in toOpenAI, and pictures are sent without
// asking sees().
json toAnthropic(const json& request, const OwnCall& call) {
  json messages = json::array();
  std::deque<std::string> pending;
  eachContent(request, [&](bool model, const json& parts, size_t at) {
    json blocks = json::array();
    if (model) {
      pending.clear();
      for (size_t i = 0; i < parts.size(); ++i) {
        const json& p = parts[i];
        // A thinking block that fromAnthropic stored goes back exactly as it came, at its old
        // place among the blocks, because its signature covers its content.
        if (const json* kept = presentMember(p, "claude_block")) {
          blocks.push_back(*kept);
        } else if (const json* fc = fields::object(p, "functionCall")) {
          std::string id = callID(*fc, at, i);
          const json* args = presentMember(*fc, "args");
          blocks.push_back(json{{"type", "tool_use"},
                                {"id", id},
                                {"name", fc->value("name", json(""))},
                                {"input", args ? *args : json::object()}});
          pending.push_back(id);
        } else if (std::string t = ownTranslateTextOf(p); !t.empty() && !thought(p)) {
          blocks.push_back(json{{"type", "text"}, {"text", t}});
        }
      }
      // A content that yields no blocks is skipped, since the API does not take an empty message
      // in mid-conversation.
      if (!blocks.empty()) messages.push_back(json{{"role", "assistant"}, {"content", blocks}});
      return;
    }
    // A picture or text after a tool's result travels inside that result.
    std::optional<size_t> current;
    // current is an index and not a pointer, because push_back may move the blocks. For result A,
    // picture, result B, text, the picture lands in A and the text in B; whatever comes before the
    // first result stays a block of its own.
    auto add = [&](json block) {
      if (current) {
        blocks[*current]["content"].push_back(std::move(block));
      } else {
        blocks.push_back(std::move(block));
      }
    };
    for (const auto& p : parts) {
      if (const json* fr = fields::object(p, "functionResponse")) {
        if (pending.empty()) continue;
        const json* resp = presentMember(*fr, "response");
        json result = {
            {"type", "tool_result"},
            {"tool_use_id", pendingPop(pending)},
            {"content",
             json::array({json{{"type", "text"}, {"text", resp ? ownTranslateTextOf(*resp) : ""}}})}};
        const json* ok = resp ? presentMember(*resp, "ok") : nullptr;
        // Only the boolean true counts as success; a missing response, a missing "ok" or the
        // string "true" marks the result as an error.
        if (!ok || *ok != true) result["is_error"] = true;
        blocks.push_back(std::move(result));
        current = blocks.size() - 1;
      } else if (const json* img = fields::object(p, "inlineData")) {
        add(json{{"type", "image"},
                 {"source",
                  {{"type", "base64"},
                   {"media_type", img->value("mimeType", json(""))},
                   {"data", img->value("data", json(""))}}}});
      } else if (std::string t = ownTranslateTextOf(p); !t.empty()) {
        add(json{{"type", "text"}, {"text", t}});
      }
    }
    if (!blocks.empty()) messages.push_back(json{{"role", "user"}, {"content", blocks}});
  });
  json body = {{"model", call.Model},
               {"max_tokens", kMaxTokens},
               {"messages", messages},
               {"cache_control", {{"type", "ephemeral"}}}};
  // The system text is a field of the body here, not a first message as in chat completions.
  if (std::string sys = neutralSystem(request); !sys.empty()) body["system"] = sys;
  json tools = neutralTools(request);
  if (!tools.empty()) {
    json out = json::array();
    for (const auto& t : tools) {
      // t is const, so these lookups do not create missing keys: neutralTools has to give every
      // tool a name, a description and parameters.
      out.push_back(json{{"name", t["name"]},
                         {"description", t["description"]},
                         {"input_schema", t["parameters"]}});
    }
    body["tools"] = out;
  }
  // Compiled once, on first use; matching with a const RE2 is safe from several threads.
  // PartialMatch looks anywhere in the name, so "claude-opus-5" matches with or without something
  // around it, while "claude-sonnet-4-5" does not.
  static const RE2 effort("claude-(opus|sonnet|fable)-5");
  if (RE2::PartialMatch(call.Model, effort)) body["output_config"] = {{"effort", "medium"}};
  return body;
}

// Serves both whole answers and those rebuilt by AnthropicStream. The stop reason is tested before
// the content, so a refused or cut-off answer gives only its error sentence and drops any text
// that came with it. Blocks of a type not handled below are left out.
OwnAnswer fromAnthropic(const json& answer, const OwnCall&) {
  std::string stop;
  if (const json* s = presentMember(answer, "stop_reason"); s && s->is_string())
    stop = s->get<std::string>();
  if (stop == "refusal") {
    return OwnAnswer{
        json{{"error",
              {{"message", "Claude declined this request. Rephrase it, or pick another model."}}}},
        422, std::nullopt};
  }
  if (stop == "max_tokens") {
    return OwnAnswer{json{{"error",
                           {{"message",
                             "Claude ran out of room in one answer. Say \"continue\", or ask for a "
                             "smaller step."}}}},
                     422, std::nullopt};
  }
  json parts = json::array();
  if (const json* content = presentMember(answer, "content"); content && content->is_array()) {
    for (const auto& b : *content) {
      if (!b.is_object()) continue;
      // value() with a string default throws when the member has another type, hence the test
      // first; such a block gets an empty type and is skipped.
      std::string type = b.value("type", json("")).is_string() ? b.value("type", "") : "";
      if (type == "text") {
        if (std::string t = ownTranslateTextOf(b); !t.empty()) parts.push_back(json{{"text", t}});
      } else if (type == "tool_use") {
        json fc = {{"id", b.value("id", json())}, {"name", b.value("name", json())}};
        // Without an input object, args is left unset; toAnthropic and toOpenAI both read that as
        // an empty object.
        if (const json* in = fields::object(b, "input")) fc["args"] = *in;
        parts.push_back(json{{"functionCall", fc}});
      } else if (type == "thinking" || type == "redacted_thinking") {
        // Kept whole, signature included, so that toAnthropic can send the same block back in the
        // next request.
        parts.push_back(json{{"claude_block", b}});
      }
    }
  }
  return OwnAnswer{
      json{{"candidates", json::array({json{{"content", {{"role", "model"}, {"parts", parts}}}}})}},
      200, std::nullopt};
}

}  // namespace tessary::agents
