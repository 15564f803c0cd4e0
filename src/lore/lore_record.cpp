#include "lore/lore_record.h"

#include <unicode/locid.h>
#include <unicode/stringoptions.h>
#include <unicode/unistr.h>

#include <deque>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "common/json_scan.h"
#include "common/json_values.h"
#include "common/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace karvelt {
namespace {

using Kind = JsonScanner::Kind;
using Value = JsonScanner::Value;

const char* const kSearchedFields[] = {"race",    "occupation", "description", "bio",  "secrets",
                                       "history", "plot",       "antagonist",  "theme"};

// Bytes of summary text that surely hold more than kLoreSummaryChars characters
// (a character takes at most four bytes): building stops there.
constexpr size_t kSummaryBytes = 4 * kLoreSummaryChars + 8;

// The text a field contributes: numbers in decimal, true as "True"; a list or an
// object contributes the texts of its elements, joined by blanks, so keywords find
// them.
std::string text_form(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case json::value_t::null:
      return "";
    case json::value_t::array:
    case json::value_t::object: {
      std::string out;
      for (const auto& el : v) {
        std::string part = text_form(el);
        if (part.empty()) continue;
        if (!out.empty()) out.push_back(' ');
        out += part;
      }
      return out;
    }
    default:
      return dump_compact(v);
  }
}

bool keep_in_summary(const json& v) {
  return (v.is_string() && !v.get_ref<const std::string&>().empty()) ||
         (v.is_number_integer() && json_values::is_truthy(v)) || (v.is_boolean() && v.get<bool>());
}

std::string searchable_text(const std::string& name, const std::vector<const json*>& fields) {
  std::string text = name;
  for (const json* v : fields) {
    text.push_back(' ');
    text += text_form(*v);
  }
  return to_lower(text);
}

// --- from the bytes -------------------------------------------------------------------

struct Member {
  std::string_view key;  // decoded: the text's own bytes, or a decoded copy
  Value value;           // the last value given for the key
};

// The members of one object in first-position order with their last values.
class Members {
 public:
  void add(std::string_view key, const Value& v) {
    if (Member* m = lookup(key)) {
      m->value = v;
      return;
    }
    list_.push_back(Member{key, v});
    if (!index_.empty()) {
      index_.emplace(list_.back().key, list_.size() - 1);
    } else if (list_.size() > kLinear) {
      for (size_t i = 0; i < list_.size(); ++i) index_.emplace(list_[i].key, i);
    }
  }
  void clear() {
    list_.clear();
    index_.clear();
  }
  const Value* find(std::string_view key) const {
    const Member* m = const_cast<Members*>(this)->lookup(key);
    return m ? &m->value : nullptr;
  }
  const std::vector<Member>& list() const { return list_; }

 private:
  static constexpr size_t kLinear = 32;  // beyond this many members: a hash index
  Member* lookup(std::string_view key) {
    if (!index_.empty()) {
      auto it = index_.find(key);
      return it == index_.end() ? nullptr : &list_[it->second];
    }
    for (Member& m : list_)
      if (m.key == key) return &m;
    return nullptr;
  }
  std::vector<Member> list_;
  std::unordered_map<std::string_view, size_t> index_;  // only for large objects
};

// What reading one record needs beyond the result, kept by each thread from file to
// file so that a record costs no allocation for it; cleared at the start of each.
struct ReaderScratch {
  std::deque<std::string> decoded_keys;  // a deque: the members view these
  Members top, data;
  std::string text, summary;
  std::string piece, decoded;  // the summary's pieces on their way

  void clear() {
    decoded_keys.clear();
    top.clear();
    data.clear();
    text.clear();
    summary.clear();
  }
};

class RecordReader {
 public:
  RecordReader(std::string_view text, std::string_view folder, ReaderScratch& scratch)
      : s_(text),
        folder_(folder),
        decoded_keys_(scratch.decoded_keys),
        top_(scratch.top),
        data_(scratch.data),
        scratch_(scratch) {}

  std::optional<LoreRecord> run() {
    s_.ws();
    if (s_.peek() != '{') {
      s_.value();
      s_.ws();
      if (!s_.at_end()) s_.fail("extra data");
      throw std::runtime_error("the content is not a JSON object");
    }
    bool data_object = false;
    s_.object([&](const Value& key) {
      std::string_view k = key_text(key);
      s_.ws();
      if (k == "data" && s_.peek() == '{') {
        size_t begin = s_.pos();
        data_.clear();
        s_.object([&](const Value& inner) {
          std::string_view ik = key_text(inner);
          data_.add(ik, s_.value());
        });
        top_.add(k, Value{Kind::kObject, begin, s_.pos()});
        data_object = true;
      } else {
        Value v = s_.value();
        if (k == "data") data_object = false;
        top_.add(k, v);
      }
    });
    s_.ws();
    if (!s_.at_end()) s_.fail("extra data");

    const Members& fields = data_object ? data_ : top_;
    LoreRecord r;
    const Value* type = data_object ? top_.find("type") : nullptr;
    if (type) {
      if (type->kind != Kind::kString) throw std::runtime_error("the member 'type' is not text");
      r.type = capitalize_label(s_.decode(*type));
    } else {
      r.type = folder_ == "library" ? "General" : capitalize_label(folder_);
    }
    const Value* name = truthy_member(fields, "name");
    if (!name) name = truthy_member(fields, "title");
    if (!name) return std::nullopt;
    r.name = text_of(*name);

    std::string& text = scratch_.text;
    text = r.name;
    for (const char* key : kSearchedFields) {
      if (const Value* v = truthy_member(fields, key)) {
        text.push_back(' ');
        append_text_of(*v, text);
      }
    }
    r.text = to_lower(text);
    summary(fields, scratch_.summary);
    r.summary = scratch_.summary;  // sized to fit: kept for the life of the index
    return r;
  }

 private:
  std::string_view key_text(const Value& key) {
    if (!key.escaped) return s_.slice(key).substr(1, key.end - key.begin - 2);
    return decoded_keys_.emplace_back(s_.decode(key));
  }

  // Numbers and containers are rare in the members read here: the full parser
  // gives their truth and text forms, so they agree with it by construction.
  json parsed(const Value& v) const { return parse_json(s_.slice(v)); }

  bool truthy(const Value& v) const {
    switch (v.kind) {
      case Kind::kString:
        return v.end - v.begin > 2;
      case Kind::kTrue:
        return true;
      case Kind::kFalse:
      case Kind::kNull:
        return false;
      default:
        return json_values::is_truthy(parsed(v));
    }
  }

  const Value* truthy_member(const Members& m, std::string_view key) const {
    const Value* v = m.find(key);
    return v && truthy(*v) ? v : nullptr;
  }

  std::string text_of(const Value& v) const {
    switch (v.kind) {
      case Kind::kString:
        return s_.decode(v);
      case Kind::kTrue:
        return "True";
      case Kind::kFalse:
        return "False";
      case Kind::kNull:
        return "";
      default:
        return text_form(parsed(v));
    }
  }

  // Appends a member's text form to `out`.
  void append_text_of(const Value& v, std::string& out) const {
    if (v.kind == Kind::kString)
      s_.decode_into(v, out);
    else
      out += text_of(v);
  }

  void summary(const Members& fields, std::string& out) const {
    // Built only as far as the cut: `room` counts the characters still wanted.
    out = "{";
    size_t room = kLoreSummaryChars - 1;  // the opening brace is one
    auto put = [&](std::string_view piece) {
      size_t bytes = utf8_prefix(piece, room);
      out.append(piece.substr(0, bytes));
    };
    bool first = true;
    std::string& scratch = scratch_.piece;
    for (const Member& m : fields.list()) {
      if (room == 0) break;
      const Value& v = m.value;
      std::string number;
      if (v.kind == Kind::kString) {
        if (v.end - v.begin <= 2) continue;
      } else if (v.kind == Kind::kNumber) {
        std::string_view token = s_.slice(v);
        if (token.find_first_of(".eE") != std::string_view::npos) continue;
        // A checked integer token of up to 18 digits has no leading zero and fits:
        // the parser's text form is the token itself, and only zero is false.
        std::string_view digits = token.substr(token[0] == '-' ? 1 : 0);
        if (digits.size() <= 18) {
          if (digits == "0") continue;
          number = token;
        } else {
          json n = parsed(v);
          if (!n.is_number_integer() || !json_values::is_truthy(n)) continue;
          number = dump_compact(n);
        }
      } else if (v.kind != Kind::kTrue) {
        continue;
      }
      if (!first) put(", ");
      first = false;
      scratch.clear();
      append_json_string(scratch, m.key, 4 * kLoreSummaryChars + 8);
      put(scratch);
      put(": ");
      if (v.kind == Kind::kTrue) {
        put("true");
      } else if (v.kind == Kind::kNumber) {
        put(number);
      } else if (!v.escaped || v.dump_form) {
        // The raw bytes are already the dumped form.
        put(s_.slice(v));
      } else {
        scratch.clear();
        std::string& decoded = scratch_.decoded;
        decoded.clear();
        s_.decode_into(v, decoded, 4 * kLoreSummaryChars + 8);
        append_json_string(scratch, decoded, 4 * kLoreSummaryChars + 8);
        put(scratch);
      }
    }
    if (room) put("}");
  }

  // The bytes of the first `room` characters of well-formed UTF-8 (all of it when
  // shorter); takes them off `room`.
  static size_t utf8_prefix(std::string_view s, size_t& room) {
    size_t at = 0;
#if defined(__SSE2__)
    // Whole blocks of sixteen bytes while they fit: a byte starts a character
    // unless it is a continuation byte (0x80..0xBF, below -64 as a signed byte).
    while (at + 16 <= s.size() && room >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
      int cont = _mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(-64)));
      room -= 16 - static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(cont)));
      at += 16;
    }
#endif
    for (; at < s.size(); ++at) {
      if ((static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) continue;
      if (room == 0) break;
      --room;
    }
    return at;
  }

  JsonScanner s_;
  std::string_view folder_;
  std::deque<std::string>& decoded_keys_;
  Members &top_, &data_;
  ReaderScratch& scratch_;
};

}  // namespace

std::string capitalize_label(std::string_view s) {
  // Labels repeat (a handful of folder names and types): each thread keeps those it
  // has made.
  thread_local std::unordered_map<std::string, std::string> made;
  if (auto it = made.find(std::string(s)); it != made.end()) return it->second;
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toTitle(nullptr, icu::Locale::getRoot(),
            U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT);
  std::string out;
  u.toUTF8String(out);
  if (made.size() < 256) made.emplace(std::string(s), out);
  return out;
}

std::optional<LoreRecord> read_lore_record(std::string_view bytes, std::string_view folder) {
  // The scanner checks UTF-8 inside strings and the grammar allows nothing else
  // beyond ASCII, so the file is checked whole without a pass of its own; the two
  // ends, which trimming decodes, treat malformed bytes as text that stays.
  std::string_view content = trim_view(bytes);
  if (content.empty()) return std::nullopt;
  // A byte order mark in front is passed over, as the full parser does.
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  thread_local ReaderScratch scratch;
  scratch.clear();
  return RecordReader(content, folder, scratch).run();
}

std::optional<LoreRecord> lore_record_of(const json& record, std::string_view folder) {
  if (!record.is_object()) throw std::runtime_error("the content is not a JSON object");
  LoreRecord r;
  auto data = record.find("data");
  bool wrapped = data != record.end() && data->is_object();
  const json& fields = wrapped ? *data : record;
  if (wrapped && record.contains("type")) {
    const json& type = record["type"];
    if (!type.is_string()) throw std::runtime_error("the member 'type' is not text");
    r.type = capitalize_label(type.get<std::string>());
  } else {
    r.type = folder == "library" ? "General" : capitalize_label(folder);
  }
  auto member = [&](const char* key) -> const json* {
    auto it = fields.find(key);
    return it != fields.end() && json_values::is_truthy(*it) ? &*it : nullptr;
  };
  const json* name = member("name");
  if (!name) name = member("title");
  if (!name) return std::nullopt;
  r.name = text_form(*name);
  std::vector<const json*> searched;
  for (const char* key : kSearchedFields)
    if (const json* v = member(key)) searched.push_back(v);
  r.text = searchable_text(r.name, searched);
  r.summary = cut_code_points(lore_summary(fields), kLoreSummaryChars);
  return r;
}

std::string lore_summary(const json& fields) {
  std::string out = "{";
  bool first = true;
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (!keep_in_summary(it.value())) continue;
      if (!first) out += ", ";
      first = false;
      out += dump_compact(json(it.key()));
      out += ": ";
      out += dump_compact(it.value());
    }
  }
  out += "}";
  return out;
}

}  // namespace karvelt
