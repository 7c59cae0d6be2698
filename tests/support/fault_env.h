// The environment that preloads the fault shim (tests/support/fault_shim.cpp)
// into the tool. For the test programs, which are told where the shim is.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace test {

// The environment entries that preload the fault shim with `faults`.
inline std::vector<std::string> withFaults(const std::vector<std::string>& faults) {
  std::vector<std::string> env = {"LD_PRELOAD=" TAVRIK_FAULT_SHIM};
  // A sanitized tool refuses a library preloaded before its runtime unless told.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                ":verify_asan_link_order=0");
  env.insert(env.end(), faults.begin(), faults.end());
  return env;
}

}  // namespace test
