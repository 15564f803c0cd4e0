// The similarity ratio of Ratcliff/Obershelp gestalt pattern matching, computed over
// code points exactly as CPython's difflib.SequenceMatcher(None, a, b).ratio() does,
// so that lore searches score the same hits as the reference.
//
// Invariants the lore search relies on:
//   - the longest common block is the one starting earliest in a, then earliest in b;
//     blocks left and right of it are found the same way, recursively;
//   - ratio = 2·M / (|a| + |b|) with M the total length of all blocks, 1.0 for two
//     empty texts; computed in double precision as the reference does;
//   - when b has 200 or more code points, code points that occur more than
//     |b| / 100 + 1 times in b are not used as starting points of blocks (the
//     reference's "autojunk" heuristic), though blocks may still extend over them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace karvelt {

// b prepared once and compared against many a. Shared by any number of threads: it
// holds only b until the first comparison, which builds the table of b's positions
// (the index keeps one matcher per entry and compares few of them), published once
// through an atomic pointer; a thread that loses the race drops its own copy.
class SequenceMatcher {
 public:
  explicit SequenceMatcher(std::u32string b);
  SequenceMatcher(SequenceMatcher&& other) noexcept;
  SequenceMatcher& operator=(SequenceMatcher&& other) noexcept;
  SequenceMatcher(const SequenceMatcher&) = delete;
  SequenceMatcher& operator=(const SequenceMatcher&) = delete;
  ~SequenceMatcher();

  const std::u32string& b() const { return b_; }

  // M: the total length of the matching blocks of a and b.
  size_t matching_characters(std::u32string_view a) const;
  double ratio(std::u32string_view a) const;

  // An upper bound of ratio(a), never below the real ratio: from the lengths alone.
  double length_bound(size_t a_length) const;

 private:
  struct Block {
    size_t i, j, size;
  };
  // Code points of b that may start a block, sorted, each with its positions in
  // flat_positions[offsets[k] .. offsets[k + 1]). 32 bits: names are short.
  struct Table {
    std::u32string keys;
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> flat_positions;
    // Positions of `c` in b (ascending) unless c is popular; empty otherwise.
    std::pair<const uint32_t*, const uint32_t*> positions(char32_t c) const;
  };
  const Table& table() const;
  Block longest_match(const Table& t, std::u32string_view a, size_t alo, size_t ahi, size_t blo,
                      size_t bhi, std::vector<size_t>& prev, std::vector<size_t>& cur,
                      std::vector<size_t>& touched_prev, std::vector<size_t>& touched_cur) const;

  std::u32string b_;
  mutable std::atomic<const Table*> table_{nullptr};  // built on first use
};

// The length of the longest common subsequence of a fixed text a and any b, by the
// bit-parallel algorithm (64 positions of a per machine word, |b| steps). The
// matching blocks of a and b are a common subsequence, so 2·LCS / (|a| + |b|) is
// never below ratio(): a cheap test that leaves the exact ratio to the few texts
// that can still reach a threshold.
class CommonSubsequence {
 public:
  explicit CommonSubsequence(std::u32string_view a);
  size_t length(std::u32string_view b) const;

 private:
  // The positions of a where each of its code points stands, as bit masks
  // (words_ words per code point); code points below 256 find theirs directly.
  size_t size_ = 0, words_ = 0;
  std::array<uint16_t, 256> small_{};                 // 0: not in a; k: masks of code point k - 1
  std::vector<std::pair<char32_t, uint16_t>> large_;  // the others, sorted
  std::vector<uint64_t> masks_;
  const uint64_t* masks_of(char32_t c) const;
  mutable std::vector<uint64_t> v_;  // the state of length(); one thread per instance
};

// The ratio of two UTF-8 texts, b being the second text (the name in lore searches).
double similarity_ratio(std::string_view a, std::string_view b);
double similarity_ratio(std::u32string_view a, std::u32string_view b);

}  // namespace karvelt
