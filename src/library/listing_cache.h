// The cache of the all-files listing, kept as the JSON text the bridge sends.
//
// The listing is serialised once per state of the library and the same bytes are
// answered until something changes: a listing call costs a pointer copy, not a
// serialisation of every card (tens of megabytes once data-URL images are in).
// Changes come two ways: drop() (a save: everything is listed again at the next
// call) and changed() (paths a change announcement named: at the next call only
// those cards are made again and the text is put together from the old one).
//
// Thread rule: any thread may call anything. text() of a fresh cache takes no
// lock; making a new text is serialised, and a change that arrives meanwhile is
// kept for the next call, so a listing never hides a later change.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace karvelt {

class ListingCache {
 public:
  // `folders`: the listed folders below `root`, in the order of the listing's
  // members.
  ListingCache(std::filesystem::path root, std::vector<std::string> folders);

  // The listing as compact JSON text, made when the cache does not hold it.
  std::shared_ptr<const std::string> text();
  // The held text, or null when the next text() must make one.
  std::shared_ptr<const std::string> held() const {
    return current_.load(std::memory_order_acquire);
  }

  void drop();
  void changed(const std::vector<std::filesystem::path>& paths);

 private:
  struct Card {
    std::string key;          // name_key of the card's name
    std::string file;         // the .md file's name in its folder
    uint32_t order;           // the file's place in the folder's listing
    uint32_t offset, length;  // the card's bytes in the text
  };
  struct Folder {
    std::vector<Card> cards;  // sorted by key, then order
  };
  struct State {
    std::vector<Folder> folders;
    std::shared_ptr<const std::string> text;
  };

  // `into`, when not null, is an emptied text whose memory the new text reuses.
  State build_all(unsigned threads, std::shared_ptr<std::string> into) const;
  State build_changes(const State& old, const std::set<std::pair<size_t, std::string>>& files,
                      const std::set<size_t>& whole, unsigned threads,
                      std::shared_ptr<std::string> into = nullptr) const;
  std::string folder_path(size_t k) const;

  const std::filesystem::path root_;
  const std::vector<std::string> folders_;

  std::atomic<std::shared_ptr<const std::string>> current_;
  std::mutex build_mu_;  // one text made at a time

  std::mutex mu_;  // guards what follows
  bool full_ = true;
  std::set<std::pair<size_t, std::string>> pending_files_;  // (folder, .md name)
  std::set<size_t> pending_folders_;                        // listed again whole
  uint64_t changes_ = 0;                                    // counts every change
  State state_;  // the cards of the last text made (build_mu_ for reading it)
};

}  // namespace karvelt
