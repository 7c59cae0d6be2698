/*
 * Builds one JSON object per capture device, ending in a line feed. deviceJsonLine passes the id
 * and name through jsonString, which walks the text by sequence: ASCII goes to appendEscapedAscii,
 * longer sequences are checked by utf8SequenceAt and copied whole.
 */
#include "app/device_json.h"

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace {

// Length of the well-formed UTF-8 sequence at `text[at]`, or 0 when it is
// not one (a stray continuation byte, an overlong form, a surrogate, a cut).
std::size_t utf8SequenceAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The second byte has narrower bounds after four lead bytes. E0 80 would start an overlong
    // form, ED A0 a surrogate, F0 80 another overlong form, and F4 90 a value above U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length test comes first so that byte(1) is not read past the end: E2 82 at the end of the
  // text needs three bytes and yields 0.
  if (at + length > text.size() || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
    out += escaped;
  } else {
    out += static_cast<char>(c);
  }
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      appendEscapedAscii(out, c);
      ++at;
    } else if (const std::size_t length = utf8SequenceAt(text, at); length > 0) {
      out.append(text.substr(at, length));
      at += length;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
      // Skips a single byte, so valid text right after a bad one survives: E2 41 becomes U+FFFD
      // followed by "A".
      ++at;
    }
  }
  return out + "\"";
}

const char* jsonBool(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string deviceJsonLine(const platform::CaptureDevice& device) {
  return "{\"id\":" + jsonString(device.id) + ",\"name\":" + jsonString(device.name) +
         ",\"default\":" + jsonBool(device.isDefault) +
         ",\"monitor\":" + jsonBool(device.isMonitor) + "}\n";
}
