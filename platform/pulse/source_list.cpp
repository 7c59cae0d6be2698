#include "platform/pulse/source_list.h"

#include <pulse/error.h>

#include "platform/startup/startup_wait.h"

namespace platform {

namespace {

// Filled on the connection's event thread, with its lock held.
struct Listing {
  pa_threaded_mainloop* loop = nullptr;
  std::vector<CaptureDevice> devices;
  std::string defaultSource;
  bool sourcesDone = false;
  bool serverDone = false;
  int sourcesError = PA_OK;  // the server's answer to the list, when it failed it
};

void onSource(pa_context* context, const pa_source_info* info, int eol, void* self) {
  auto* listing = static_cast<Listing*>(self);
  if (eol < 0) {
    const int error = pa_context_errno(context);
    listing->sourcesError = error != PA_OK ? error : PA_ERR_UNKNOWN;
  }
  if (eol != 0 || info == nullptr) {
    listing->sourcesDone = true;
    pa_threaded_mainloop_signal(listing->loop, 0);
    return;
  }
  CaptureDevice device;
  device.id = info->name != nullptr ? info->name : "";
  device.name = info->description != nullptr ? info->description : device.id;
  device.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
  listing->devices.push_back(std::move(device));
}

void onServer(pa_context* /*context*/, const pa_server_info* info, void* self) {
  auto* listing = static_cast<Listing*>(self);
  if (info != nullptr && info->default_source_name != nullptr) {
    listing->defaultSource = info->default_source_name;
  }
  listing->serverDone = true;
  pa_threaded_mainloop_signal(listing->loop, 0);
}

// Waits for `operation` (unreffed here) to be done; false when the server
// did not answer within kStartGiveUp or the connection broke.
bool await(PulseConnection& connection, pa_operation* operation, const bool& done) {
  if (operation == nullptr) return false;
  pa_context* context = connection.context();
  const bool answered = connection.waitFor(
      [&done, context] { return done || pa_context_get_state(context) != PA_CONTEXT_READY; });
  if (!done) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return answered && done;
}

}  // namespace

bool listSources(PulseConnection& connection, std::vector<CaptureDevice>& devices,
                 std::string& error) {
  // Static: a callback that comes after a given-up wait still finds it.
  static Listing listing;
  listing.loop = connection.loop();
  const PulseConnection::Lock lock(connection);
  pa_context* context = connection.context();
  const bool listed =
      await(connection, pa_context_get_server_info(context, onServer, &listing),
            listing.serverDone) &&
      await(connection, pa_context_get_source_info_list(context, onSource, &listing),
            listing.sourcesDone);
  // A failed list is no list, not an empty one; a connection that broke
  // meanwhile (the server died) is no wait given up.
  int refusal = listing.sourcesError;
  if (!listed && pa_context_get_state(context) != PA_CONTEXT_READY) {
    refusal = pa_context_errno(context);
    if (refusal == PA_OK) refusal = PA_ERR_UNKNOWN;
  }
  if (refusal != PA_OK) {
    error = "the sound server \"" + connection.address() + "\" would not list its microphones (" +
            pa_strerror(refusal) + ")";
    return false;
  }
  if (!listed) {
    error = "sound server \"" + connection.address() + "\" did not list its microphones within " +
            startGiveUpText();
    return false;
  }
  for (CaptureDevice& device : listing.devices) {
    device.isDefault = device.id == listing.defaultSource;
  }
  devices = std::move(listing.devices);
  return true;
}

}  // namespace platform
