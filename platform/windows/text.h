// Windows speaks UTF-16; the tool's logic and its lines speak UTF-8.
#pragma once

#include <windows.h>

#include <string>

namespace platform {

// Conversions that keep every character; an unpaired surrogate (possible
// in a Windows file name) becomes U+FFFD on the way to UTF-8.
std::string toUtf8(const std::wstring& wide);
std::wstring toUtf16(const std::string& utf8);

// A short English text for a Windows error code (GetLastError), worded as
// the Linux build words the same condition where there is one, so that a
// parent reads the same reason on both.
std::string errorText(DWORD error);

// An HRESULT as the tools that print them show it: 0x80070005.
std::string hresultText(HRESULT result);

}  // namespace platform
