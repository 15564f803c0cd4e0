#include "library/listing_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/cpu_count.h"
#include "common/json_scan.h"
#include "common/parallel.h"
#include "library/listing.h"

namespace karvelt {
namespace fs = std::filesystem;
namespace {

std::string normal(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Card bytes of one worker, in blocks mapped straight from the system: they go back
// whole once the listing is put together, whatever glibc's thresholds have become
// after the last listing's large blocks (no heap left holding tens of megabytes).
class CardBytes {
 public:
  CardBytes() = default;
  CardBytes(const CardBytes&) = delete;
  CardBytes& operator=(const CardBytes&) = delete;
  ~CardBytes() {
    for (const Block& b : blocks_) ::munmap(b.p, b.size);
  }

  std::string_view add(std::string_view bytes) {
    if (blocks_.empty() || blocks_.back().size - blocks_.back().used < bytes.size()) {
      size_t size = std::max(kBlock, (bytes.size() + 4095) & ~size_t{4095});
      void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      blocks_.push_back(Block{static_cast<char*>(p), size, 0});
    }
    Block& b = blocks_.back();
    char* at = b.p + b.used;
    std::memcpy(at, bytes.data(), bytes.size());
    b.used += bytes.size();
    return {at, bytes.size()};
  }

 private:
  static constexpr size_t kBlock = size_t{4} << 20;
  struct Block {
    char* p;
    size_t size, used;
  };
  std::vector<Block> blocks_;
};

// One card made anew: its place and its bytes (in a worker's CardBytes).
struct Made {
  std::string key, file;
  std::string_view json;
  uint32_t order;
};

bool card_less(const std::string& ka, uint32_t oa, const std::string& kb, uint32_t ob) {
  return ka != kb ? ka < kb : oa < ob;
}

// Glibc keeps freed small blocks in its arenas; after a listing's many temporary
// strings the memory goes back to the system.
void give_back_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

ListingCache::ListingCache(fs::path root, std::vector<std::string> folders)
    : root_(normal(root)), folders_(std::move(folders)) {}

std::string ListingCache::folder_path(size_t k) const { return (root_ / folders_[k]).string(); }

// Every folder listed and every card made, on `threads` threads.
ListingCache::State ListingCache::build_all(unsigned threads,
                                            std::shared_ptr<std::string> into) const {
  std::set<size_t> all;
  for (size_t k = 0; k < folders_.size(); ++k) all.insert(k);
  State empty;
  empty.folders.resize(folders_.size());
  return build_changes(empty, {}, all, threads, std::move(into));
}

ListingCache::State ListingCache::build_changes(
    const State& old, const std::set<std::pair<size_t, std::string>>& files,
    const std::set<size_t>& whole, unsigned threads, std::shared_ptr<std::string> into) const {
  const size_t nf = folders_.size();
  std::vector<std::string> dirs(nf);
  std::vector<int> fds(nf, -1);
  for (size_t k = 0; k < nf; ++k) dirs[k] = folder_path(k);

  // What to make: whole folders in listing order, and single changed files.
  struct Task {
    size_t folder;
    std::string file;
    uint32_t order;
    Listed md_kind = Listed::kUnknown, companion_kind = Listed::kUnknown;
  };
  std::vector<Task> tasks;
  // The folders are read side by side: a folder of thousands of entries takes
  // milliseconds of the kernel's time.
  std::vector<size_t> whole_list(whole.begin(), whole.end());
  std::vector<FolderEntries> entries(whole_list.size());
  parallel_for(whole_list.size(), threads, 1,
               [&](size_t i) { entries[i] = folder_entries(dirs[whole_list[i]]); });
  for (size_t j = 0; j < whole_list.size(); ++j) {
    const size_t k = whole_list[j];
    FolderEntries& listed = entries[j];
    for (size_t i = 0; i < listed.md.size(); ++i)
      tasks.push_back(Task{k, std::move(listed.md[i]), static_cast<uint32_t>(i), listed.md_kind[i],
                           listed.companion_kind[i]});
  }
  std::vector<std::vector<std::string>> gone(nf);  // single files to take out
  for (const auto& [k, file] : files) {
    if (whole.count(k)) continue;
    gone[k].push_back(file);
    const std::string path = dirs[k] + "/" + file;
    struct stat st {};
    // A .md entry that is a folder is no card; one that is gone neither.
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      tasks.push_back(Task{k, file, UINT32_MAX});
  }
  for (size_t k = 0; k < nf; ++k) {
    bool used = false;
    for (const Task& t : tasks) used = used || t.folder == k;
    if (used) fds[k] = ::open(dirs[k].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  std::vector<Made> made(tasks.size());
  const size_t chunk = 32;
  const unsigned workers = parallel_workers(tasks.size(), threads, chunk);
  std::vector<CardBytes> bytes(workers);
  std::vector<std::string> scratch(workers);
  parallel_for(tasks.size(), threads, chunk, [&](size_t i, unsigned w) {
    const Task& t = tasks[i];
    std::string& card = scratch[w];
    card.clear();
    Made& m = made[i];
    m.key = name_key(append_preview_card(card, dirs[t.folder], fds[t.folder], t.file, t.md_kind,
                                         t.companion_kind, folders_[t.folder]));
    m.file = t.file;
    m.order = t.order;
    m.json = bytes[w].add(card);
  });
  for (int fd : fds)
    if (fd >= 0) ::close(fd);

  // The new cards of each folder, and the old ones that stay.
  std::vector<std::vector<size_t>> fresh(nf);
  for (size_t i = 0; i < tasks.size(); ++i) fresh[tasks[i].folder].push_back(i);
  auto by_card = [&](size_t a, size_t b) {
    return card_less(made[a].key, made[a].order, made[b].key, made[b].order);
  };
  // Folders listed whole have no old cards to tie with: sorted side by side here.
  parallel_for(whole_list.size(), threads, 1, [&](size_t j) {
    std::vector<size_t>& mine = fresh[whole_list[j]];
    std::stable_sort(mine.begin(), mine.end(), by_card);
  });

  State next;
  next.folders.resize(nf);
  std::shared_ptr<std::string> text = into ? std::move(into) : std::make_shared<std::string>();
  size_t estimate = 2;
  if (old.text) estimate += old.text->size();
  for (const Made& m : made) estimate += m.json.size() + 1;
  text->reserve(estimate + 64 * nf);
  *text += '{';
  for (size_t k = 0; k < nf; ++k) {
    std::vector<Card> keep;
    if (!whole.count(k)) {
      std::set<std::string_view> out(gone[k].begin(), gone[k].end());
      for (const Card& c : old.folders[k].cards)
        if (!out.count(c.file)) keep.push_back(c);
    }
    // A new card whose name another card of the folder has: their order in the
    // folder's listing decides, so the folder is listed (names only) for it.
    std::vector<size_t>& mine = fresh[k];
    if (!whole.count(k) && !mine.empty()) {
      bool tie = false;
      std::set<std::string_view> keys;
      for (const Card& c : keep) keys.insert(c.key);
      for (size_t i : mine) {
        if (!keys.insert(made[i].key).second) tie = true;
      }
      if (tie) {
        std::unordered_map<std::string, uint32_t> place;
        std::vector<std::string> names = markdown_names(dirs[k]);
        for (size_t i = 0; i < names.size(); ++i) place.emplace(names[i], static_cast<uint32_t>(i));
        for (Card& c : keep) c.order = place.count(c.file) ? place[c.file] : UINT32_MAX;
        for (size_t i : mine)
          made[i].order = place.count(made[i].file) ? place[made[i].file] : UINT32_MAX;
        std::stable_sort(keep.begin(), keep.end(), [](const Card& a, const Card& b) {
          return card_less(a.key, a.order, b.key, b.order);
        });
      }
    }
    if (!whole.count(k)) std::stable_sort(mine.begin(), mine.end(), by_card);

    if (k) *text += ',';
    append_json_string(*text, folders_[k]);
    *text += ":[";
    // Merge the kept cards (old bytes) and the new ones, both sorted.
    std::vector<Card>& cards = next.folders[k].cards;
    cards.reserve(keep.size() + mine.size());
    size_t a = 0, b = 0;
    bool first = true;
    while (a < keep.size() || b < mine.size()) {
      bool take_new =
          b < mine.size() && (a >= keep.size() || card_less(made[mine[b]].key, made[mine[b]].order,
                                                            keep[a].key, keep[a].order));
      if (!first) *text += ',';
      first = false;
      Card c;
      if (take_new) {
        Made& m = made[mine[b++]];
        c = Card{std::move(m.key), std::move(m.file), m.order, 0, 0};
        c.offset = static_cast<uint32_t>(text->size());
        *text += m.json;
      } else {
        c = keep[a++];
        std::string_view bytes = std::string_view(*old.text).substr(c.offset, c.length);
        c.offset = static_cast<uint32_t>(text->size());
        *text += bytes;
      }
      c.length = static_cast<uint32_t>(text->size() - c.offset);
      cards.push_back(std::move(c));
    }
    *text += ']';
  }
  *text += '}';
  if (text->capacity() - text->size() > text->size() / 8) text->shrink_to_fit();
  next.text = std::move(text);
  return next;
}

std::shared_ptr<const std::string> ListingCache::text() {
  if (auto t = current_.load(std::memory_order_acquire)) return t;
  std::lock_guard<std::mutex> build(build_mu_);
  if (auto t = current_.load(std::memory_order_acquire)) return t;
  bool full;
  std::set<std::pair<size_t, std::string>> files;
  std::set<size_t> whole;
  uint64_t seen;
  {
    std::lock_guard<std::mutex> lock(mu_);
    full = full_ || !state_.text;
    full_ = false;
    files.swap(pending_files_);
    whole.swap(pending_folders_);
    seen = changes_;
  }
  const unsigned threads = usable_cpu_count();
  {
    std::shared_ptr<std::string> reuse;
    if (full) {
      // Nobody holds the last text any more (the listing cache is empty, every
      // answer made from it has gone): its memory, already the listing's size and
      // mapped in, takes the new text instead of a fresh block of tens of megabytes.
      if (state_.text && state_.text.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        reuse = std::const_pointer_cast<std::string>(std::move(state_.text));
        reuse->clear();
      }
      state_ = State{};
    }
    State next =
        full ? build_all(threads, std::move(reuse)) : build_changes(state_, files, whole, threads);
    state_ = std::move(next);
    give_back_memory();
  }
  std::shared_ptr<const std::string> made = state_.text;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A change that came in meanwhile is applied by the next call.
    if (changes_ == seen) current_.store(made, std::memory_order_release);
  }
  return made;
}

void ListingCache::drop() {
  std::lock_guard<std::mutex> lock(mu_);
  full_ = true;
  pending_files_.clear();
  pending_folders_.clear();
  ++changes_;
  current_.store(nullptr, std::memory_order_release);
}

void ListingCache::changed(const std::vector<fs::path>& paths) {
  std::lock_guard<std::mutex> lock(mu_);
  bool any = false;
  for (const fs::path& p : paths) {
    const std::string s = normal(p);
    if (s == root_.string()) {
      for (size_t k = 0; k < folders_.size(); ++k) pending_folders_.insert(k);
      any = true;
      continue;
    }
    for (size_t k = 0; k < folders_.size(); ++k) {
      const std::string dir = normal(root_ / folders_[k]);
      if (s == dir) {
        pending_folders_.insert(k);
        any = true;
        break;
      }
      if (s.size() <= dir.size() + 1 || s.compare(0, dir.size(), dir) != 0 || s[dir.size()] != '/')
        continue;
      std::string name = s.substr(dir.size() + 1);
      if (name.find('/') != std::string::npos) {
        // Deeper down: no card, unless it names a folder "X.md" holding something,
        // which is no card either.
        break;
      }
      if (ends_with(name, ".md")) {
        pending_files_.emplace(k, name);
        any = true;
      } else if (ends_with(name, ".json")) {
        pending_files_.emplace(k, name.substr(0, name.size() - 5) + ".md");
        any = true;
      }
      break;
    }
  }
  if (!any) return;
  ++changes_;
  current_.store(nullptr, std::memory_order_release);
}

}  // namespace karvelt
