/*
 * Writes a JSON value by walking it recursively and appending to one string. A level returns false
 * when it meets something it cannot write, which ends the walk and makes serializeJson drop the
 * partial text. Strings and object keys go through the same UTF-8 check and escaping;
 * floating-point numbers go through formatDouble.
 */
#include "Protocol/Json.h"

#include <charconv>
#include <cmath>

namespace clipvane {
namespace {

bool validUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned cp;
    // 0x80 to 0xBF cannot start a character, and 0xC0 and 0xC1 could only begin overlong forms of
    // ASCII, so these fall through to the refusal.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Tested before the continuation bytes are read, so a sequence cut off at the end is refused
    // without reading past it.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above 0x10FFFF. For example, E0 80 AF passes
    // the byte tests but decodes to 0x2F, below the 0x800 that three bytes must reach.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool writeString(const std::string& s, std::string& out) {
  if (!validUtf8(s)) return false;
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return true;
}

bool write(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return true;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return true;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return false;
      out += formatDouble(d);
      return true;
    }
    case Json::value_t::string: return writeString(v.get_ref<const std::string&>(), out);
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!write(e, out)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // std::map: sorted keys
        if (!first) out.push_back(',');
        first = false;
        if (!writeString(it.key(), out)) return false;
        out.push_back(':');
        if (!write(it.value(), out)) return false;
      }
      out.push_back('}');
      return true;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace

std::string formatDouble(double value) {
  char buf[64];
  // Without a format or precision, to_chars gives the shortest round-trip text whatever the
  // locale; 64 bytes hold any double in that form.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::optional<std::string> serializeJson(const Json& value) {
  std::string out;
  out.reserve(128);
  if (!write(value, out)) return std::nullopt;
  return out;
}

}  // namespace clipvane
