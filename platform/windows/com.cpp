#include "platform/windows/com.h"

#include "platform/windows/text.h"

namespace platform {

bool joinComApartment(std::string& error) {
  // S_FALSE: this thread had joined already. Each join is kept for the
  // life of the thread (the process ends without leaving the apartment).
  const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (SUCCEEDED(joined)) return true;
  error = "cannot start COM for the audio stack (" + hresultText(joined) + ")";
  return false;
}

}  // namespace platform
