#include "library/listing_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// One card made anew: its place and its bytes.
struct Made {
  std::string key, file, json;
  uint32_t order;
};

Made make_card(const std::string& dir, int dir_fd, const std::string& file, uint32_t order,
               const std::string& folder) {
  Preview p = preview_of(dir, file, dir_fd);
  Made m;
  m.key = name_key(p.name);
  m.file = file;
  m.order = order;
  append_card_json(m.json, p.name, (fs::path(dir) / file).string(), p.image, folder);
  return m;
}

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
ListingCache::State ListingCache::build_all(unsigned threads) const {
  std::set<size_t> all;
  for (size_t k = 0; k < folders_.size(); ++k) all.insert(k);
  State empty;
  empty.folders.resize(folders_.size());
  return build_changes(empty, {}, all, threads);
}

ListingCache::State ListingCache::build_changes(
    const State& old, const std::set<std::pair<size_t, std::string>>& files,
    const std::set<size_t>& whole, unsigned threads) const {
  const size_t nf = folders_.size();
  std::vector<std::string> dirs(nf);
  std::vector<int> fds(nf, -1);
  for (size_t k = 0; k < nf; ++k) dirs[k] = folder_path(k);

  // What to make: whole folders in listing order, and single changed files.
  struct Task {
    size_t folder;
    std::string file;
    uint32_t order;
  };
  std::vector<Task> tasks;
  std::vector<std::vector<std::string>> listed(nf);
  for (size_t k : whole) {
    listed[k] = markdown_names(dirs[k]);
    for (size_t i = 0; i < listed[k].size(); ++i)
      tasks.push_back(Task{k, listed[k][i], static_cast<uint32_t>(i)});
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
  parallel_for(tasks.size(), threads, 32, [&](size_t i) {
    const Task& t = tasks[i];
    made[i] = make_card(dirs[t.folder], fds[t.folder], t.file, t.order, folders_[t.folder]);
  });
  for (int fd : fds)
    if (fd >= 0) ::close(fd);

  // The new cards of each folder, and the old ones that stay.
  std::vector<std::vector<size_t>> fresh(nf);
  for (size_t i = 0; i < tasks.size(); ++i) fresh[tasks[i].folder].push_back(i);

  State next;
  next.folders.resize(nf);
  auto text = std::make_shared<std::string>();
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
    std::stable_sort(mine.begin(), mine.end(), [&](size_t a, size_t b) {
      return card_less(made[a].key, made[a].order, made[b].key, made[b].order);
    });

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
        std::string().swap(m.json);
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
    State next = full ? build_all(threads) : build_changes(state_, files, whole, threads);
    state_ = std::move(next);
  }
  give_back_memory();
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
