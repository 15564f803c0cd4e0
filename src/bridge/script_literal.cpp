#include "bridge/script_literal.h"

#include <cstdio>

#include "common/text.h"

namespace karvelt {
namespace {

void append_u_escape(std::string& out, char32_t cp) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

std::string js_escape(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char32_t cp : to_u32(text)) {
    switch (cp) {
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '<':
        out += "\\x3C";
        continue;
      default:
        break;
    }
    if (cp == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (cp < 0x20 || cp == 0x7f || cp == 0x2028 || cp == 0x2029) {
      append_u_escape(out, cp);
    } else {
      out += to_utf8(cp);
    }
  }
  return out;
}

std::string js_string_literal(std::string_view text) { return "\"" + js_escape(text, '"') + "\""; }

std::string js_json_literal(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return js_string_literal(value.get_ref<const std::string&>());
    case json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const json& item : value) {
        if (!first) out += ',';
        first = false;
        out += js_json_literal(item);
      }
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += js_string_literal(it.key()) + ":" + js_json_literal(it.value());
      }
      return out + "}";
    }
    default:
      return dump_compact(value);
  }
}

std::string js_ascii_string_literal(std::string_view text) {
  std::string out = "\"";
  auto u = [&out](unsigned v) {
    char buf[16];
    v &= 0xFFFFu;
    std::snprintf(buf, sizeof buf, "\\u%04x", v);
    out += buf;
  };
  for (char32_t cp : to_u32(text)) {
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '<':
      case '>':
      case '&':
        u(cp);
        continue;
      default:
        break;
    }
    if (cp < 0x20 || cp == 0x7f) {
      u(cp);
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      u(cp);
    } else {
      char32_t v = cp - 0x10000;
      u(0xD800 + (v >> 10));
      u(0xDC00 + (v & 0x3FF));
    }
  }
  return out + "\"";
}

}  // namespace karvelt
