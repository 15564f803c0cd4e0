// The lore index's entries and the structures that find a question's candidates
// without scanning every entry.
//
// The score of an entry is defined by four rules, the first that applies counting
// (lore_score() applies them to one entry directly and is the reference):
//   1. the name occurs in the question: 50;
//   2. the similarity ratio of the question and the name is above 0.7: 30;
//   3. a word of the question occurs in the name, or its ratio with the name is
//      above 0.75: 20;
//   4. otherwise 5 for every word (repeats counted) that occurs in the text.
// LoreIndex finds the same scores from the other side:
//   1. names by their text, looked up for every piece of the question of a length
//      some name has;
//   2./3. names grouped by length, then three bounds that never fall below the
//      ratio, each cheaper than the next: the lengths, a histogram of the name's
//      characters (stored bucket by bucket for each length, so that a word reads
//      the counts of its own characters only, sixteen names at a time), and the
//      longest common subsequence (bit-parallel); only names that pass all three
//      reach the exact ratio;
//   3./4. a word has no white space, so it occurs in a text (or a name) exactly
//      when it occurs in one of its white-space separated tokens: the tokens that
//      contain the word are found in the vocabulary through its byte trigrams, and
//      each token lists the entries whose text (or name) holds it; a common token
//      keeps them as bits as well. Rule 4 then counts a word's points for 64
//      entries at a time in bit-sliced counters and picks the best by a radix
//      selection over them, without visiting every entry that has a keyword.
// Tokens shorter than four bytes are not kept: a word has more than three
// characters, so it never fits in one.
//
// Thread rule: LoreIndex is not synchronised; the owner serialises changes and
// keeps searches out while it changes (LoreManager: a shared mutex).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lore/sequence_matcher.h"

namespace karvelt {

struct LoreEntry {
  std::string name;     // the record's name (or title) in text form
  std::string type;     // type label: "Npc", "Creatures", "General", ...
  std::string text;     // searchable text, lower case
  std::string summary;  // the hit's summary line, cut for the context block
  std::string path;     // the file's path as walked below the library folder

  // The name in lower case, and the matcher over its code points (the name is
  // always the second text of a ratio).
  std::string name_lower;
  SequenceMatcher name_matcher{std::u32string()};

  // The file as it was when read: size, modification time (ns) and inode.
  struct Stamp {
    uintmax_t size = 0;
    int64_t mtime_ns = 0;
    uint64_t inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp;
};

// Code points counted in 64 buckets (code point mod 64), each count capped at 255.
// The sum over buckets of the smaller count of two histograms is never below the
// number of characters the two texts can match, as long as not both have a capped
// count (`capped`), so it bounds the ratio from above.
struct ByteHistogram {
  std::array<uint8_t, 64> counts{};
  bool capped = false;
  static ByteHistogram of(std::u32string_view text);
};

// A search query prepared once: the whole query in lower case and its distinct
// words of more than three code points, with how often each occurs.
struct LoreQuery {
  std::string lower;
  std::u32string lower_u32;
  ByteHistogram histogram;
  struct Word {
    std::string text;
    std::u32string u32;
    size_t count;
    ByteHistogram histogram;
  };
  std::vector<Word> words;  // first occurrence order

  // nullopt for a query of fewer than two characters after trimming.
  static std::optional<LoreQuery> prepare(const std::string& query);
};

// The score of one entry, by the rules themselves.
int lore_score(const LoreQuery& q, const LoreEntry& entry);

class LoreIndex {
 public:
  using Slot = uint32_t;

  // The vocabulary is split into shards by the tokens' hashes.
  static constexpr unsigned kShards = 16;

  // Collects the tokens of entries on one thread, off the index: a batch of new
  // entries is tokenised where it is parsed (the text still in the cache) and put
  // into the index by merge() afterwards. Slots come from next_slot(), each added
  // in ascending order within one builder.
  class Builder {
   public:
    void add(Slot slot, std::shared_ptr<const LoreEntry> entry);
    // Groups the collected slots by token; merge() calls it when it was not.
    void finish();
    bool empty() const { return added_.empty(); }

   private:
    friend class LoreIndex;
    struct Local {
      uint32_t offset, length;  // of the text in arena_
      uint64_t hash;
      Slot last_text = UINT32_MAX, last_name = UINT32_MAX;  // a token once per entry
    };
    struct Added {
      Slot slot;
      uint32_t name_cps;  // the name's length in code points
      std::shared_ptr<const LoreEntry> entry;
      ByteHistogram histogram;
    };
    // Postings grouped by token after finish(): token k's slots (ascending) are
    // slots[offsets[k] .. offsets[k + 1]).
    struct Grouped {
      std::vector<uint32_t> offsets;
      std::vector<Slot> slots;
    };
    uint32_t local_id(std::string_view text, uint64_t hash);
    std::string_view text_of(uint32_t id) const {
      return std::string_view(arena_).substr(tokens_[id].offset, tokens_[id].length);
    }
    static Grouped group(std::vector<std::pair<uint32_t, Slot>>& pairs, size_t tokens);

    std::string arena_;
    std::vector<Local> tokens_;
    // Open addressing over the tokens' hashes, linear probing; id UINT32_MAX: empty.
    // A cell holds what the probe compares first, so a miss reads one cache line.
    struct Cell {
      uint64_t hash;
      uint32_t id, length;
    };
    std::vector<Cell> table_;
    std::vector<std::pair<uint32_t, Slot>> text_pairs_, name_pairs_;  // (token, slot)
    Grouped text_, name_;
    bool finished_ = false;
    std::vector<Added> added_;
  };

  LoreIndex() = default;
  LoreIndex(const LoreIndex&) = delete;
  LoreIndex& operator=(const LoreIndex&) = delete;

  // The first slot of the next batch. Slots of a batch left unused (a file that
  // gave no entry) stay free.
  Slot next_slot() const { return static_cast<Slot>(slots_.size()); }
  // Puts the builders' entries into the index; `slots` is how many slots the batch
  // reserved from next_slot() on.
  void merge(std::vector<Builder>& builders, size_t slots);
  void remove(Slot slot);
  // The index order: every live slot once. Equal scores rank in this order.
  void set_order(std::vector<Slot> order);

  const std::vector<Slot>& order() const { return order_; }
  const std::shared_ptr<const LoreEntry>& entry(Slot s) const { return slots_[s].entry; }
  size_t size() const { return live_; }

  // At most `limit` entries with their scores, best score first, equal scores in
  // index order.
  using Hit = std::pair<int, std::shared_ptr<const LoreEntry>>;
  std::vector<Hit> search(const LoreQuery& q, size_t limit) const;

  // Slots are never reused while the index lives, so that every list of slots
  // stays sorted by appending; this renumbers them once many have been freed.
  // Answers the new slot of each old one (UINT32_MAX for a freed one), or an
  // empty list when nothing was renumbered.
  std::vector<Slot> compact_if_sparse();

 private:
  struct SlotData {
    std::shared_ptr<const LoreEntry> entry;  // null when free
    uint32_t name_cps = 0;                   // the name's length in code points
    uint32_t row = 0;                        // in the length bucket of name_cps
  };
  // The names of one length in code points. Row r is the name of slots[r]; its
  // count of histogram bucket c is counts[c][r]. A capped histogram is stored as 255
  // in every bucket, which keeps the bound from above for every question but a
  // capped one (candidates() then takes the row). Rows are in no order (a removal
  // moves the last row into the gap); columns are padded with zero rows to a
  // multiple of 32, so that a pass reads 16 or 32 rows at a time.
  struct LengthBucket {
    std::vector<Slot> slots;
    std::array<std::vector<uint8_t>, 64> counts;
    // The names' code points, row after row (each `length` long), so that the
    // common-subsequence test reads them without going through the entries.
    size_t length = 0;
    std::u32string names;
    std::u32string_view name(uint32_t row) const {
      return std::u32string_view(names).substr(row * length, length);
    }
    // Answers the row.
    uint32_t add(Slot slot, const ByteHistogram& h, std::u32string_view name);
    // Answers the slot moved into `row`, or UINT32_MAX when it was the last row.
    Slot remove(uint32_t row);
    // Calls fn(row) for every row whose bound can reach `need` common characters
    // with the question's histogram `h` (each of its buckets in `chars`).
    template <class F>
    void candidates(const ByteHistogram& h, const std::vector<uint8_t>& chars, unsigned need,
                    F&& fn) const;
  };
  struct Vocable {
    std::string text;
    std::vector<Slot> text_slots, name_slots;  // ascending
    // text_slots again as bits over the slots, once the token is common (see
    // merge()); empty otherwise. A removal clears its bit; compaction rebuilds them.
    std::vector<uint64_t> text_bits;
  };
  // Token references: the id within its shard, shifted, and the shard.
  static constexpr unsigned kShardBits = 4;
  static_assert((1u << kShardBits) == kShards);
  struct Shard {
    std::vector<Vocable> tokens;  // by id
    // Open addressing over the tokens' hashes: ids, UINT32_MAX for an empty cell.
    std::vector<uint64_t> table_hashes;
    std::vector<uint32_t> table_ids;
    uint32_t find_or_add(std::string_view text, uint64_t hash, bool* added);
    Vocable* find(std::string_view text, uint64_t hash);
  };
  static unsigned shard_of(uint64_t hash) {
    return static_cast<unsigned>(hash >> (64 - kShardBits));
  }
  const Vocable& vocable(uint32_t ref) const {
    return shards_[ref & (kShards - 1)].tokens[ref >> kShardBits];
  }
  void tokens_containing(std::string_view word, std::vector<uint32_t>& out) const;

  std::vector<SlotData> slots_;
  std::vector<uint32_t> positions_;  // by slot: its place in the index order
  // Whether the index order is the slot order, so that ties are cut by slot.
  bool positions_follow_slots_ = false;
  std::vector<Slot> order_;
  size_t live_ = 0;

  std::array<Shard, kShards> shards_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> trigrams_;  // -> token references

  struct TransparentHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<Slot>, TransparentHash, std::equal_to<>> by_name_;
  std::map<size_t, size_t> name_lengths_;  // name byte length -> how many names have it
  std::vector<LengthBucket> by_length_;    // by the name's length in code points
};

}  // namespace karvelt
