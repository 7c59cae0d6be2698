// The microphones: listed from the sound system that backend.cpp chose,
// and the one the user picked, recorded by name.
#include <memory>
#include <optional>

#include "platform/alsa/device_list.h"
#include "platform/linux/backend.h"
#include "platform/platform.h"
#include "platform/pulse/connection.h"
#include "platform/pulse/source_list.h"
#include "platform/startup/startup_wait.h"

namespace platform {

namespace {

bool listServerSources(std::vector<CaptureDevice>& devices, std::string& error) {
  PulseConnection& connection = sharedConnection();
  if (connection.ready()) return listSources(connection, devices, error);
  if (connection.gaveUp()) {
    error =
        "sound server \"" + connection.address() + "\" did not answer within " + startGiveUpText();
  } else {
    error = "the sound server \"" + connection.address() + "\" would not list its microphones (" +
            pa_strerror(connection.error()) + ")";
  }
  return false;
}

// alsa-lib reads its configuration for the hints, and a hook in it may
// talk to a sound server that hangs: bounded like the device's open.
bool listAlsaDevicesBounded(std::vector<CaptureDevice>& devices, std::string& error) {
  struct Listing {
    std::vector<CaptureDevice> devices;
    std::string error;
  };
  auto listing = std::make_shared<Listing>();
  const std::optional<bool> listed =
      runBounded([listing] { return listAlsaDevices(listing->devices, listing->error); });
  if (!listed) {
    error = whyNoServer() + "; ALSA did not list its devices within " + startGiveUpText();
    return false;
  }
  devices = listing->devices;
  if (!*listed) error = whyNoServer() + "; " + listing->error;
  return *listed;
}

}  // namespace

bool listCaptureDevices(std::vector<CaptureDevice>& devices, std::string& error) {
  if (soundSystem() == SoundSystem::Alsa) return listAlsaDevicesBounded(devices, error);
  return listServerSources(devices, error);
}

void chooseCaptureDevice(const std::string& id) { chosenDevice() = id; }

}  // namespace platform
