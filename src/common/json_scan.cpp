#include "common/json_scan.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace karvelt {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

unsigned hex4_at(std::string_view t, size_t i) {
  unsigned v = 0;
  for (size_t k = 0; k < 4; ++k) v = (v << 4) | static_cast<unsigned>(hex_digit(t[i + k]));
  return v;
}

// Whole code points of `s` that fit so that `out` reaches `max_bytes` at most one
// code point beyond it.
void append_capped(std::string& out, std::string_view s, size_t max_bytes) {
  if (max_bytes == std::string::npos || out.size() + s.size() <= max_bytes) {
    out.append(s);
    return;
  }
  size_t room = max_bytes > out.size() ? max_bytes - out.size() : 0;
  size_t k = std::min(room, s.size());
  // Extend to the end of the code point the cut falls into.
  while (k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) ++k;
  out.append(s.substr(0, k));
}

// The length of the well-formed UTF-8 sequence beyond ASCII at p[0], or 0.
size_t utf8_sequence(const unsigned char* p, size_t avail) {
  unsigned char c = p[0];
  auto cont = [&](size_t k) { return k < avail && (p[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return 0;  // overlong, surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return 0;  // overlong, > U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void JsonScanner::fail(const char* what) const {
  throw std::runtime_error(std::string(what) + " at offset " + std::to_string(i_));
}

void JsonScanner::ws() {
  while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t'))
    ++i_;
}

namespace {

#if defined(__SSE2__)
// What a block of string bytes holds, one bit per byte: stops (a quote, a
// backslash, at most 0x1F), bytes beyond ASCII, continuation bytes (0x80..0xBF)
// and leads of two-byte sequences (0xC2..0xDF).
struct BlockMasks {
  uint32_t stop, high, cont, lead;
};

[[gnu::always_inline]] inline BlockMasks block_masks(const unsigned char* p) {
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                below = _mm_set1_epi8(0x1F);
  // As signed bytes: continuations are below -64, two-byte leads lie in -62..-33.
  const __m128i cont_top = _mm_set1_epi8(-64), lead_low = _mm_set1_epi8(-63),
                lead_top = _mm_set1_epi8(-32);
  __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  auto bits = [](__m128i m) { return static_cast<uint32_t>(_mm_movemask_epi8(m)); };
  return {bits(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
                            _mm_cmpeq_epi8(_mm_max_epu8(w, below), below))),
          bits(w), bits(_mm_cmplt_epi8(w, cont_top)),
          bits(_mm_and_si128(_mm_cmpgt_epi8(w, lead_low), _mm_cmplt_epi8(w, lead_top)))};
}

// One block of `width` bytes (16 or 32) after a block that ended with a lead byte
// (`carry` 1) or not. Answers 1 when the bytes before the first stop hold nothing
// beyond ASCII but two-byte sequences, each continuation right after its lead (a
// lead just before the stop lacks its continuation): `carry` is then the block's
// own; 0 when the block needs the byte-wise check.
[[gnu::always_inline]] inline bool plain_block(const BlockMasks& m, unsigned width,
                                               uint32_t& carry) {
  const uint32_t all = width == 32 ? 0xFFFFFFFFu : 0xFFFFu;
  const uint32_t before = m.stop ? (1u << __builtin_ctz(m.stop)) - 1 : all;
  const uint32_t expected = (m.lead << 1) | carry;
  if ((m.high & ~(m.lead | m.cont) & before) != 0 || (m.cont & before) != (expected & before))
    return false;
  if (m.stop && (expected & (before + 1)) != 0) return false;
  carry = (m.lead >> (width - 1)) & 1;
  return true;
}
#endif

}  // namespace

// The end of the run of plain string bytes from `k`: the first quote, backslash or
// control character. Sequences beyond ASCII are checked on the way. Blocks of 32
// and then 16 bytes: data-URL images are long strings, and prose in most languages
// has a character of two bytes every few words, which the blocks check themselves;
// any other sequence beyond ASCII goes through the byte-wise check, which also
// finds the exact place of a fault.
size_t JsonScanner::plain_run_end(size_t k) {
  const auto* p = reinterpret_cast<const unsigned char*>(t_.data());
  const size_t n = t_.size();
  for (;;) {
#if defined(__SSE2__)
    uint32_t carry = 0;  // 1: the previous block ended with a lead byte
    bool plain = true;
    while (k + 32 <= n) {
      BlockMasks a = block_masks(p + k), b = block_masks(p + k + 16);
      BlockMasks m{a.stop | (b.stop << 16), a.high | (b.high << 16), a.cont | (b.cont << 16),
                   a.lead | (b.lead << 16)};
      if (!(m.stop | m.high | carry)) {
        k += 32;
        continue;
      }
      if (!(plain = plain_block(m, 32, carry))) break;
      if (m.stop) return k + static_cast<size_t>(__builtin_ctz(m.stop));
      k += 32;
    }
    while (plain && k + 16 <= n) {
      BlockMasks m = block_masks(p + k);
      if (!(plain = plain_block(m, 16, carry))) break;
      if (m.stop) return k + static_cast<size_t>(__builtin_ctz(m.stop));
      k += 16;
    }
    k -= carry;  // back to the lead whose sequence the byte-wise check takes whole
#endif
    while (k < n) {
      unsigned char c = p[k];
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++k;
    }
    if (k >= n || p[k] < 0x80) return k;
    size_t len = utf8_sequence(p + k, n - k);
    if (len == 0) {
      i_ = k;
      fail("text is not valid UTF-8");
    }
    k += len;
  }
}

unsigned JsonScanner::hex4() {
  if (i_ + 4 > t_.size()) fail("short \\u escape");
  for (size_t k = 0; k < 4; ++k)
    if (hex_digit(t_[i_ + k]) < 0) fail("bad \\u escape");
  unsigned v = hex4_at(t_, i_);
  i_ += 4;
  return v;
}

JsonScanner::Value JsonScanner::string() {
  Value v{Kind::kString, i_, i_};
  expect('"');
  for (;;) {
    i_ = plain_run_end(i_);
    if (i_ >= t_.size()) fail("unterminated string");
    char c = t_[i_++];
    if (c == '"') break;
    if (c != '\\') fail("control character in string");
    v.escaped = true;
    if (i_ >= t_.size()) fail("unterminated string");
    char e = t_[i_++];
    switch (e) {
      case '/':
        v.dump_form = false;
        break;
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        v.dump_form = false;
        unsigned cp = hex4();
        // As the full parser: a surrogate must come as a high-low pair.
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (!(i_ + 2 <= t_.size() && t_[i_] == '\\' && t_[i_ + 1] == 'u')) fail("lone surrogate");
          i_ += 2;
          unsigned lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail("lone surrogate");
        }
        break;
      }
      default:
        fail("bad escape");
    }
  }
  v.end = i_;
  return v;
}

void JsonScanner::number() {
  auto digits = [&] {
    if (i_ >= t_.size() || t_[i_] < '0' || t_[i_] > '9') fail("bad number");
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
  };
  if (peek() == '-') ++i_;
  if (peek() == '0')
    ++i_;
  else
    digits();
  if (peek() == '.') {
    ++i_;
    digits();
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    digits();
  }
}

void JsonScanner::literal(const char* word) {
  size_t n = std::strlen(word);
  if (t_.substr(i_, n) != word) fail("bad literal");
  i_ += n;
}

JsonScanner::Value JsonScanner::value() {
  ws();
  const size_t begin = i_;
  const char first = peek();
  Kind kind;
  switch (first) {
    case '"':
      return string();
    case 't':
      literal("true");
      return {Kind::kTrue, begin, i_};
    case 'f':
      literal("false");
      return {Kind::kFalse, begin, i_};
    case 'n':
      literal("null");
      return {Kind::kNull, begin, i_};
    case '{':
      kind = Kind::kObject;
      break;
    case '[':
      kind = Kind::kArray;
      break;
    default:
      if (first == '-' || (first >= '0' && first <= '9')) {
        number();
        return {Kind::kNumber, begin, i_};
      }
      fail("unexpected character");
  }
  // A container, walked with an explicit stack of '{' and '['.
  std::vector<char> stack;
  for (;;) {
    ws();
    char c = peek();
    if (c == '{' || c == '[') {
      ++i_;
      ws();
      if (peek() == (c == '{' ? '}' : ']')) {
        ++i_;
      } else {
        stack.push_back(c);
        if (c == '{') {
          string();
          ws();
          expect(':');
        }
        continue;
      }
    } else if (c == '"') {
      string();
    } else if (c == 't') {
      literal("true");
    } else if (c == 'f') {
      literal("false");
    } else if (c == 'n') {
      literal("null");
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      number();
    } else {
      fail("unexpected character");
    }
    // After a complete value: close containers or move to the next element.
    for (;;) {
      if (stack.empty()) return {kind, begin, i_};
      ws();
      char top = stack.back();
      if (peek() == ',') {
        ++i_;
        if (top == '{') {
          ws();
          string();
          ws();
          expect(':');
        }
        break;
      }
      expect(top == '{' ? '}' : ']');
      stack.pop_back();
    }
  }
}

void JsonScanner::decode_into(const Value& v, std::string& out, size_t max_bytes) const {
  std::string_view raw = t_.substr(v.begin + 1, v.end - v.begin - 2);
  if (!v.escaped) {
    append_capped(out, raw, max_bytes);
    return;
  }
  size_t i = 0;
  while (i < raw.size()) {
    if (max_bytes != std::string::npos && out.size() >= max_bytes) return;
    size_t next = raw.find('\\', i);
    if (next == std::string_view::npos) next = raw.size();
    if (next > i) {
      append_capped(out, raw.substr(i, next - i), max_bytes);
      i = next;
      continue;
    }
    char e = raw[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        char32_t cp = hex4_at(raw, i);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          char32_t lo = hex4_at(raw, i + 2);
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        out += to_utf8(cp);
        break;
      }
      default:
        out.push_back(e);
        break;  // '"', '\\', '/'
    }
  }
}

std::string JsonScanner::decode(const Value& v) const {
  std::string out;
  decode_into(v, out);
  return out;
}

namespace {

// The end of the run from `k` of bytes that the dump writes as they are.
size_t unescaped_end(std::string_view s, size_t k) {
#if defined(__SSE2__)
  // Sixteen bytes at a time up to the next byte that needs an escape.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                below = _mm_set1_epi8(0x1F);
  while (k + 16 <= s.size()) {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + k));
    __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(w, below), below));
    int mask = _mm_movemask_epi8(special);
    if (mask) return k + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    k += 16;
  }
#endif
  while (k < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    ++k;
  }
  return k;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s, size_t max_bytes) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    if (max_bytes != std::string::npos && out.size() >= max_bytes) return;
    size_t k = unescaped_end(s, i);
    if (k > i) {
      append_capped(out, s.substr(i, k - i), max_bytes);
      i = k;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i++]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        static const char* kHex = "0123456789abcdef";
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  }
  out.push_back('"');
}

}  // namespace karvelt
