/*
 * Checks which device requests from web frames are granted, by running tables of cases through two
 * functions. deviceGranted decides for one origin string, one device and the desk's port, and asks
 * a callback for the app's present permissions. grantedToEveryAsker decides for a list of frames
 * when the asking one is unknown, and calls deviceGranted, wrapped in a lambda, as its test. Both
 * tables read the same fixed app map, so a changed entry there can change the expected results of
 * both tests.
 */
#include "shell/device_grants.h"

#include <map>

#include <gtest/gtest.h>

namespace tessary::shell {
namespace {

using platform::Device;
using platform::DeviceFrame;

constexpr int kPort = 8898;

// The apps as their plugin.json files say now.
const std::map<std::string, std::vector<std::string>> kApps = {
    {"recorder", {"camera", "microphone"}},
    {"walk", {"location", "ai"}},
    {"notes", {}},
    {"my-app_2", {"microphone"}},
    {"oddly", {"Camera", "microphone ", "geolocation"}},
};

// An app without permissions gives an empty list and an unknown id gives nullopt: "notes" and
// "gone" take these two ways, and both must end in a refusal.
std::optional<std::vector<std::string>> permissionsOf(const std::string& id) {
  auto it = kApps.find(id);
  if (it == kApps.end()) return std::nullopt;
  return it->second;
}

TEST(DeviceGrants, AFrameHasADeviceOnlyOnItsAppsOwnOriginWhileTheAppNamesIt) {
  struct Case {
    const char* name;
    std::string origin;
    Device device;
    bool granted;
  } cases[] = {
      {"camera named", "http://recorder.localhost:8898", Device::camera, true},
      {"microphone named", "http://recorder.localhost:8898", Device::microphone, true},
      {"location is the app's word", "http://walk.localhost:8898", Device::location, true},
      {"an id with - and _", "http://my-app_2.localhost:8898", Device::microphone, true},
      {"not named", "http://walk.localhost:8898", Device::camera, false},
      {"no permissions", "http://notes.localhost:8898", Device::microphone, false},
      {"names are exact", "http://oddly.localhost:8898", Device::camera, false},
      {"the browser's word is not the app's", "http://oddly.localhost:8898", Device::location, false},
      {"no such app", "http://gone.localhost:8898", Device::camera, false},
      {"another port", "http://recorder.localhost:8899", Device::camera, false},
      {"no port", "http://recorder.localhost", Device::camera, false},
      {"https", "https://recorder.localhost:8898", Device::camera, false},
      {"the desk's own origin", "http://127.0.0.1:8898", Device::camera, false},
      {"a host under the app's", "http://x.recorder.localhost:8898", Device::camera, false},
      {"capitals", "http://Recorder.localhost:8898", Device::camera, false},
      {"a path after it", "http://recorder.localhost:8898/", Device::camera, false},
      {"an empty id", "http://.localhost:8898", Device::camera, false},
      {"empty", "", Device::camera, false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after one fails, and the trace puts the
  // row's name in the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deviceGranted(c.origin, c.device, kPort, permissionsOf), c.granted);
  }
  // Nothing is granted on a desk without a port.
  EXPECT_FALSE(deviceGranted("http://recorder.localhost:0", Device::camera, 0, permissionsOf));
}

// The toolkit here names no frame that asks: each frame that may ask for the
// device must still have it.
TEST(DeviceGrants, WithoutTheAskersOriginEveryFrameThatMayAskMustStillHaveTheDevice) {
  // Binds the port and the lookup, which leaves the two-argument form that grantedToEveryAsker
  // calls.
  auto granted = [](const std::string& origin, Device d) { return deviceGranted(origin, d, kPort, permissionsOf); };
  const DeviceFrame recorder{"http://recorder.localhost:8898", {Device::camera, Device::microphone}};
  const DeviceFrame notes{"http://notes.localhost:8898", {}};
  // Made while the app still had the camera.
  const DeviceFrame stale{"http://walk.localhost:8898", {Device::camera, Device::location}};
  const DeviceFrame unknown{"http://gone.localhost:8898", {Device::microphone}};
  // Take recorder and stale with the camera: both list it, but walk now names only location and
  // ai, so the answer is no. With the microphone only recorder lists it, so stale is passed over
  // and the answer is yes. An empty set of askers must give no, so "every" may not be met by
  // having no frame at all.
  struct Case {
    const char* name;
    std::vector<DeviceFrame> frames;
    Device device;
    bool granted;
  } cases[] = {
      {"the one frame that may ask has it", {recorder, notes}, Device::camera, true},
      {"no frame may ask", {notes}, Device::camera, false},
      {"no frames told of", {}, Device::microphone, false},
      {"a frame whose app lost the device", {recorder, stale}, Device::camera, false},
      {"that frame's other device still holds", {recorder, stale}, Device::location, true},
      {"a frame of an app that is gone", {recorder, unknown}, Device::microphone, false},
      {"only the frames that may ask count", {recorder, stale}, Device::microphone, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::grantedToEveryAsker(c.frames, c.device, granted), c.granted);
  }
}

}  // namespace
}  // namespace tessary::shell
