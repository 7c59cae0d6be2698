/*
 * Converts between UTF-16 and UTF-8 and words Windows error codes for messages. Codes with a fixed
 * wording are answered directly; the rest are looked up in the system's message table and brought
 * to UTF-8 by the same conversion. No state is kept between calls.
 */
#include "platform/windows/text.h"

#include <cstdio>

#include "platform/text/one_line.h"

namespace platform {

namespace {

// Windows' own text for `error` (in English where the system has it), with
// the code, for the codes the Linux build has no words for.
std::string systemMessage(DWORD error) {
  char code[32];
  (void)std::snprintf(code, sizeof code, "Windows error %lu", error);
  wchar_t* text = nullptr;
  // No arguments are passed for placeholders such as %1, so they must be left in the text
  // unexpanded.
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // With ALLOCATE_BUFFER the call stores a pointer to memory it allocates, so it takes the address
  // of `text` disguised as the buffer.
  const auto buffer = reinterpret_cast<wchar_t*>(&text);
  DWORD length = FormatMessageW(flags, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                buffer, 0, nullptr);
  if (length == 0) length = FormatMessageW(flags, nullptr, error, 0, buffer, 0, nullptr);
  if (length == 0 || text == nullptr) return code;
  std::string message = oneLine(toUtf8(std::wstring(text, length)));
  // The system allocated this, so LocalFree releases it, only after `message` holds its own copy.
  LocalFree(text);
  while (!message.empty() && (message.back() == '.' || message.back() == ' ')) message.pop_back();
  return message + " (" + code + ")";
}

}  // namespace

std::string toUtf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  // The first call only measures. Given an explicit length, it counts no terminator: one U+00E9
  // unit needs 2 bytes.
  const int needed =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string utf8(static_cast<size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), needed, nullptr, nullptr);
  return utf8;
}

std::wstring toUtf16(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  // A failed conversion gives the same empty string as empty input.
  if (needed <= 0) return {};
  std::wstring wide(static_cast<size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), needed);
  return wide;
}

std::string errorText(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return "No such file or directory";
    case ERROR_ACCESS_DENIED: return "Permission denied";
    case ERROR_WRITE_PROTECT: return "Read-only file system";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "No space left on device";
    case ERROR_DIRECTORY: return "Not a directory";
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME: return "Invalid argument";
    case ERROR_FILENAME_EXCED_RANGE: return "File name too long";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return "the file is in use by another program";
    default: return systemMessage(error);
  }
}

std::string hresultText(HRESULT result) {
  // "0x", eight digits and the null take 11 of the 16.
  char text[16];
  (void)std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

}  // namespace platform
