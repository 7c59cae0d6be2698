/*
 * Gathers the capture devices into one string of JSON lines, writes it and ends the process.
 */
#include "app/device_list.h"

#include <string>
#include <vector>

#include "app/device_json.h"
#include "app/log.h"
#include "platform/platform.h"

void listDevicesAndExit() {
  std::vector<platform::CaptureDevice> devices;
  std::string error;
  if (!platform::listCaptureDevices(devices, error)) logAndExit(error, ExitRecordFailed);
  // One write: a parent reading the list never sees half of it.
  std::string lines;
  // If the listing succeeds without devices, the string stays empty and a successful write still
  // ends in ExitCleanStop.
  for (const platform::CaptureDevice& device : devices) lines += deviceJsonLine(device);
  if (!platform::writeStandardOutput(lines)) {
    logAndExit("cannot write the list of microphones to standard output", ExitRecordFailed);
  }
  platform::exitProcess(ExitCleanStop);
}
