// The person's shaping of a code map, one record per repository of a
// space, kept in the program's data folder (never in the code folder):
// desk-spaces/<space>/codemap.json for the first folder, codemap-<id>.json
// for a further repository. Every writer saves
// the cleaned form; a file edited by hand is used as it stands. Also the
// last map read for a space, codemap-last.json, which each read replaces
// whole unless a reading that started later was kept already. A repository's settings are written only
// while it is listed, and go with it when it is removed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/code/code_project.h"
#include "hub/codemap/code_map.h"

namespace tessary::codemap {

inline constexpr size_t kFolderMax = 300;
inline constexpr size_t kListMax = 60;
inline constexpr size_t kObjectMax = 400;

struct CodeMapSettings {
  std::vector<std::string> libraries, tools, lanes;
  std::map<std::string, std::string> groups, names, notes;
  std::vector<std::string> hide, components;
};
// Compact order: the lists and objects as the file keeps them, each left
// out when empty.
base::ordered_json codeMapSettingsJSON(const CodeMapSettings& s);
CodeMapSettings codeMapSettingsFrom(const base::json& v);

std::string codeMapSettingsPath(std::string_view space);
std::string codeMapLastPath(std::string_view space);

// codemap.json as it stands; missing or unreadable is empty settings.
CodeMapSettings readCodeMapSettings(std::string_view space);
// The same for one repository of the space (empty id: the first folder):
// its codemap-<id>.json.
CodeMapSettings readRepoSettings(std::string_view space, std::string_view repo);
// Replaces them whole, as changeRepoSettings does.
[[nodiscard]] base::Status saveRepoSettings(std::string_view space, std::string_view repo,
                                            const CodeMapSettings& s);
// Makes the space's folder (0755) and writes the settings as they are (0644).
[[nodiscard]] base::Status saveCodeMapSettings(std::string_view space, const CodeMapSettings& s);
// A change of one repository's settings (empty id: the first folder's) as
// they stand, written when `change` gives new settings: the read and the
// write are one step against every other writer of the file, so two presses
// (or a press and an agent's tool) at once both stay. An error writes nothing;
// a further repository no longer listed is "no such repository in this
// space: <id>".
[[nodiscard]] base::Status changeRepoSettings(
    std::string_view space, std::string_view repo,
    const std::function<base::Result<CodeMapSettings>(CodeMapSettings)>& change);

// The normal form of a folder, part id or group key; "" when unacceptable.
std::string cleanFolder(std::string_view text);
// The copy every writer saves: folders cleaned, repeats dropped, at most 60
// per list and 400 per object (the first keys in byte order), values cut.
CodeMapSettings cleanCodeMapSettings(const CodeMapSettings& s);
// The settings after putting one folder into the list `as` names ("auto"
// or empty: none), cleaned.
[[nodiscard]] base::Result<CodeMapSettings> codeMapAs(std::string_view folder, std::string_view as,
                                                      CodeMapSettings s);

// A path lies in a folder when it equals it or begins with it and "/"; an
// empty folder holds every path.
bool liesIn(std::string_view path, std::string_view folder);
bool liesInAny(std::string_view path, const std::vector<std::string>& folders);

// Hidden folders, names and notes laid on a finished map.
void applyNames(CodeMap& m, const CodeMapSettings& s);

struct KeptMap {
  int64_t at = 0;
  std::string machine, path;
  base::json map;  // the map as it was answered
};
// A reading of a map, numbered as it starts: before it reads the settings.
using MapReading = uint64_t;
MapReading startMapReading();
// Writes codemap-last.json with now, the folder's machine and path, unless
// a reading of the space that started after `reading` was kept already (a
// reshape's, while this one ran); a failed write is not reported. Takes the
// kept maps' lock for the check and the write. Without a reading: one that
// starts now.
void keepCodeMap(std::string_view space, const code::CodeProject& p, const base::ordered_json& map,
                 MapReading reading);
void keepCodeMap(std::string_view space, const code::CodeProject& p, const base::ordered_json& map);

namespace detail {
// Called as keepCodeMap begins, before its lock: tests hold a reading there.
void setKeepHook(std::function<void()> hook);
}  // namespace detail
// None when the file is missing, undecodable or holds no map.
std::optional<KeptMap> readKeptMap(std::string_view space);

}  // namespace tessary::codemap
