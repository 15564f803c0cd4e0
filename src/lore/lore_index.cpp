#include "lore/lore_index.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstring>
#include <optional>
#include <tuple>

#include "common/parallel.h"
#include "common/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace karvelt {
namespace {

constexpr double kQueryThreshold = 0.7;
constexpr double kWordThreshold = 0.75;
constexpr size_t kMinToken = 4;  // bytes: a word has more than three characters
// A token's text entries are also kept as bits over all slots once they are at
// least one slot in kDenseShare: the bits then take less room than the list.
constexpr size_t kDenseShare = 32;

bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

[[gnu::always_inline]] inline uint64_t hash_bytes(std::string_view s) {
  // 64-bit FNV-1a over eight bytes at a time, then the last bytes as one word and
  // a final mix. The last word is read whole (overlapping the eight-byte steps, or
  // as two overlapping halves under eight bytes): a copy of a variable number of
  // bytes into a word stalls the load that follows it, and that stall was most of
  // a token's cost.
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t h = 0xcbf29ce484222325ull ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  if (i < n) {
    if (n >= 8) {
      std::memcpy(&tail, p + n - 8, 8);
    } else if (n >= 4) {
      uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      tail = lo | (uint64_t{hi} << 32);
    } else {
      for (size_t k = 0; k < n; ++k) tail = (tail << 8) | static_cast<unsigned char>(p[k]);
    }
  }
  h = (h ^ tail) * 0x100000001b3ull;
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return h;
}

// Calls fn(token, hash) for every white-space separated token of `text` of at
// least kMinToken bytes, repeats included.
// What a byte is to the tokeniser: part of a token (0), ASCII white space (1), or
// the start or a part of a character beyond ASCII (2), which is looked at whole.
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0x09; c <= 0x0D; ++c) t[c] = 1;
  for (int c = 0x1C; c <= 0x20; ++c) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Which code points below U+0800 the tokeniser takes for white space: is_space()
// of those from U+0085 on, asked once.
const std::bitset<0x800>& two_byte_space_table() {
  static const std::bitset<0x800> table = [] {
    std::bitset<0x800> t;
    for (char32_t cp = 0x85; cp < 0x800; ++cp) t[cp] = is_space(cp);
    return t;
  }();
  return table;
}

// The length of the UTF-8 character a lead byte beyond ASCII begins.
constexpr size_t lead_length(unsigned char c) { return c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }

template <typename F>
void for_each_token(std::string_view text, F&& fn) {
  const std::bitset<0x800>& two_byte_spaces = two_byte_space_table();
  size_t i = 0, start = 0;
  const size_t n = text.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto flush = [&](size_t end) {
    if (end - start >= kMinToken) {
      std::string_view t = text.substr(start, end - start);
      fn(t, hash_bytes(t));
    }
  };
  // The length of the character beyond ASCII at `at` when it is white space, else 0.
  // The texts are well-formed UTF-8 (lower-cased by to_lower).
  auto space_at = [&](size_t at) -> size_t {
    const unsigned char c = p[at];
    auto byte = [&](size_t k) {
      return at + k < n ? static_cast<char32_t>(p[at + k] & 0x3F) : char32_t{0};
    };
    const size_t len = lead_length(c);
    const char32_t cp = len == 2 ? ((c & 0x1Fu) << 6) | byte(1)
                        : len == 3
                            ? ((c & 0x0Fu) << 12) | (byte(1) << 6) | byte(2)
                            : ((c & 0x07u) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    // Only a few code points beyond ASCII are white space; none below U+0085. The
    // two-byte ones (most letters beyond ASCII in prose) are looked up in a table.
    const bool space = cp < 0x800 ? two_byte_spaces[cp] : is_space(cp);
    return space ? std::min(len, n - at) : 0;
  };
#if defined(__SSE2__)
  // Sixteen bytes at a time: a mask of the white space in them, and the tokens
  // ended at its bits, one branch per token instead of one per byte. As signed
  // bytes, ASCII white space is 0x09..0x0D and 0x1C..0x20. Beyond ASCII only the
  // characters whose lead byte may begin white space are decoded: 0xC2 (U+0085,
  // U+00A0), 0xE1..0xE3 (U+1680, U+2000..U+205F, U+3000) and, to be safe, 0xF0 and
  // above; all other bytes beyond ASCII are part of a token. A character may reach
  // into the next block; its continuation bytes there are never white space.
  const __m128i tab_lo = _mm_set1_epi8(0x08), tab_hi = _mm_set1_epi8(0x0E);
  const __m128i sep_lo = _mm_set1_epi8(0x1B), sep_hi = _mm_set1_epi8(0x21);
  const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2));
  const __m128i e_lo = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i e_hi = _mm_set1_epi8(static_cast<char>(0xE4));
  const __m128i f_lo = _mm_set1_epi8(static_cast<char>(0xEF)), zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i ws =
        _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi8(w, tab_lo), _mm_cmplt_epi8(w, tab_hi)),
                     _mm_and_si128(_mm_cmpgt_epi8(w, sep_lo), _mm_cmplt_epi8(w, sep_hi)));
    const __m128i lead =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, c2),
                                  _mm_and_si128(_mm_cmpgt_epi8(w, e_lo), _mm_cmplt_epi8(w, e_hi))),
                     _mm_and_si128(_mm_cmpgt_epi8(w, f_lo), _mm_cmplt_epi8(w, zero)));
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(ws));
    for (unsigned l = static_cast<unsigned>(_mm_movemask_epi8(lead)); l; l &= l - 1) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(l));
      if (space_at(i + bit)) m |= 1u << bit;
    }
    for (; m; m &= m - 1) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(m));
      flush(at);
      start = at + (p[at] < 0x80 ? 1 : space_at(at));
    }
  }
#endif
  while (i < n) {
    const unsigned char c = p[i];
    if (kByteClass[c] == 0) {
      ++i;
    } else if (kByteClass[c] == 1) {
      flush(i);
      start = ++i;
    } else if (size_t len = space_at(i)) {
      flush(i);
      start = i += len;
    } else {
      i += lead_length(c);  // a character inside a token
    }
  }
  flush(n);
}

// Open addressing with linear probing over 64-bit hashes; `text_of(id)` gives the
// text of an id for the comparison. Answers the cell of `text`: its id, or
// UINT32_MAX where it would go.
template <typename TextOf>
size_t probe(const std::vector<uint64_t>& hashes, const std::vector<uint32_t>& ids,
             std::string_view text, uint64_t hash, TextOf&& text_of) {
  const size_t mask = ids.size() - 1;
  size_t at = hash & mask;
  for (; ids[at] != UINT32_MAX; at = (at + 1) & mask)
    if (hashes[at] == hash && text_of(ids[at]) == text) break;
  return at;
}

// Doubles the table when it would be more than half full after one more id.
void grow(std::vector<uint64_t>& hashes, std::vector<uint32_t>& ids, size_t count) {
  if (ids.size() >= 2 * (count + 1)) return;
  size_t cap = std::max<size_t>(256, ids.size() * 2);
  std::vector<uint64_t> h(cap);
  std::vector<uint32_t> d(cap, UINT32_MAX);
  for (size_t k = 0; k < ids.size(); ++k) {
    if (ids[k] == UINT32_MAX) continue;
    size_t at = hashes[k] & (cap - 1);
    while (d[at] != UINT32_MAX) at = (at + 1) & (cap - 1);
    h[at] = hashes[k];
    d[at] = ids[k];
  }
  hashes = std::move(h);
  ids = std::move(d);
}

uint32_t trigram(const char* p) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(p[0])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 8) |
         static_cast<unsigned char>(p[2]);
}

void erase_sorted(std::vector<uint32_t>& v, uint32_t x) {
  auto it = std::lower_bound(v.begin(), v.end(), x);
  if (it != v.end() && *it == x) v.erase(it);
}

double ratio_bound(size_t common, size_t la, size_t lb) {
  size_t length = la + lb;
  if (length == 0) return 1.0;
  return 2.0 * static_cast<double>(common) / static_cast<double>(length);
}

// Per-thread scratch of one search. A slot's rule is 0 when none of rules 1-3
// applies (yet), else the rule; every slot given a rule is in `ruled`, and goes
// back to 0 when the search ends, so that the next search starts from clean cells
// without a pass over all of them. The keyword points of rule 4 are counted in
// bit-sliced counters: `planes` holds, per block of 64 slots, the bit planes of
// their points (block b's plane p at b * planes + p), so that a word adds its points
// to 64 entries with a few word operations.
struct Scratch {
  std::vector<uint32_t> rule;
  std::vector<uint32_t> ruled;
  std::vector<std::vector<uint32_t>> word_tokens;  // per word of the question
  std::vector<uint8_t> chars;                      // the histogram buckets a word uses
  std::vector<uint64_t> word_bits, planes, equal, above;

  void begin(size_t slots) {
    if (rule.size() < slots) rule.resize(slots, 0);
    ruled.clear();
  }
  void end() {
    for (uint32_t s : ruled) rule[s] = 0;
    ruled.clear();
  }
  bool decided(uint32_t s) const { return rule[s] != 0; }
  void set_rule(uint32_t s, uint32_t r) {
    if (rule[s] == 0) ruled.push_back(s);
    rule[s] = r;
  }
};

// Clears the scratch's cells however the search ends.
struct ScratchGuard {
  Scratch& s;
  ~ScratchGuard() { s.end(); }
};

void set_bit(std::vector<uint64_t>& bits, uint32_t s) {
  const size_t w = s >> 6;
  if (bits.size() <= w) bits.resize(w + 1, 0);
  bits[w] |= uint64_t{1} << (s & 63);
}

// Rule 4: calls hit(slot, score) for the entries with the `limit` best keyword
// scores among those no rule reached (all with a score when there are no more than
// `limit`); entries tied with the last of them are cut by index order. `entries(wi,
// bits)` sets the bits of the slots whose text holds word wi. The slots' points
// are counted in bit planes; the limit-th score is then found plane by plane from
// the highest, as a radix selection over the counters.
template <class Entries, class Hit>
void keyword_hits(const LoreQuery& q, size_t limit, size_t slots, Scratch& s,
                  const std::vector<uint32_t>& positions, bool positions_follow_slots,
                  Entries&& entries, Hit&& hit) {
  if (q.words.empty() || limit == 0) return;
  const size_t blocks = (slots + 63) / 64;
  size_t most = 0;  // the highest sum of counts, so that the planes never overflow
  for (const LoreQuery::Word& w : q.words) most += w.count;
  const size_t planes = static_cast<size_t>(std::bit_width(most));
  std::vector<uint64_t>& plane = s.planes;
  plane.assign(blocks * planes, 0);
  std::vector<uint64_t>& bits = s.word_bits;
  for (size_t wi = 0; wi < q.words.size(); ++wi) {
    bits.assign(blocks, 0);
    entries(wi, bits);
    const size_t count = q.words[wi].count;
    for (size_t b = 0; b < blocks; ++b) {
      if (!bits[b]) continue;
      uint64_t* p = plane.data() + b * planes;
      for (size_t j = 0; (count >> j) != 0; ++j) {
        if (!((count >> j) & 1)) continue;
        uint64_t carry = bits[b];
        for (size_t k = j; carry; ++k) {
          const uint64_t t = p[k] & carry;
          p[k] ^= carry;
          carry = t;
        }
      }
    }
  }
  // Entries a rule reached score by their rule.
  for (uint32_t slot : s.ruled) {
    uint64_t* p = plane.data() + (slot >> 6) * planes;
    for (size_t k = 0; k < planes; ++k) p[k] &= ~(uint64_t{1} << (slot & 63));
  }
  std::vector<uint64_t>& equal = s.equal;  // still tied with the limit-th score
  std::vector<uint64_t>& above = s.above;  // certainly above it
  equal.assign(blocks, 0);
  above.assign(blocks, 0);
  size_t scored = 0;
  for (size_t b = 0; b < blocks; ++b) {
    uint64_t any = 0;
    for (size_t k = 0; k < planes; ++k) any |= plane[b * planes + k];
    equal[b] = any;
    scored += static_cast<size_t>(std::popcount(any));
  }
  size_t need = scored;
  if (scored > limit) {
    need = limit;
    for (size_t k = planes; k-- > 0;) {
      size_t ones = 0;
      for (size_t b = 0; b < blocks; ++b)
        ones += static_cast<size_t>(std::popcount(equal[b] & plane[b * planes + k]));
      const bool keep_ones = ones >= need;
      if (!keep_ones) need -= ones;
      for (size_t b = 0; b < blocks; ++b) {
        const uint64_t ones_here = equal[b] & plane[b * planes + k];
        if (keep_ones) {
          equal[b] = ones_here;
        } else {
          above[b] |= ones_here;
          equal[b] &= ~ones_here;
        }
      }
    }
  }
  auto score_of = [&](uint32_t slot) {
    const uint64_t* p = plane.data() + (slot >> 6) * planes;
    int points = 0;
    for (size_t k = 0; k < planes; ++k) points |= static_cast<int>((p[k] >> (slot & 63)) & 1) << k;
    return 5 * points;
  };
  auto each = [&](const std::vector<uint64_t>& set, auto&& fn) {
    for (size_t b = 0; b < blocks; ++b)
      for (uint64_t m = set[b]; m; m &= m - 1) {
        if (!fn(static_cast<uint32_t>(b * 64 + static_cast<size_t>(std::countr_zero(m))))) return;
      }
  };
  each(above, [&](uint32_t slot) {
    hit(slot, score_of(slot));
    return true;
  });
  if (need == 0) return;
  if (positions_follow_slots) {
    // Slot order is index order: the first tied slots are the earliest.
    each(equal, [&](uint32_t slot) {
      hit(slot, score_of(slot));
      return --need > 0;
    });
    return;
  }
  std::vector<std::pair<uint32_t, uint32_t>> tied;  // position, slot
  each(equal, [&](uint32_t slot) {
    tied.emplace_back(positions[slot], slot);
    return true;
  });
  need = std::min(need, tied.size());
  std::nth_element(tied.begin(), tied.begin() + static_cast<std::ptrdiff_t>(need - 1), tied.end());
  for (size_t k = 0; k < need; ++k) hit(tied[k].second, score_of(tied[k].second));
}

}  // namespace

ByteHistogram ByteHistogram::of(std::u32string_view text) {
  ByteHistogram h;
  for (char32_t cp : text) {
    uint8_t& c = h.counts[cp & 63u];
    if (c == 255)
      h.capped = true;
    else
      ++c;
  }
  return h;
}

uint32_t LoreIndex::LengthBucket::add(Slot slot, const ByteHistogram& h, std::u32string_view name) {
  const uint32_t row = static_cast<uint32_t>(slots.size());
  slots.push_back(slot);
  length = name.size();
  names.append(name);
  if (counts[0].size() < slots.size())
    for (auto& column : counts) column.resize(column.size() + 32, 0);
  for (size_t c = 0; c < 64; ++c) counts[c][row] = h.capped ? 255 : h.counts[c];
  return row;
}

LoreIndex::Slot LoreIndex::LengthBucket::remove(uint32_t row) {
  const uint32_t last = static_cast<uint32_t>(slots.size() - 1);
  Slot moved = UINT32_MAX;
  if (row != last) {
    moved = slots[last];
    slots[row] = moved;
    for (auto& column : counts) column[row] = column[last];
    names.replace(row * length, length, names, last * length, length);
  }
  names.resize(last * length);
  // The freed row goes back to zero counts, which no bound reaches.
  for (auto& column : counts) column[last] = 0;
  slots.pop_back();
  return moved;
}

#if defined(__x86_64__)
// The histogram pass of candidates() 32 rows at a time, where the processor has
// AVX2: the rows whose saturated sum reaches `need` (at most 255) go to `out`.
__attribute__((target("avx2"))) void rows_reaching_avx2(
    const std::array<std::vector<uint8_t>, 64>& counts, size_t rows, const ByteHistogram& h,
    const std::vector<uint8_t>& chars, unsigned need, std::vector<uint32_t>& out) {
  const __m256i want = _mm256_set1_epi8(static_cast<char>(need));
  for (size_t r = 0; r < rows; r += 32) {
    __m256i sum = _mm256_setzero_si256();
    for (uint8_t c : chars) {
      const __m256i column =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counts[c].data() + r));
      sum = _mm256_adds_epu8(
          sum, _mm256_min_epu8(column, _mm256_set1_epi8(static_cast<char>(h.counts[c]))));
    }
    auto mask = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(sum, want), sum)));
    while (mask) {
      const size_t row = r + static_cast<size_t>(__builtin_ctz(mask));
      mask &= mask - 1;
      if (row < rows) out.push_back(static_cast<uint32_t>(row));
    }
  }
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

template <class F>
void LoreIndex::LengthBucket::candidates(const ByteHistogram& h, const std::vector<uint8_t>& chars,
                                         unsigned need, F&& fn) const {
  const size_t rows = slots.size();
#if defined(__SSE2__)
  // Saturating byte sums: a sum that reaches `need` (at most 255) is the same
  // whether or not it saturated.
  if (need <= 255) {
#if defined(__x86_64__)
    if (have_avx2()) {
      thread_local std::vector<uint32_t> found;
      found.clear();
      rows_reaching_avx2(counts, rows, h, chars, need, found);
      for (uint32_t row : found) fn(row);
      return;
    }
#endif
    const __m128i want = _mm_set1_epi8(static_cast<char>(need));
    for (size_t r = 0; r < rows; r += 16) {
      __m128i sum = _mm_setzero_si128();
      for (uint8_t c : chars) {
        __m128i column = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts[c].data() + r));
        sum =
            _mm_adds_epu8(sum, _mm_min_epu8(column, _mm_set1_epi8(static_cast<char>(h.counts[c]))));
      }
      unsigned mask =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(sum, want), sum)));
      while (mask) {
        const size_t row = r + static_cast<size_t>(__builtin_ctz(mask));
        mask &= mask - 1;
        if (row < rows) fn(static_cast<uint32_t>(row));
      }
    }
    return;
  }
#endif
  for (size_t r = 0; r < rows; ++r) {
    unsigned sum = 0;
    for (uint8_t c : chars) sum += std::min(counts[c][r], h.counts[c]);
    // A capped question against a capped name (every count 255) may sum too low.
    if (sum >= need || h.capped) fn(static_cast<uint32_t>(r));
  }
}

std::optional<LoreQuery> LoreQuery::prepare(const std::string& query) {
  if (count_code_points(trim(query)) < 2) return std::nullopt;
  LoreQuery q;
  q.lower = to_lower(query);
  q.lower_u32 = to_u32(q.lower);
  q.histogram = ByteHistogram::of(q.lower_u32);
  std::u32string word;
  auto flush = [&] {
    if (word.size() > 3) {
      std::string text = to_utf8(word);
      auto it = std::find_if(q.words.begin(), q.words.end(),
                             [&](const Word& w) { return w.text == text; });
      if (it != q.words.end())
        ++it->count;
      else
        q.words.push_back(Word{std::move(text), word, 1, ByteHistogram::of(word)});
    }
    word.clear();
  };
  for (char32_t cp : q.lower_u32) {
    if (is_space(cp))
      flush();
    else
      word.push_back(cp);
  }
  flush();
  return q;
}

int lore_score(const LoreQuery& q, const LoreEntry& entry) {
  const std::string& n = entry.name_lower;
  const SequenceMatcher& m = entry.name_matcher;
  if (contains(q.lower, n)) return 50;
  auto ratio_above = [&](const std::u32string& a, double threshold) {
    return m.length_bound(a.size()) > threshold && m.ratio(a) > threshold;
  };
  if (ratio_above(q.lower_u32, kQueryThreshold)) return 30;
  for (const LoreQuery::Word& w : q.words) {
    if (contains(n, w.text)) return 20;
    if (ratio_above(w.u32, kWordThreshold)) return 20;
  }
  int score = 0;
  for (const LoreQuery::Word& w : q.words)
    if (contains(entry.text, w.text)) score += 5 * static_cast<int>(w.count);
  return score;
}

namespace {

uint32_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Equal texts of `n` bytes each, n >= kMinToken (4): the first and the last four or
// eight bytes, overlapping, cover the short ones, which most tokens are.
bool same_bytes(const char* a, const char* b, size_t n) {
  if (n <= 8) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
  if (n <= 16) return load64(a) == load64(b) && load64(a + n - 8) == load64(b + n - 8);
  return std::memcmp(a, b, n) == 0;
}

}  // namespace

uint32_t LoreIndex::Builder::local_id(std::string_view text, uint64_t hash) {
  // Kept at most half full: doubled, and filled again from the tokens, before it
  // would be more.
  if (table_.size() < 2 * (tokens_.size() + 1)) {
    const size_t cap = std::max<size_t>(4096, table_.size() * 2);
    table_.assign(cap, Cell{0, UINT32_MAX, 0});
    for (uint32_t id = 0; id < tokens_.size(); ++id) {
      size_t at = tokens_[id].hash & (cap - 1);
      while (table_[at].id != UINT32_MAX) at = (at + 1) & (cap - 1);
      table_[at] = Cell{tokens_[id].hash, id, tokens_[id].length};
    }
  }
  const size_t mask = table_.size() - 1;
  const uint32_t length = static_cast<uint32_t>(text.size());
  size_t at = hash & mask;
  for (; table_[at].id != UINT32_MAX; at = (at + 1) & mask) {
    const Cell& c = table_[at];
    if (c.hash == hash && c.length == length &&
        same_bytes(arena_.data() + tokens_[c.id].offset, text.data(), length))
      return c.id;
  }
  uint32_t id = static_cast<uint32_t>(tokens_.size());
  tokens_.push_back(Local{static_cast<uint32_t>(arena_.size()), length, hash});
  arena_.append(text);
  table_[at] = Cell{hash, id, length};
  return id;
}

void LoreIndex::Builder::add(Slot slot, std::shared_ptr<const LoreEntry> entry) {
  finished_ = false;
  for_each_token(entry->text, [&](std::string_view t, uint64_t h) {
    uint32_t id = local_id(t, h);
    if (tokens_[id].last_text == slot) return;
    tokens_[id].last_text = slot;
    text_pairs_.emplace_back(id, slot);
  });
  for_each_token(entry->name_lower, [&](std::string_view t, uint64_t h) {
    uint32_t id = local_id(t, h);
    if (tokens_[id].last_name == slot) return;
    tokens_[id].last_name = slot;
    name_pairs_.emplace_back(id, slot);
  });
  const std::u32string& name = entry->name_matcher.b();
  ByteHistogram histogram = ByteHistogram::of(name);
  const auto cps = static_cast<uint32_t>(name.size());
  added_.push_back(Added{slot, cps, std::move(entry), histogram});
}

// A counting sort by token; the pairs came in ascending slot order, so each
// token's slots stay ascending.
LoreIndex::Builder::Grouped LoreIndex::Builder::group(std::vector<std::pair<uint32_t, Slot>>& pairs,
                                                      size_t tokens) {
  Grouped g;
  g.offsets.assign(tokens + 1, 0);
  for (const auto& [id, slot] : pairs) ++g.offsets[id + 1];
  for (size_t k = 0; k < tokens; ++k) g.offsets[k + 1] += g.offsets[k];
  g.slots.resize(pairs.size());
  std::vector<uint32_t> fill(g.offsets.begin(), g.offsets.end() - 1);
  for (const auto& [id, slot] : pairs) g.slots[fill[id]++] = slot;
  std::vector<std::pair<uint32_t, Slot>>().swap(pairs);
  return g;
}

void LoreIndex::Builder::finish() {
  if (finished_) return;
  text_ = group(text_pairs_, tokens_.size());
  name_ = group(name_pairs_, tokens_.size());
  std::vector<Cell>().swap(table_);
  finished_ = true;
}

LoreIndex::Vocable* LoreIndex::Shard::find(std::string_view text, uint64_t hash) {
  if (table_ids.empty()) return nullptr;
  size_t at = probe(table_hashes, table_ids, text, hash,
                    [&](uint32_t id) -> std::string_view { return tokens[id].text; });
  return table_ids[at] == UINT32_MAX ? nullptr : &tokens[table_ids[at]];
}

uint32_t LoreIndex::Shard::find_or_add(std::string_view text, uint64_t hash, bool* added) {
  grow(table_hashes, table_ids, tokens.size());
  size_t at = probe(table_hashes, table_ids, text, hash,
                    [&](uint32_t id) -> std::string_view { return tokens[id].text; });
  *added = table_ids[at] == UINT32_MAX;
  if (!*added) return table_ids[at];
  uint32_t id = static_cast<uint32_t>(tokens.size());
  tokens.push_back(Vocable{std::string(text), {}, {}, {}});
  table_hashes[at] = hash;
  table_ids[at] = id;
  return id;
}

namespace {

// Puts v[from..] in order where it is made of ascending runs (one per builder):
// neighbouring runs merged pairwise until one is left, linear per round.
void merge_runs(std::vector<LoreIndex::Slot>& v, size_t from, std::vector<size_t>& runs) {
  runs.clear();
  runs.push_back(from);
  for (size_t i = from + 1; i < v.size(); ++i)
    if (v[i] < v[i - 1]) runs.push_back(i);
  runs.push_back(v.size());
  while (runs.size() > 2) {
    size_t kept = 1;
    for (size_t j = 0; j + 1 < runs.size(); j += 2) {
      if (j + 2 < runs.size()) {
        std::inplace_merge(v.begin() + static_cast<std::ptrdiff_t>(runs[j]),
                           v.begin() + static_cast<std::ptrdiff_t>(runs[j + 1]),
                           v.begin() + static_cast<std::ptrdiff_t>(runs[j + 2]));
        runs[kept++] = runs[j + 2];
      } else {
        runs[kept++] = runs[j + 1];
      }
    }
    runs.resize(kept);
  }
}

}  // namespace

void LoreIndex::merge(std::vector<Builder>& builders, size_t slots) {
  const Slot first = next_slot();
  slots_.resize(slots_.size() + slots);
  positions_.resize(slots_.size(), 0);
  positions_follow_slots_ = false;  // until set_order() places the new slots
  for (Builder& b : builders) b.finish();

  // The slots' own data, the names, and each shard's vocabulary, side by side: they
  // touch different members (the first two only read the builders' entries), and a
  // shard takes the builders' tokens in the same order as one pass over all of them
  // would, so its token ids come out the same. Token references from the shards'
  // new tokens go into the trigram lists afterwards.
  std::array<std::vector<uint32_t>, kShards> added_ids;
  auto slot_data = [&] {
    for (Builder& b : builders) {
      for (const Builder::Added& a : b.added_) {
        SlotData& d = slots_[a.slot];
        d.name_cps = a.name_cps;
        if (by_length_.size() <= d.name_cps) by_length_.resize(d.name_cps + 1);
        d.row = by_length_[d.name_cps].add(a.slot, a.histogram, a.entry->name_matcher.b());
      }
    }
  };
  auto names = [&] {
    size_t added = 0;
    for (const Builder& b : builders) added += b.added_.size();
    by_name_.reserve(by_name_.size() + added);
    for (Builder& b : builders) {
      for (Builder::Added& a : b.added_) {
        const std::string& name = a.entry->name_lower;
        auto it = by_name_.find(std::string_view(name));
        if (it == by_name_.end()) it = by_name_.emplace(name, std::vector<Slot>{}).first;
        it->second.push_back(a.slot);
        ++name_lengths_[name.size()];
      }
      live_ += b.added_.size();
    }
  };
  auto vocabulary = [&](unsigned k) {
    Shard& shard = shards_[k];
    // Lists that got slots of several builders: each builder's part is ascending,
    // so the new tail is put in order afterwards. Kept as (id, name list?), since
    // the vocabulary may still grow.
    std::vector<std::pair<uint32_t, bool>> unsorted;
    auto append = [&](std::vector<Slot>& to, const Builder::Grouped& from, uint32_t lid) {
      const Slot* b = from.slots.data() + from.offsets[lid];
      const Slot* e = from.slots.data() + from.offsets[lid + 1];
      if (b == e) return false;
      bool mixed = !to.empty() && to.back() >= first && to.back() > *b;
      to.insert(to.end(), b, e);
      return mixed;
    };
    std::vector<uint32_t> grown;  // tokens without bits that got text slots
    for (const Builder& b : builders) {
      for (uint32_t lid = 0; lid < b.tokens_.size(); ++lid) {
        const Builder::Local& t = b.tokens_[lid];
        if (shard_of(t.hash) != k) continue;
        bool added = false;
        uint32_t id = shard.find_or_add(b.text_of(lid), t.hash, &added);
        if (added) added_ids[k].push_back(id);
        Vocable& v = shard.tokens[id];
        const size_t had = v.text_slots.size();
        if (append(v.text_slots, b.text_, lid)) unsorted.emplace_back(id, false);
        if (append(v.name_slots, b.name_, lid)) unsorted.emplace_back(id, true);
        if (v.text_bits.empty()) {
          if (v.text_slots.size() > had) grown.push_back(id);
        } else {
          for (size_t i = had; i < v.text_slots.size(); ++i) set_bit(v.text_bits, v.text_slots[i]);
        }
      }
    }
    std::sort(grown.begin(), grown.end());
    grown.erase(std::unique(grown.begin(), grown.end()), grown.end());
    for (uint32_t id : grown) {
      Vocable& v = shard.tokens[id];
      if (v.text_slots.size() * kDenseShare < slots_.size()) continue;
      v.text_bits.assign((slots_.size() + 63) / 64, 0);
      for (Slot slot : v.text_slots) set_bit(v.text_bits, slot);
    }
    std::sort(unsorted.begin(), unsorted.end());
    unsorted.erase(std::unique(unsorted.begin(), unsorted.end()), unsorted.end());
    std::vector<size_t> runs;
    for (auto [id, name] : unsorted) {
      std::vector<Slot>& list = name ? shard.tokens[id].name_slots : shard.tokens[id].text_slots;
      merge_runs(
          list,
          static_cast<size_t>(std::lower_bound(list.begin(), list.end(), first) - list.begin()),
          runs);
    }
  };
  const unsigned threads = static_cast<unsigned>(std::max<size_t>(1, builders.size()));
  parallel_for(kShards + 2, threads, 1, [&](size_t task) {
    if (task == 0)
      names();
    else if (task == 1)
      slot_data();
    else
      vocabulary(static_cast<unsigned>(task - 2));
  });
  // The entries move into their slots once both tasks that read them are done.
  for (Builder& b : builders)
    for (Builder::Added& a : b.added_) slots_[a.slot].entry = std::move(a.entry);
  for (unsigned k = 0; k < kShards; ++k) {
    for (uint32_t id : added_ids[k]) {
      const std::string& text = shards_[k].tokens[id].text;
      const uint32_t ref = (id << kShardBits) | k;
      for (size_t i = 0; i + 3 <= text.size(); ++i) {
        // A trigram seen twice in the token is already last in its list.
        std::vector<uint32_t>& list = trigrams_[trigram(text.data() + i)];
        if (list.empty() || list.back() != ref) list.push_back(ref);
      }
    }
  }
  builders.clear();
}

void LoreIndex::remove(Slot slot) {
  SlotData& d = slots_[slot];
  if (!d.entry) return;
  // The entry's tokens are found again from its text rather than kept per slot.
  for_each_token(d.entry->text, [&](std::string_view t, uint64_t h) {
    if (Vocable* v = shards_[shard_of(h)].find(t, h)) {
      erase_sorted(v->text_slots, slot);
      if (!v->text_bits.empty()) v->text_bits[slot >> 6] &= ~(uint64_t{1} << (slot & 63));
    }
  });
  for_each_token(d.entry->name_lower, [&](std::string_view t, uint64_t h) {
    if (Vocable* v = shards_[shard_of(h)].find(t, h)) erase_sorted(v->name_slots, slot);
  });
  const std::string& name = d.entry->name_lower;
  if (auto it = by_name_.find(std::string_view(name)); it != by_name_.end()) {
    erase_sorted(it->second, slot);
    if (it->second.empty()) by_name_.erase(it);
  }
  if (auto it = name_lengths_.find(name.size()); it != name_lengths_.end() && --it->second == 0)
    name_lengths_.erase(it);
  if (Slot moved = by_length_[d.name_cps].remove(d.row); moved != UINT32_MAX)
    slots_[moved].row = d.row;
  d.entry.reset();
  --live_;
}

void LoreIndex::set_order(std::vector<Slot> order) {
  order_ = std::move(order);
  for (size_t i = 0; i < order_.size(); ++i) positions_[order_[i]] = static_cast<uint32_t>(i);
  positions_follow_slots_ = std::is_sorted(order_.begin(), order_.end());
}

std::vector<LoreIndex::Slot> LoreIndex::compact_if_sparse() {
  const size_t freed = slots_.size() - live_;
  if (freed < 1024 || freed < live_) return {};
  std::vector<Slot> remap(slots_.size(), UINT32_MAX);
  std::vector<SlotData> slots;
  std::vector<uint32_t> positions;
  slots.reserve(live_);
  positions.reserve(live_);
  for (size_t s = 0; s < slots_.size(); ++s) {
    if (!slots_[s].entry) continue;
    remap[s] = static_cast<Slot>(slots.size());
    slots.push_back(std::move(slots_[s]));
    positions.push_back(positions_[s]);
  }
  // Renumbering in slot order keeps every list ascending.
  auto renumber = [&](std::vector<Slot>& v) {
    for (Slot& s : v) s = remap[s];
  };
  for (Shard& sh : shards_)
    for (Vocable& t : sh.tokens) {
      renumber(t.text_slots);
      renumber(t.name_slots);
      if (t.text_bits.empty()) continue;
      t.text_bits.assign((live_ + 63) / 64, 0);
      for (Slot slot : t.text_slots) set_bit(t.text_bits, slot);
    }
  for (auto& [name, v] : by_name_) renumber(v);
  for (auto& bucket : by_length_) renumber(bucket.slots);
  renumber(order_);
  slots_ = std::move(slots);
  positions_ = std::move(positions);
  return remap;
}

void LoreIndex::tokens_containing(std::string_view word, std::vector<uint32_t>& out) const {
  out.clear();
  if (word.size() < 3) return;
  const std::vector<uint32_t>* fewest = nullptr;
  for (size_t i = 0; i + 3 <= word.size(); ++i) {
    auto it = trigrams_.find(trigram(word.data() + i));
    if (it == trigrams_.end()) return;  // no token holds this piece of the word
    if (!fewest || it->second.size() < fewest->size()) fewest = &it->second;
  }
  for (uint32_t ref : *fewest)
    if (contains(vocable(ref).text, word)) out.push_back(ref);
}

std::vector<LoreIndex::Hit> LoreIndex::search(const LoreQuery& q, size_t limit) const {
  static thread_local Scratch scratch;
  Scratch& s = scratch;
  s.begin(slots_.size());
  ScratchGuard guard{s};

  // Rule 1: every piece of the question as long as some name, starting and ending
  // on character boundaries.
  const std::string_view ql = q.lower;
  for (const auto& [length, count] : name_lengths_) {
    if (length > ql.size()) break;
    for (size_t i = 0; i + length <= ql.size(); ++i) {
      if (continuation(ql[i]) || (i + length < ql.size() && continuation(ql[i + length]))) continue;
      auto it = by_name_.find(ql.substr(i, length));
      if (it == by_name_.end()) continue;
      for (Slot slot : it->second) s.set_rule(slot, 1);
    }
  }

  // Rules 2 and 3 by ratio: names whose length and characters leave room for it.
  std::vector<uint8_t>& chars = s.chars;
  auto by_ratio = [&](const std::u32string& a, const ByteHistogram& h, double threshold,
                      uint8_t rule) {
    const size_t la = a.size();
    std::optional<CommonSubsequence> lcs;  // made for the first candidate
    chars.clear();
    for (uint8_t c = 0; c < 64; ++c)
      if (h.counts[c]) chars.push_back(c);
    for (size_t lb = 1; lb < by_length_.size(); ++lb) {
      const LengthBucket& bucket = by_length_[lb];
      if (bucket.slots.empty() || ratio_bound(std::min(la, lb), la, lb) <= threshold) continue;
      // The fewest common characters that leave the bound above the threshold.
      unsigned need = static_cast<unsigned>(threshold * static_cast<double>(la + lb) / 2.0);
      need = need > 0 ? need - 1 : 0;
      while (ratio_bound(need, la, lb) <= threshold) ++need;
      bucket.candidates(h, chars, need, [&](uint32_t row) {
        const Slot slot = bucket.slots[row];
        if (s.decided(slot)) return;
        if (!lcs) lcs.emplace(a);
        if (ratio_bound(lcs->length(bucket.name(row)), la, lb) <= threshold) return;
        if (slots_[slot].entry->name_matcher.ratio(a) <= threshold) return;
        s.set_rule(slot, rule);
      });
    }
  };
  by_ratio(q.lower_u32, q.histogram, kQueryThreshold, 2);

  // Rule 3 for every word first: rule 4 counts only entries no rule reaches.
  if (s.word_tokens.size() < q.words.size()) s.word_tokens.resize(q.words.size());
  for (size_t wi = 0; wi < q.words.size(); ++wi) {
    const LoreQuery::Word& w = q.words[wi];
    std::vector<uint32_t>& tokens = s.word_tokens[wi];
    tokens_containing(w.text, tokens);
    for (uint32_t ref : tokens)
      for (Slot slot : vocable(ref).name_slots)
        if (!s.decided(slot)) s.set_rule(slot, 3);
    by_ratio(w.u32, w.histogram, kWordThreshold, 3);
  }

  struct Ranked {
    int score;
    uint32_t position;
    Slot slot;
  };
  auto better = [](const Ranked& a, const Ranked& b) {
    return a.score != b.score ? a.score > b.score : a.position < b.position;
  };
  static constexpr int kRuleScore[] = {0, 50, 30, 20};
  std::vector<Ranked> hits;
  for (Slot slot : s.ruled) hits.push_back({kRuleScore[s.rule[slot]], positions_[slot], slot});
  keyword_hits(
      q, limit, slots_.size(), s, positions_, positions_follow_slots_,
      [&](size_t wi, std::vector<uint64_t>& bits) {
        for (uint32_t ref : s.word_tokens[wi]) {
          const Vocable& v = vocable(ref);
          if (!v.text_bits.empty()) {
            for (size_t b = 0; b < v.text_bits.size(); ++b) bits[b] |= v.text_bits[b];
          } else {
            for (Slot slot : v.text_slots) bits[slot >> 6] |= uint64_t{1} << (slot & 63);
          }
        }
      },
      [&](Slot slot, int score) {
        hits.push_back({score, positions_[slot], slot});
      });
  const size_t n = std::min(limit, hits.size());
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n), hits.end(),
                    better);
  hits.resize(n);
  std::vector<LoreIndex::Hit> out;
  out.reserve(hits.size());
  for (const Ranked& h : hits) out.emplace_back(h.score, slots_[h.slot].entry);
  return out;
}

}  // namespace karvelt
