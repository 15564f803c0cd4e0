/*
 * Scores how alike two texts are, with one text prepared ahead and compared against others.
 * SequenceMatcher indexes the positions of b on its first non-empty comparison;
 * matching_characters then takes the longest block out of a range, queues what lies on both sides
 * of it, and ratio scales the total. The run-length buffers belong to the thread and pass from
 * call to call, so each search must hand them back zeroed. length_bound and CommonSubsequence give
 * cheaper figures that need no such table.
 */
#include "lore/sequence_matcher.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "common/text.h"

namespace karvelt {

SequenceMatcher::SequenceMatcher(std::u32string b) : b_(std::move(b)) {}

SequenceMatcher::SequenceMatcher(SequenceMatcher&& other) noexcept
    : b_(std::move(other.b_)), table_(other.table_.exchange(nullptr)) {}

// The old table describes the old b, so it is freed as the other's takes its place. b_ is not
// atomic: no thread may be comparing with either object during a move.
SequenceMatcher& SequenceMatcher::operator=(SequenceMatcher&& other) noexcept {
  if (this != &other) {
    b_ = std::move(other.b_);
    delete table_.exchange(other.table_.exchange(nullptr));
  }
  return *this;
}

SequenceMatcher::~SequenceMatcher() { delete table_.load(); }

// Threads may build at the same time without a lock; the exchange at the end lets one result in.
// The reference stays good until the matcher is moved from, assigned to or destroyed.
const SequenceMatcher::Table& SequenceMatcher::table() const {
  if (const Table* t = table_.load(std::memory_order_acquire)) return *t;
  auto made = std::make_unique<Table>();
  std::vector<std::pair<char32_t, uint32_t>> pairs;
  pairs.reserve(b_.size());
  for (size_t j = 0; j < b_.size(); ++j) pairs.emplace_back(b_[j], static_cast<uint32_t>(j));
  // Sorting pairs groups equal code points and leaves the positions within each group ascending,
  // which longest_match needs to stop early.
  std::sort(pairs.begin(), pairs.end());
  const size_t n = b_.size();
  // With 200 code points ntest is 3, so one occurring four times gets no key and one occurring
  // three times keeps its own; with 199 nothing is dropped.
  const bool autojunk = n >= 200;
  const size_t ntest = n / 100 + 1;
  // The leading zero gives offsets one entry more than keys, so offsets[k + 1] exists for the last
  // key too.
  made->offsets.push_back(0);
  for (size_t k = 0; k < pairs.size();) {
    size_t end = k;
    while (end < pairs.size() && pairs[end].first == pairs[k].first) ++end;
    if (!(autojunk && end - k > ntest)) {
      made->keys.push_back(pairs[k].first);
      for (size_t m = k; m < end; ++m) made->flat_positions.push_back(pairs[m].second);
      made->offsets.push_back(static_cast<uint32_t>(made->flat_positions.size()));
    }
    k = end;
  }
  const Table* expected = nullptr;
  // Release ordering makes the filled table visible to a thread that loads the pointer with
  // acquire. On success the matcher owns it and the destructor frees it.
  if (table_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire))
    return *made.release();
  return *expected;  // another thread's table came first; ours is dropped
}

std::pair<const uint32_t*, const uint32_t*> SequenceMatcher::Table::positions(char32_t c) const {
  auto it = std::lower_bound(keys.begin(), keys.end(), c);
  if (it == keys.end() || *it != c) return {nullptr, nullptr};
  size_t k = static_cast<size_t>(it - keys.begin());
  const uint32_t* base = flat_positions.data();
  return {base + offsets[k], base + offsets[k + 1]};
}

// Lengths of the runs ending at each position of b are kept one-based (index j + 1
// holds the run ending at b[j]) for the previous and the current code point of a;
// `touched_*` remember which cells to clear, so the work stays proportional to the
// matches rather than to |b|.
SequenceMatcher::Block SequenceMatcher::longest_match(const Table& t, std::u32string_view a,
                                                      size_t alo, size_t ahi, size_t blo,
                                                      size_t bhi, std::vector<size_t>& prev,
                                                      std::vector<size_t>& cur,
                                                      std::vector<size_t>& touched_prev,
                                                      std::vector<size_t>& touched_cur) const {
  size_t besti = alo, bestj = blo, bestsize = 0;
  touched_prev.clear();
  for (size_t i = alo; i < ahi; ++i) {
    touched_cur.clear();
    auto [p, e] = t.positions(a[i]);
    for (; p != e; ++p) {
      size_t j = *p;
      if (j < blo) continue;
      // Positions ascend, so nothing further on can fall inside the range.
      if (j >= bhi) break;
      // prev[j] is the run ending at b[j - 1] for the preceding code point of a, or zero. Cells
      // for positions before blo are never set, so no run reaches in from outside the range.
      size_t k = prev[j] + 1;
      cur[j + 1] = k;
      touched_cur.push_back(j + 1);
      // The strict comparison keeps the first of equally long blocks, hence the earliest in a,
      // then in b. A run of 3 ending at i = 5 starts at 5 + 1 - 3 = 3.
      if (k > bestsize) {
        besti = i + 1 - k;
        bestj = j + 1 - k;
        bestsize = k;
      }
    }
    // Wiped before the swap, so the next round writes into an all-zero row.
    for (size_t idx : touched_prev) prev[idx] = 0;
    std::swap(prev, cur);
    std::swap(touched_prev, touched_cur);
  }
  // The last row written sits in prev after the swap; without this the next search would continue
  // stale runs.
  for (size_t idx : touched_prev) prev[idx] = 0;
  // Without a junk test every element counts as "not junk", so the block grows over
  // equal neighbours, popular ones included, as the reference does.
  while (besti > alo && bestj > blo && a[besti - 1] == b_[bestj - 1]) {
    --besti;
    --bestj;
    ++bestsize;
  }
  // This can also grow a block of size zero: when no indexed code point matched, equal popular
  // ones at the very start of both ranges still count.
  while (besti + bestsize < ahi && bestj + bestsize < bhi &&
         a[besti + bestsize] == b_[bestj + bestsize])
    ++bestsize;
  return {besti, bestj, bestsize};
}

namespace {

struct Range {
  size_t alo, ahi, blo, bhi;
};

// Scratch space reused by every comparison on one thread; the run-length cells are
// all zero between comparisons (longest_match clears what it sets).
struct Scratch {
  std::vector<size_t> prev, cur, touched_prev, touched_cur;
  std::vector<Range> queue;
};

}  // namespace

size_t SequenceMatcher::matching_characters(std::u32string_view a) const {
  const size_t la = a.size(), lb = b_.size();
  if (la == 0 || lb == 0) return 0;
  thread_local Scratch s;
  // The buffers only grow. A shorter b uses the front part, and the rest stays zero.
  if (s.prev.size() < lb + 1) {
    s.prev.assign(lb + 1, 0);
    s.cur.assign(lb + 1, 0);
  }
  const Table& t = table();
  s.queue.clear();
  s.queue.push_back({0, la, 0, lb});
  size_t total = 0;
  // The ranges are disjoint, so the order they are taken in does not change the total. For a =
  // "abxcd" and b = "abcd", "ab" is found first, then "cd" in what lies right of it: total 4,
  // ratio 8 / 9.
  while (!s.queue.empty()) {
    Range r = s.queue.back();
    s.queue.pop_back();
    Block m = longest_match(t, a, r.alo, r.ahi, r.blo, r.bhi, s.prev, s.cur, s.touched_prev,
                            s.touched_cur);
    if (m.size == 0) continue;
    total += m.size;
    // A side is queued only if it is non-empty in both texts, since otherwise nothing can match
    // there.
    if (r.alo < m.i && r.blo < m.j) s.queue.push_back({r.alo, m.i, r.blo, m.j});
    if (m.i + m.size < r.ahi && m.j + m.size < r.bhi)
      s.queue.push_back({m.i + m.size, r.ahi, m.j + m.size, r.bhi});
  }
  return total;
}

double SequenceMatcher::ratio(std::u32string_view a) const {
  size_t length = a.size() + b_.size();
  if (length == 0) return 1.0;
  return 2.0 * static_cast<double>(matching_characters(a)) / static_cast<double>(length);
}

// The blocks cannot cover more than the shorter text: lengths 3 and 9 give at most 2 * 3 / 12 =
// 0.5.
double SequenceMatcher::length_bound(size_t a_length) const {
  size_t length = a_length + b_.size();
  if (length == 0) return 1.0;
  return 2.0 * static_cast<double>(std::min(a_length, b_.size())) / static_cast<double>(length);
}

double similarity_ratio(std::u32string_view a, std::u32string_view b) {
  return SequenceMatcher(std::u32string(b)).ratio(a);
}

double similarity_ratio(std::string_view a, std::string_view b) {
  return similarity_ratio(to_u32(a), to_u32(b));
}

// Rounds up to whole words: 64 code points take one word, 65 take two, an empty text none.
CommonSubsequence::CommonSubsequence(std::u32string_view a)
    : size_(a.size()), words_((a.size() + 63) / 64) {
  std::vector<char32_t> distinct(a.begin(), a.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  masks_.assign(distinct.size() * words_, 0);
  for (size_t k = 0; k < distinct.size(); ++k) {
    // Ids start at 1 because 0 marks a code point that a lacks. Walking distinct in order also
    // leaves large_ sorted for the binary search in masks_of.
    const auto id = static_cast<uint16_t>(k + 1);
    if (distinct[k] < 256)
      small_[distinct[k]] = id;
    else
      large_.emplace_back(distinct[k], id);
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const size_t k = static_cast<size_t>(std::lower_bound(distinct.begin(), distinct.end(), a[i]) -
                                         distinct.begin());
    // Position 70 is bit 6 of the second word in its code point's row.
    masks_[k * words_ + i / 64] |= uint64_t{1} << (i % 64);
  }
  v_.resize(words_);
}

const uint64_t* CommonSubsequence::masks_of(char32_t c) const {
  uint16_t id = 0;
  if (c < 256) {
    id = small_[c];
  } else {
    // Real ids are at least 1, so the pair with id 0 sorts just before the entry for c.
    auto it = std::lower_bound(large_.begin(), large_.end(), std::pair<char32_t, uint16_t>{c, 0});
    if (it != large_.end() && it->first == c) id = it->second;
  }
  return id ? masks_.data() + (id - 1) * words_ : nullptr;
}

size_t CommonSubsequence::length(std::u32string_view b) const {
  // V has a zero at every position of a that ends one more character of the
  // longest common subsequence so far; each character of b updates it by
  // V' = (V + (V & M)) | (V & ~M) over the whole width, carries included.
  std::fill(v_.begin(), v_.end(), ~uint64_t{0});
  for (char32_t c : b) {
    const uint64_t* m = masks_of(c);
    // An empty mask would leave V unchanged, so the character can be skipped.
    if (!m) continue;
    uint64_t carry = 0;
    for (size_t k = 0; k < words_; ++k) {
      const uint64_t v = v_[k], u = v & m[k];
      uint64_t sum;
      // The sum has three terms, so either addition may overflow, but not both; the carry into the
      // next word is at most one. With a = b = "ab" the low bits of V go from 11 to 10 to 00: two
      // zeros, length 2.
      const bool out = __builtin_add_overflow(v, u, &sum);
      const bool out2 = __builtin_add_overflow(sum, carry, &sum);
      carry = out || out2;
      v_[k] = sum | (v & ~m[k]);
    }
  }
  size_t zeros = 0;
  for (size_t k = 0; k < words_; ++k) {
    // Counts only bits that stand for positions of a: for 70 code points the last word keeps its
    // low 6. A size divisible by 64 needs the full mask, as the shift formula would give zero.
    uint64_t valid =
        (k + 1 < words_ || size_ % 64 == 0) ? ~uint64_t{0} : (uint64_t{1} << (size_ % 64)) - 1;
    zeros += static_cast<size_t>(__builtin_popcountll(~v_[k] & valid));
  }
  return zeros;
}

}  // namespace karvelt
