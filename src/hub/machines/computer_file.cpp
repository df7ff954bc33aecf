/*
 * Turns the records of computer.json into JSON text and back, and reads and replaces the file
 * itself. One fieldsOf list per record type drives both directions: RecordEncoder and
 * RecordDecoder are passed to it as the visitor, while encodeValue and decodeValue recurse through
 * vectors, maps, optionals and nested records. Decoding passes over values of the wrong type,
 * except that deployFromJSON reports the first such key. updateComputer holds computerLock while
 * it reads strictly, applies a change and replaces the file, so a file that cannot be read stops
 * the write instead of being replaced by an empty record.
 */
#include "hub/machines/computer_file.h"

#include <cerrno>
#include <type_traits>

#include "base/sys/files.h"
#include "base/text/format.h"
#include "hub/core/dirs.h"

namespace tessary::machines {
namespace {

using base::json;
using base::ordered_json;

// Only the encoder looks at this. The decoder ignores it, so a key missing from the input is
// accepted for either kind and its member keeps its default.
enum class Keep { always, nonEmpty };
constexpr Keep A = Keep::always;
constexpr Keep O = Keep::nonEmpty;

// Each record lists its keys once; the encoder and the decoder walk the same
// list, so the order on disk is the order here.
template <class V> void fieldsOf(svcSpec& r, V& v) {
  v("name", r.name, A);
  v("run", r.run, A);
}
template <class V> void fieldsOf(deployResult& r, V& v) {
  v("at", r.at, A);
  v("op", r.op, A);
  v("ok", r.ok, A);
  v("error", r.error, O);
  v("text", r.text, O);
}
template <class V> void fieldsOf(settingSpec& r, V& v) {
  v("key", r.key, A);
  v("label", r.label, O);
  v("type", r.type, A);
  v("default", r.def, O);
  v("choices", r.choices, O);
  v("help", r.help, O);
  v("min", r.min, O);
  v("max", r.max, O);
}
template <class V> void fieldsOf(svcAlerts& r, V& v) {
  v("off", r.off, O);
  v("stale", r.stale, O);
}
template <class V> void fieldsOf(publicSpec& r, V& v) {
  v("name", r.name, A);
  v("port", r.port, A);
  v("url", r.url, A);
  v("since", r.since, A);
  v("prefix", r.prefix, O);
  v("premium", r.premium, O);
}
template <class V> void fieldsOf(siteView& r, V& v) {
  v("on", r.on, A);
  v("name", r.name, O);
  v("kit", r.kit, O);
  v("python", r.python, O);
  v("calls", r.calls, O);
  v("reads", r.reads, O);
  // The salt, the hash and the secret go to disk and into deployJSON's result; whatever shows a
  // record to a page has to use shownDeployJSON, which rebuilds the view without them.
  v("pw_salt", r.pw_salt, O);
  v("pw_hash", r.pw_hash, O);
  v("secret", r.secret, O);
  v("has_password", r.has_password, O);
}
template <class V> void fieldsOf(svcState& r, V& v) {
  v("name", r.name, A);
  v("health", r.health, A);
  v("runner", r.runner, A);
  v("running", r.running, A);
  v("stopped", r.stopped, A);
  v("restarts", r.restarts, A);
  v("age", r.age, A);
  v("beat", r.beat, O);
  v("error", r.error, O);
  v("note", r.note, O);
  v("alert", r.alert, O);
}
template <class V> void fieldsOf(streamState& r, V& v) {
  v("name", r.name, A);
  v("last", r.last, A);
  v("age", r.age, A);
}
template <class V> void fieldsOf(alertState& r, V& v) {
  v("on", r.on, A);
  v("link", r.link, A);
}
template <class V> void fieldsOf(deployStatus& r, V& v) {
  v("at", r.at, A);
  v("reached", r.reached, A);
  v("error", r.error, O);
  v("dir_exists", r.dir_exists, A);
  v("changed", r.changed, O);
  v("missing", r.missing, O);
  v("behind", r.behind, O);
  v("running", r.running, O);
  v("cron_lines", r.cron_lines, O);
  v("services", r.services, O);
  v("streams", r.streams, O);
  v("alerts", r.alerts, O);
  v("warning", r.warning, O);
  v("public", r.public_, O);
  v("runner", r.runner, O);
  v("runner_error", r.runner_error, O);
}
template <class V> void fieldsOf(deployRecord& r, V& v) {
  v("id", r.id, A);
  v("app", r.app, A);
  v("machine", r.machine, A);
  v("via", r.via, O);
  v("dir", r.dir, A);
  v("from", r.from, O);
  v("files", r.files, O);
  v("sums", r.sums, O);
  v("cron", r.cron, O);
  v("running", r.running, O);
  v("start", r.start, O);
  v("stop", r.stop, O);
  v("log", r.log, O);
  v("port", r.port, O);
  v("url", r.url, O);
  v("note", r.note, O);
  v("services", r.services, O);
  v("last", r.last, O);
  v("settings", r.settings, O);
  v("values", r.values, O);
  v("alerts", r.alerts, O);
  v("public", r.public_, O);
  v("view", r.view, O);
  v("by", r.by, O);
  v("kind", r.kind, O);
  v("runner", r.runner, O);
  v("image", r.image, O);
  v("copy", r.copy, O);
  v("copy_of", r.copy_of, O);
  v("added", r.added, A);
  v("deployed", r.deployed, O);
  v("status", r.status, O);
}
template <class V> void fieldsOf(checkRecord& r, V& v) {
  v("on", r.on, O);
  v("kind", r.kind, A);
  v("title", r.title, A);
  v("script", r.script, A);
  v("cron", r.cron, A);
  v("created", r.created, A);
}
template <class V> void fieldsOf(machineRecord& r, V& v) { v("added", r.added, A); }
template <class V> void fieldsOf(pubAccount& r, V& v) {
  v("email", r.email, A);
  v("token", r.token, A);
}

// These match exact types: isMap accepts string keys only, since they become the keys of a JSON
// object.
template <class T> struct isVector : std::false_type {};
template <class T> struct isVector<std::vector<T>> : std::true_type {};
template <class T> struct isMap : std::false_type {};
template <class T> struct isMap<std::map<std::string, T>> : std::true_type {};
template <class T> struct isOptional : std::false_type {};
template <class T> struct isOptional<std::optional<T>> : std::true_type {};

// An optional or a raw JSON value is judged by presence, not content: an optional bool holding
// false or a minimum of 0 is still written, while a plain bool that is false or a plain 0 is left
// out.
template <class T> bool emptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, json>) return v.is_null();
  else if constexpr (isOptional<T>::value) return !v.has_value();
  else return v.empty();
}

// Declared ahead because the two need each other: RecordEncoder calls it for each member, and its
// body builds a RecordEncoder for a nested record.
template <class T> ordered_json encodeValue(const T& v);

struct RecordEncoder {
  ordered_json out = ordered_json::object();
  template <class T> void operator()(const char* key, const T& v, Keep keep) {
    if (keep == Keep::nonEmpty && emptyValue(v)) return;
    out[key] = encodeValue(v);
  }
};

template <class T> ordered_json encodeValue(const T& v) {
  // Only these exact scalar types are taken. A member of type int would fall through to the record
  // branch and not compile, as there is no fieldsOf for it.
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
    return ordered_json(v);
  } else if constexpr (std::is_same_v<T, json>) {
    return ordered_json(v);
  } else if constexpr (isOptional<T>::value) {
    return v ? encodeValue(*v) : ordered_json();
  } else if constexpr (isVector<T>::value) {
    ordered_json a = ordered_json::array();
    for (const auto& item : v) a.push_back(encodeValue(item));
    return a;
  } else if constexpr (isMap<T>::value) {
    ordered_json o = ordered_json::object();
    for (const auto& [k, item] : v) o[k] = encodeValue(item);
    return o;
  } else {
    RecordEncoder e;
    // The cast is needed because the decoder writes through the same lists, so they take a record
    // that is not const.
    fieldsOf(const_cast<T&>(v), e);  // the encoder only reads
    return std::move(e.out);
  }
}

// A value of the wrong JSON type leaves the member as it was.
template <class T> bool decodeValue(const json& j, T& v);

struct RecordDecoder {
  const json& in;
  std::string* wrong = nullptr;  // the first key of the wrong type, when asked
  template <class T> void operator()(const char* key, T& v, Keep) {
    auto it = in.find(key);
    // decodeValue stands before the tests of wrong, so members are filled whether or not errors
    // are asked for. A null of the wrong type counts as an absent key: "port": null leaves 0 and
    // no error, "port": "80" records "port". First means first in the fieldsOf list, not in the
    // input.
    if (it != in.end() && !decodeValue(*it, v) && wrong && wrong->empty() && !it->is_null())
      *wrong = key;
  }
};

template <class T> bool decodeValue(const json& j, T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return false;
    v = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return false;
    v = j.get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (!j.is_number()) return false;
    // A fraction is cut toward zero: 3.9 is read as 3.
    v = j.is_number_float() ? static_cast<int64_t>(j.get<double>()) : j.get<int64_t>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!j.is_number()) return false;
    v = j.get<double>();
  } else if constexpr (std::is_same_v<T, json>) {
    v = j;
  } else if constexpr (isOptional<T>::value) {
    // Decoded aside first, so that a value of the wrong type leaves the optional as it was and not
    // holding a default.
    typename T::value_type inner{};
    if (!decodeValue(j, inner)) return false;
    v = std::move(inner);
  } else if constexpr (isVector<T>::value) {
    if (!j.is_array()) return false;
    // Cleared only after the type check. Items of the wrong type are dropped and the others close
    // up, so ["a", 1, "b"] gives two strings; the result is still true, and deployFromJSON reports
    // nothing for it.
    v.clear();
    for (const auto& item : j) {
      typename T::value_type one{};
      if (decodeValue(item, one)) v.push_back(std::move(one));
    }
  } else if constexpr (isMap<T>::value) {
    if (!j.is_object()) return false;
    v.clear();
    for (const auto& [k, item] : j.items()) {
      typename T::mapped_type one{};
      if (decodeValue(item, one)) v.emplace(k, std::move(one));
    }
  } else {
    if (!j.is_object()) return false;
    // No place for errors is handed down, so a bad key inside a nested record is passed over even
    // when the outer decoder records them.
    RecordDecoder d{j};
    fieldsOf(v, d);
  }
  return true;
}

std::string damagedFile(const std::string& path, const std::string& why) {
  return base::format(
      "%s cannot be read (%s): it was left as it is, so that nothing in it is lost; repair or "
      "remove it",
      path, why);
}

}  // namespace

std::string computerPath() { return core::DataDir() + "/computer.json"; }

computerFile decodeComputer(const json& in) {
  computerFile f;
  if (!in.is_object()) return f;
  // An optional section is set as soon as its key has the right type: "production": {} gives a map
  // that is present but empty, which encodeComputer then leaves out.
  auto field = [&](const char* key, auto& member) {
    auto it = in.find(key);
    if (it != in.end()) decodeValue(*it, member);
  };
  field("checks", f.checks);
  field("machines", f.machines);
  field("always", f.always);
  field("deployments", f.deployments);
  field("account", f.account);
  field("public_keys", f.public_keys);
  field("tunnel_off", f.tunnel_off);
  field("production", f.production);
  return f;
}

std::string encodeComputer(const computerFile& f) {
  ordered_json out = ordered_json::object();
  // These three are written even when empty, so an empty record still gives an object with three
  // keys.
  out["checks"] = encodeValue(f.checks);
  out["machines"] = encodeValue(f.machines);
  out["always"] = encodeValue(f.always);
  auto some = [&](const char* key, const auto& member) {
    if (member && !member->empty()) out[key] = encodeValue(*member);
  };
  some("deployments", f.deployments);
  // The account is a record without empty(), so its presence alone decides.
  if (f.account) out["account"] = encodeValue(*f.account);
  some("public_keys", f.public_keys);
  some("tunnel_off", f.tunnel_off);
  some("production", f.production);
  return base::toJSON(out);
}

ordered_json deployJSON(const deployRecord& record) { return encodeValue(record); }

ordered_json shownDeployJSON(const deployRecord& record) {
  ordered_json out = deployJSON(record);
  if (record.view) {
    // Built anew rather than by removing keys from the encoded view: a field added to siteView
    // later stays out of the answer until it is listed here.
    ordered_json v;
    v["on"] = record.view->on;
    v["calls"] = record.view->calls.empty() ? ordered_json(nullptr) : ordered_json(record.view->calls);
    // Derived from the hash; the record's own has_password member is not consulted.
    v["has_password"] = !record.view->pw_hash.empty();
    out["view"] = std::move(v);
  }
  return out;
}

base::Result<deployRecord> deployFromJSON(const json& object) {
  if (!object.is_object()) return base::fail("a deployment is a JSON object");
  deployRecord r;
  std::string wrong;
  // Keys that the fieldsOf list does not name are never looked up, so they cause no error.
  RecordDecoder d{object, &wrong};
  fieldsOf(r, d);
  if (!wrong.empty()) return base::fail(base::format("%s: a value of the wrong type", wrong));
  return r;
}

computerFile computerRecord() {
  json in;
  if (!base::readJSONFile(computerPath(), in)) return {};
  return decodeComputer(in);
}

std::mutex& computerLock() {
  static std::mutex m;
  return m;
}

base::Result<computerFile> readComputerForWrite() {
  std::string path = computerPath();
  auto text = base::readFile(path);
  if (!text) {
    // Only a name with nothing behind it gives the empty record. A file that exists but cannot be
    // read, or a folder under that name, is an error.
    if (!base::fileExists(path) && !base::isDir(path)) return computerFile{};
    return base::fail(damagedFile(path, text.error().message()));
  }
  auto parsed = base::parseJSON(*text);
  if (!parsed) return base::fail(damagedFile(path, parsed.error().message()));
  if (!parsed->is_object()) return base::fail(damagedFile(path, "not a JSON object"));
  return decodeComputer(*parsed);
}

base::Status writeComputer(const computerFile& record) {
  // Mode 0600 because the file holds the account's token and the views' secrets. Replacing it
  // whole is what lets computerRecord read without the lock.
  return base::writeFileAtomic(computerPath(), encodeComputer(record), 0600);
}

base::Status updateComputer(const ComputerChange& change) {
  // Held while change runs, so change must not call updateComputer or take computerLock() itself:
  // a std::mutex cannot be locked twice by one thread.
  std::lock_guard lock(computerLock());
  computerFile record = TRY(readComputerForWrite());
  // TRY returns early on an error, so the write is reached only when both the read and the change
  // succeeded.
  TRY(change(record));
  return writeComputer(record);
}

}  // namespace tessary::machines
