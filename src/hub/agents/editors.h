// Claude Code and Codex copies that came inside an editor extension or a
// desktop app. Nothing is kept: every call looks at the disk afresh.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tessary::agents {

// The newest editor extension's executable over every editor folder.
std::string inEditor(const std::string& name);
std::string inClaudeDesktop(const std::string& name);
std::string inChatGPTDesktop(const std::string& name);
// Whether the path lies inside one of the Claude desktop app's folders.
bool fromClaudeDesktop(const std::string& path);
std::vector<std::string> claudeDesktopDirs();
// "2.0.14-linux-x64" gives 2, 0, 14.
std::vector<long long> extVersion(const std::string& name);
// "linux-x86_64" or "linux-aarch64" here.
std::string codexPlatform();

namespace detail {
// The editor search through these folders (each holding "extensions").
std::string inEditorAmong(const std::string& name, const std::vector<std::string>& editorDirs);
// The editor folders under the home folder, in order.
std::vector<std::string> editorDirs();
bool newer(const std::vector<long long>& a, const std::vector<long long>& b);
// The Store's package folders by name; none on this system. Tests replace it.
using StoreRoots = std::function<std::map<std::string, std::string>(const std::string& prefix)>;
void setStoreRoots(StoreRoots roots);
}  // namespace detail

}  // namespace tessary::agents
