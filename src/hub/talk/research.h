// Research projects: the record a space keeps about the question it is
// answering, where it is stored (a desk file in the data folder, or one
// file per finding in a folder space's research/ folder, which the people
// sharing the folder keep in git), and the rules that tie findings, numbers
// and reports to the project's topics (leads). The functions here take no
// lock; every read-change-write of a project holds researchLock() from its
// readResearch to its writeResearch. Readers need no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::talk {

struct ResearchFinding {
  std::string id;
  int64_t at = 0;
  std::string outcome, title, tldr;
  std::vector<std::string> evidence;
  std::string supersedes, superseded_by, by, detail, lead, topic, who;
};

struct ResearchReport {
  std::string src, app, thread, path, title;
  int64_t at = 0;
  std::string topic;
};

struct ResearchData {
  std::string id, name, where, covers, refresh, note;
  int64_t at = 0;
};

struct NumberRun {
  int64_t at = 0;
  bool ok = false;
  std::string text;
};

struct ResearchNumber {
  std::string id, title, on, command;
  int64_t at = 0;
  std::optional<NumberRun> last;
  std::string topic;
};

struct ResearchLead {
  std::string id;
  int64_t at = 0;
  std::string text, from, status, thread, answer;
};

struct Research {
  std::string question, goal, status = "exploring";
  std::vector<ResearchFinding> findings;
  std::vector<ResearchReport> reports;
  std::string method;
  std::vector<ResearchData> data;
  std::vector<ResearchNumber> numbers;
  std::vector<ResearchLead> leads;
};

inline constexpr std::string_view kMainTopic = "t-main";
inline constexpr size_t kMostData = 40;
inline constexpr size_t kMostNumbers = 30;

const std::vector<std::string>& researchStatuses();
const std::vector<std::string>& findingOutcomes();
const std::vector<std::string>& leadStatuses();

// The records in their key order, empty optional keys left out. The
// project's findings are left out with `withFindings` off (project.json).
base::ordered_json findingJSON(const ResearchFinding& f);
base::ordered_json reportJSON(const ResearchReport& r);
base::ordered_json dataJSON(const ResearchData& d);
base::ordered_json numberJSON(const ResearchNumber& n);
base::ordered_json leadJSON(const ResearchLead& l);
base::ordered_json researchJSON(const Research& r, bool withFindings = true);

// Reads a record from JSON as the desk sends or a file holds it: keys
// matched as the desk's bodies are (exact, else regardless of case), null
// as absent. A value of the wrong type is an error.
[[nodiscard]] base::Result<ResearchFinding> findingFrom(const base::json& v);
[[nodiscard]] base::Result<ResearchReport> reportFrom(const base::json& v);
[[nodiscard]] base::Result<ResearchData> dataFrom(const base::json& v);
[[nodiscard]] base::Result<ResearchNumber> numberFrom(const base::json& v);
[[nodiscard]] base::Result<ResearchLead> leadFrom(const base::json& v);
[[nodiscard]] base::Result<Research> researchFrom(const base::json& v);

// The one process-wide research lock.
std::mutex& researchLock();

// <data folder>/desk-spaces/<id>/research.json
std::string researchPath(const std::string& spaceID);
// <folder>/research of a folder space; "" for any other space.
std::string researchDir(const std::string& spaceID);

// Never fails: what cannot be read reads as the defaults.
Research readResearch(const std::string& spaceID);
// The first failure of the write; see the .cpp for what stays on disk.
[[nodiscard]] base::Status writeResearch(const std::string& spaceID, const Research& r);

// The prefix and 8 random hex digits, drawn again while `taken` says so.
std::string researchID(std::string_view prefix, const std::function<bool(const std::string&)>& taken);

// Ties every finding, number and report to an existing lead, adding the
// main topic when needed.
void researchTopics(Research& r);
// The lead a new item goes to; may add the main topic.
std::string topicOf(Research& r, const std::string& topic, const std::string& thread);

// The name on findings of a folder project; "" for any other space.
std::string researchWho(const std::string& spaceID);

// The finding validated and trimmed before it is kept or changed.
[[nodiscard]] base::Result<ResearchFinding> cleanFinding(ResearchFinding f);

// The dataset "data_set" updates with `d`: the one with its id, or without
// an id the first of its name regardless of case; null when none is.
const ResearchData* dataToSet(const Research& r, const ResearchData& d);

// The changes to datasets, leads and numbers ("data_set", "data_delete",
// "lead_add", "lead_set", "lead_delete", "number_add", "number_delete");
// an unknown op changes nothing. A refusal leaves `r` as it was. The caller
// holds researchLock() and writes the project afterwards.
[[nodiscard]] base::Status researchExtra(Research& r, const std::string& op, const std::string& id,
                                         const ResearchData* data, const ResearchNumber* number,
                                         const ResearchLead* lead);

// Runs the tracked number's command (300 s at most) without the research
// lock, then stores its run on a fresh read of the project; a number whose
// command or place changed meanwhile keeps its last run. Takes
// researchLock() twice; never call it with the lock held.
[[nodiscard]] base::Result<Research> runNumber(apphost::Desk& desk, const std::string& spaceID,
                                               const std::string& numberID);

// The space's tracked numbers whose commands run now, by id: when the
// earliest of their runs started. Takes its own lock only, never the
// research lock.
std::map<std::string, int64_t> numbersRunning(const std::string& spaceID);

// The run's text as stored: a good run without its "exit 0 in" line.
std::string numberRunText(bool ok, std::string text);

}  // namespace tessary::talk
