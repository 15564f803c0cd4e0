#include "common/text.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace karvelt {
namespace {

// Decodes one code point at `i`; advances `i`. Malformed sequences yield U+FFFD
// and consume one byte.
char32_t decode_one(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto byte = [&](size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
  };
  if (c < 0x80) {
    ++i;
    return c;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    char32_t cp = ((c & 0x1F) << 6) | byte(1);
    i += 2;
    return cp;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t cp = ((c & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      i += 3;
      return cp;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t cp = ((c & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      i += 4;
      return cp;
    }
  }
  ++i;
  return 0xFFFD;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) out.push_back(decode_one(utf8, i));
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

std::string to_utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

size_t count_code_points(std::string_view utf8) {
  size_t n = 0;
  for (size_t i = 0; i < utf8.size(); ++n) decode_one(utf8, i);
  return n;
}

std::string cut_code_points(std::string_view utf8, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < utf8.size(); ++k) decode_one(utf8, i);
  return std::string(utf8.substr(0, i));
}

namespace {

std::string icu_lower(std::string_view utf8) {
  // Malformed bytes are re-encoded first, so they become U+FFFD rather than being
  // dropped.
  std::string clean = to_utf8(to_u32(utf8));
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(clean);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Whether the full lower-case mapping of a BMP code point is its simple one (one
// code point, no context), learnt from ICU the first time each code point is seen.
// In the root locale the only exceptions are U+0130 (two code points) and U+03A3
// (final sigma depends on the neighbours); asking ICU keeps this true whatever its
// data says.
bool simple_lower(char32_t cp) {
  static std::atomic<uint8_t> known[0x10000];  // 0: not asked yet, 1: simple, 2: not
  uint8_t k = known[cp].load(std::memory_order_relaxed);
  if (k == 0) {
    bool simple = cp != 0x3A3;
    if (simple) {
      icu::UnicodeString u(static_cast<UChar32>(cp));
      u.toLower(icu::Locale::getRoot());
      simple = u.countChar32() == 1 && u.char32At(0) == u_tolower(static_cast<UChar32>(cp));
    }
    k = simple ? 1 : 2;
    known[cp].store(k, std::memory_order_relaxed);
  }
  return k == 1;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
  // ASCII directly; other code points one by one through ICU's simple mapping when
  // that is their full mapping; anything else (a final sigma, U+0130, code points
  // beyond the BMP, malformed bytes) sends the whole text through ICU.
  const size_t n = utf8.size();
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  std::string out(n + 8, '\0');  // most text keeps its length; grown when needed
  size_t w = 0, i = 0;
  char* o = out.data();
  while (i < n) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: 'A'..'Z' get 0x20 added. A block with a byte beyond
    // ASCII is stored as well, and what lies from that byte on is written again by
    // the code point's own step below; there is room, since `out` always holds
    // the rest of the text at its length and four bytes more.
    while (i + 16 <= n) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const unsigned beyond = static_cast<unsigned>(_mm_movemask_epi8(v));
      __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)),
                                    _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
      v = _mm_add_epi8(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + w), v);
      if (beyond) {
        const auto ascii = static_cast<size_t>(__builtin_ctz(beyond));
        i += ascii;
        w += ascii;
        break;
      }
      i += 16;
      w += 16;
    }
    if (i >= n) break;
#endif
    unsigned char c = p[i];
    if (c < 0x80) {
      o[w++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    char32_t cp;
    size_t len;
    if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      cp = ((c & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 &&
               (p[i + 2] & 0xC0) == 0x80) {
      cp = ((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      len = 3;
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return icu_lower(utf8);
    } else {
      return icu_lower(utf8);
    }
    if (!simple_lower(cp)) return icu_lower(utf8);
    char32_t lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
    if (w + 4 + (n - i) > out.size()) {
      out.resize(out.size() * 2 + 8);
      o = out.data();
    }
    if (lower == cp) {
      std::memcpy(o + w, p + i, len);
      w += len;
    } else {
      std::string enc;
      append_utf8(enc, lower);
      std::memcpy(o + w, enc.data(), enc.size());
      w += enc.size();
    }
    i += len;
  }
  out.resize(w);
  return out;
}

bool is_space(char32_t cp) {
  if (cp >= 0x1C && cp <= 0x1F) return true;
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

std::string_view trim_view(std::string_view s) {
  auto ascii_space = [](unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  };
  size_t b = 0, e = s.size();
  while (b < e) {
    unsigned char c = static_cast<unsigned char>(s[b]);
    if (c < 0x80) {
      if (!ascii_space(c)) break;
      ++b;
      continue;
    }
    size_t i = b;
    if (!is_space(decode_one(s, i))) break;
    b = i;
  }
  while (e > b) {
    unsigned char c = static_cast<unsigned char>(s[e - 1]);
    if (c < 0x80) {
      if (!ascii_space(c)) break;
      --e;
      continue;
    }
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    if (!is_space(decode_one(s, i))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string trim(std::string_view utf8) {
  if (is_valid_utf8(utf8)) return std::string(trim_view(utf8));
  std::u32string cps = to_u32(utf8);
  size_t b = 0, e = cps.size();
  while (b < e && is_space(cps[b])) ++b;
  while (e > b && is_space(cps[e - 1])) --e;
  if (b == 0 && e == cps.size()) return to_utf8(cps);
  return to_utf8(std::u32string_view(cps).substr(b, e - b));
}

std::string normalize_newlines(std::string_view text) {
  if (text.find('\r') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool starts_with_ci_ascii(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

size_t utf8_valid_prefix(std::string_view s, size_t max_cps, bool* valid) {
  const size_t n = s.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, cps = 0;
  *valid = true;
  while (i < n && cps < max_cps) {
    // ASCII runs sixteen or eight bytes at a time: most library text is ASCII.
#if defined(__SSE2__)
    while (i + 16 <= n && cps + 16 <= max_cps) {
      int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
      if (high) {
        unsigned skip = static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(high)));
        i += skip;
        cps += skip;
        break;
      }
      i += 16;
      cps += 16;
    }
#endif
    while (i + 8 <= n && cps + 8 <= max_cps) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) {
        // Skip the ASCII bytes in front of the first non-ASCII one.
        unsigned skip = std::endian::native == std::endian::little
                            ? static_cast<unsigned>(std::countr_zero(w & 0x8080808080808080ull)) / 8
                            : 0;
        i += skip;
        cps += skip;
        break;
      }
      i += 8;
      cps += 8;
    }
    if (i >= n || cps >= max_cps) break;
    unsigned char c = p[i];
    size_t len;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = i + 1 < n && (p[i + 1] & 0xC0) == 0x80 ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      bool ok = i + 2 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80 &&
                !(c == 0xE0 && p[i + 1] < 0xA0) && !(c == 0xED && p[i + 1] > 0x9F);
      len = ok ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      bool ok = i + 3 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80 &&
                (p[i + 3] & 0xC0) == 0x80 && !(c == 0xF0 && p[i + 1] < 0x90) &&
                !(c == 0xF4 && p[i + 1] > 0x8F);
      len = ok ? 4 : 0;
    } else {
      len = 0;
    }
    if (len == 0) {
      *valid = false;
      return i;
    }
    i += len;
    ++cps;
  }
  return i;
}

bool is_valid_utf8(std::string_view bytes) {
  bool valid = true;
  utf8_valid_prefix(bytes, SIZE_MAX, &valid);
  return valid;
}

std::string sanitize_filename(std::string_view text) {
  static constexpr std::u32string_view kReserved = U"<>:\"/\\|?*";
  std::u32string out;
  out.reserve(text.size());
  bool in_space = false;
  for (char32_t cp : to_u32(text)) {
    if (cp <= 0x1F || cp == 0x7F) continue;
    if (kReserved.find(cp) != std::u32string_view::npos) continue;
    if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE)) {
      if (!in_space) out.push_back(U' ');
      in_space = true;
      continue;
    }
    in_space = false;
    out.push_back(cp);
  }
  size_t b = out.empty() || out.front() != U' ' ? 0 : 1;
  size_t e = out.size();
  if (e > b && out[e - 1] == U' ') --e;
  return to_utf8(std::u32string_view(out).substr(b, e - b));
}

}  // namespace karvelt
