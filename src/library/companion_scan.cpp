#include "library/companion_scan.h"

#include <stdexcept>

#include "common/json_scan.h"
#include "common/text.h"

namespace karvelt {
namespace {

bool key_is(const JsonScanner& s, const JsonScanner::Value& key, std::string_view name) {
  if (!key.escaped) return s.slice(key).substr(1, key.end - key.begin - 2) == name;
  return s.decode(key) == name;
}

// A member's value: its text when it is text, nullopt otherwise (still checked).
void text_member(JsonScanner& s, std::optional<CompanionText>& slot) {
  JsonScanner::Value v = s.value();
  if (v.kind == JsonScanner::Kind::kString)
    slot = CompanionText{s.slice(v), v.escaped, v.dump_form};
  else
    slot.reset();
}

std::optional<std::string> decoded(const std::optional<CompanionText>& t) {
  if (!t) return std::nullopt;
  return decode_companion_text(*t);
}

}  // namespace

std::string decode_companion_text(const CompanionText& t) {
  JsonScanner s(t.raw);
  JsonScanner::Value v{JsonScanner::Kind::kString, 0, t.raw.size(), t.escaped, t.dump_form};
  return s.decode(v);
}

CompanionFields scan_companion(std::string_view text) {
  CompanionSlices sl = scan_companion_slices(text);
  CompanionFields out;
  out.data_name = decoded(sl.data_name);
  out.data_image = decoded(sl.data_image);
  out.top_name = decoded(sl.top_name);
  out.top_image = decoded(sl.top_image);
  return out;
}

CompanionSlices scan_companion_slices(std::string_view text) {
  JsonScanner s(text);
  CompanionSlices out;
  s.ws();
  if (s.peek() != '{') {
    s.value();
    s.ws();
    if (!s.at_end()) s.fail("extra data");
    s.fail("not a JSON object");
  }
  bool data_is_object = true;
  s.object([&](const JsonScanner::Value& key) {
    if (key_is(s, key, "data")) {
      s.ws();
      if (s.peek() == '{') {
        data_is_object = true;
        out.data_name.reset();
        out.data_image.reset();
        s.object([&](const JsonScanner::Value& k) {
          if (key_is(s, k, "name"))
            text_member(s, out.data_name);
          else if (key_is(s, k, "imageUrl"))
            text_member(s, out.data_image);
          else
            s.value();
        });
      } else {
        data_is_object = false;
        s.value();
      }
    } else if (key_is(s, key, "name")) {
      text_member(s, out.top_name);
    } else if (key_is(s, key, "imageUrl")) {
      text_member(s, out.top_image);
    } else {
      s.value();
    }
  });
  s.ws();
  if (!s.at_end()) s.fail("extra data");
  if (!data_is_object) s.fail("'data' is not an object");
  return out;
}

}  // namespace karvelt
