#include "lore/lore_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>

#include "common/cpu_count.h"
#include "common/file_read.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/parallel.h"
#include "common/text.h"
#include "lore/lore_record.h"

namespace karvelt {
namespace fs = std::filesystem;

// One folder of the library as last listed: its indexed files and its sub-folders,
// each in the order the folder lists them.
struct LoreManager::Folder {
  struct File {
    std::string name;
    int64_t slot = -1;  // in the index; -1: not indexed (skipped or failed)
    LoreEntry::Stamp stamp;
    bool reusable = false;  // read whole: a walk may keep it while its stamp holds
    bool gone = false;      // removed; erased from the list once the batch is in
  };
  std::string path;  // without a trailing "/"
  std::vector<File> files;
  std::vector<std::unique_ptr<Folder>> subfolders;

  std::string name() const { return path.substr(path.rfind('/') + 1); }
};

// A file to read, and what reading it gave.
struct LoreManager::Job {
  Folder* folder = nullptr;
  size_t file = 0;  // index in folder->files
  std::string path;
  std::shared_ptr<const LoreEntry> entry;
  LoreEntry::Stamp stamp;
  bool reusable = false;
  std::string error;
};

// One update: the files to read, the index slots to drop, the folders walked new.
struct LoreManager::Batch {
  std::vector<Job> jobs;
  std::vector<LoreIndex::Slot> removed;
  std::set<const Folder*> fresh;    // walked whole in this batch
  std::set<Folder*> touched;        // hold files marked gone
  std::set<std::string> unordered;  // got entries at the end, to be listed again
  // Folders dropped by this batch: kept alive until it ends, their jobs discarded.
  std::set<const Folder*> dropped;
  std::vector<std::unique_ptr<Folder>> graveyard;
};

// A folder's entries as listed: the indexed files and the sub-folders.
struct LoreManager::Listing {
  struct File {
    std::string name;
    bool stamped = false;
    LoreEntry::Stamp stamp;
  };
  std::vector<File> files;  // indexed names only
  std::vector<std::string> subfolders;
};

namespace {

bool is_indexed_name(const char* name) {
  size_t n = std::strlen(name);
  return n >= 5 && std::strcmp(name + n - 5, ".json") == 0 && std::strncmp(name, "backup_", 7) != 0;
}

LoreEntry::Stamp stamp_of(const struct stat& st) {
  return {static_cast<uintmax_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<uint64_t>(st.st_ino)};
}

// A folder's entries in the order it lists them. Links to folders are neither
// walked nor read; a link to a file is a file. Names are looked up relative to the
// open folder, which keeps a stat per file cheap (only taken when asked for).
LoreManager::Listing list_folder(const std::string& dir, bool with_stamps) {
  LoreManager::Listing out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  int fd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    unsigned char type = e->d_type;
    struct stat st {};
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      out.subfolders.emplace_back(name);
      continue;
    }
    if (!is_indexed_name(name)) continue;
    if (type == DT_LNK) {
      have_stat = ::fstatat(fd, name, &st, 0) == 0;
      if (have_stat && S_ISDIR(st.st_mode)) continue;
    } else {
      have_stat = false;
    }
    LoreManager::Listing::File f;
    f.name = name;
    if (with_stamps) {
      if (!have_stat) have_stat = ::fstatat(fd, name, &st, 0) == 0;
      if (have_stat) {
        f.stamped = true;
        f.stamp = stamp_of(st);
      }
    }
    out.files.push_back(std::move(f));
  }
  ::closedir(d);
  return out;
}

// Reads and indexes one file. Its stamp is taken from the open file before
// reading: a change while it is read leaves a later stamp, so the next walk reads
// it again.
// `dir_fd`: the folder, open, with `name` the file's name in it; or -1, and the file
// is opened by its path.
void execute(LoreManager::Folder& folder, ReadBuffer& buf, std::string& path, int dir_fd,
             const std::string& name, std::shared_ptr<const LoreEntry>& out,
             LoreEntry::Stamp& stamp, bool& reusable, std::string& error) {
  try {
    std::string_view bytes;
    struct stat st {};
    bool found;
    try {
      found = dir_fd >= 0 ? read_regular_file(dir_fd, name, 0, buf, bytes, &st)
                          : read_regular_file(-1, path, 0, buf, bytes, &st);
    } catch (const std::exception& e) {
      // Told by the file's whole path, however it was opened.
      std::string why = e.what();
      if (dir_fd >= 0 && why.rfind(name + ": ", 0) == 0) why = path + why.substr(name.size());
      throw std::runtime_error(why);
    }
    if (!found) return;  // gone: its removal follows
    stamp = stamp_of(st);
    std::optional<LoreRecord> record = read_lore_record(bytes, folder.name());
    reusable = true;
    if (!record) return;
    auto entry = std::make_shared<LoreEntry>();
    entry->name = std::move(record->name);
    entry->type = std::move(record->type);
    entry->text = std::move(record->text);
    entry->summary = std::move(record->summary);
    entry->summary.shrink_to_fit();  // built by appending: kept for the life of the index
    entry->name_lower = to_lower(entry->name);
    entry->name_matcher = SequenceMatcher(to_u32(entry->name_lower));
    entry->stamp = stamp;
    // The job's path is only wanted again for an error, and there is none now.
    entry->path = std::move(path);
    out = std::move(entry);
  } catch (const std::exception& e) {
    error = e.what();
    reusable = false;
  }
}

void flatten(const LoreManager::Folder& f, std::vector<LoreIndex::Slot>& out) {
  for (const auto& file : f.files)
    if (file.slot >= 0 && !file.gone) out.push_back(static_cast<LoreIndex::Slot>(file.slot));
  for (const auto& sub : f.subfolders) flatten(*sub, out);
}

void renumber(LoreManager::Folder& f, const std::vector<LoreIndex::Slot>& remap) {
  for (auto& file : f.files)
    if (file.slot >= 0) file.slot = remap[static_cast<size_t>(file.slot)];
  for (auto& sub : f.subfolders) renumber(*sub, remap);
}

std::string parent_of(const std::string& p) { return p.substr(0, p.rfind('/')); }

}  // namespace

LoreManager::LoreManager(std::optional<fs::path> base_path)
    : base_path_(std::move(base_path)), threads_(usable_cpu_count()) {
  if (!base_path_) {
    log_line("[LORE] Kein Library-Ordner gefunden.");
    ready_.store(true, std::memory_order_release);
    return;
  }
  builder_ = std::thread([this] { first_build(); });
  settler_ = std::thread([this] { settle_loop(); });
}

LoreManager::~LoreManager() {
  if (builder_.joinable()) builder_.join();
  {
    std::lock_guard<std::mutex> lock(settle_mu_);
    stop_ = true;
  }
  settle_cv_.notify_all();
  if (settler_.joinable()) settler_.join();
}

void LoreManager::wait_ready() const {
  if (ready()) return;
  std::unique_lock<std::mutex> lock(ready_mu_);
  ready_cv_.wait(lock, [&] { return ready(); });
}

std::optional<fs::path> LoreManager::find_library_folder(const Paths& paths,
                                                         const std::string& configured) {
  std::error_code ec;
  if (!configured.empty()) {
    if (fs::is_directory(configured, ec)) return fs::path(configured);
    return std::nullopt;
  }
  fs::path cwd = fs::current_path(ec);
  std::vector<fs::path> candidates{paths.resource_root / "library"};
  if (!cwd.empty()) {
    candidates.push_back(cwd / "library");
    candidates.push_back(cwd / "web_creator" / "library");
  }
  for (const fs::path& c : candidates)
    if (fs::is_directory(c, ec)) return c;
  return std::nullopt;
}

void LoreManager::first_build() {
  {
    std::lock_guard<std::mutex> lock(update_mu_);
    std::string root = base_path_->string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    root_ = std::make_unique<Folder>();
    root_->path = root;
    folders_[root] = root_.get();
    Batch batch;
    walk_new(*root_, batch, true);
    run(batch);
  }
  {
    std::lock_guard<std::mutex> lock(ready_mu_);
    ready_.store(true, std::memory_order_release);
  }
  ready_cv_.notify_all();
  // The build's buffers and builders, freed, go back to the system; nobody waits
  // for that.
  release_free_memory();
}

void LoreManager::apply_changes(const std::vector<LibraryChange>& changes) {
  std::vector<fs::path> paths;
  paths.reserve(changes.size());
  for (const LibraryChange& c : changes) paths.push_back(c.path);
  update_paths(paths);
}

LoreManager::Folder* LoreManager::find_folder(const std::string& path) const {
  auto it = folders_.find(path);
  return it == folders_.end() ? nullptr : it->second;
}

void LoreManager::add_job(Batch& batch, Folder& folder, size_t file) {
  Job& j = batch.jobs.emplace_back();
  j.folder = &folder;
  j.file = file;
  j.path = folder.path + "/" + folder.files[file].name;
}

// The folder and everything below it, as new: every indexed file is to be read.
// Touches nothing but the subtree and `jobs`, so subtrees may be walked at once.
void LoreManager::walk_tree(Folder& folder, std::vector<Job>& jobs, std::vector<Folder*>& walked) {
  walked.push_back(&folder);
  Listing l = list_folder(folder.path, false);
  folder.files.clear();
  for (auto& f : l.files) {
    folder.files.emplace_back().name = std::move(f.name);
    Job& j = jobs.emplace_back();
    j.folder = &folder;
    j.file = folder.files.size() - 1;
    j.path = folder.path + "/" + folder.files.back().name;
  }
  for (auto& name : l.subfolders) {
    auto sub = std::make_unique<Folder>();
    sub->path = folder.path + "/" + name;
    folder.subfolders.push_back(std::move(sub));
  }
  for (auto& sub : folder.subfolders) walk_tree(*sub, jobs, walked);
}

void LoreManager::walk_new(Folder& folder, Batch& batch, bool parallel) {
  std::vector<Folder*> walked;
  if (!parallel) {
    walk_tree(folder, batch.jobs, walked);
  } else {
    // The folder itself, then its sub-folders side by side; their files join the
    // batch in walking order.
    walked.push_back(&folder);
    Listing l = list_folder(folder.path, false);
    folder.files.clear();
    for (auto& f : l.files) {
      folder.files.emplace_back().name = std::move(f.name);
      add_job(batch, folder, folder.files.size() - 1);
    }
    for (auto& name : l.subfolders) {
      auto sub = std::make_unique<Folder>();
      sub->path = folder.path + "/" + name;
      folder.subfolders.push_back(std::move(sub));
    }
    const size_t n = folder.subfolders.size();
    std::vector<std::vector<Job>> jobs(n);
    std::vector<std::vector<Folder*>> found(n);
    parallel_for(n, threads_, 1,
                 [&](size_t i) { walk_tree(*folder.subfolders[i], jobs[i], found[i]); });
    for (size_t i = 0; i < n; ++i) {
      for (Job& j : jobs[i]) batch.jobs.push_back(std::move(j));
      walked.insert(walked.end(), found[i].begin(), found[i].end());
    }
  }
  for (Folder* f : walked) {
    folders_[f->path] = f;
    batch.fresh.insert(f);
  }
}

void LoreManager::drop(Folder& folder, Batch& batch) {
  for (const auto& f : folder.files)
    if (f.slot >= 0 && !f.gone) batch.removed.push_back(static_cast<LoreIndex::Slot>(f.slot));
  for (auto& sub : folder.subfolders) drop(*sub, batch);
  folders_.erase(folder.path);
  batch.fresh.erase(&folder);
  batch.dropped.insert(&folder);
}

void LoreManager::relist(Folder& folder, const std::vector<std::string>& dirty, bool check_stamps,
                         bool recurse, Batch& batch, Listing* listed) {
  Listing l = listed ? std::move(*listed) : list_folder(folder.path, check_stamps);

  std::unordered_map<std::string_view, size_t> old_files;
  old_files.reserve(folder.files.size());
  for (size_t i = 0; i < folder.files.size(); ++i)
    if (!folder.files[i].gone) old_files.emplace(folder.files[i].name, i);
  std::vector<char> kept(folder.files.size(), 0);
  std::vector<Folder::File> files;
  std::vector<size_t> pending;
  files.reserve(l.files.size());
  for (auto& f : l.files) {
    auto it = old_files.find(f.name);
    if (it != old_files.end()) {
      Folder::File& old = folder.files[it->second];
      bool is_dirty = std::find(dirty.begin(), dirty.end(), f.name) != dirty.end();
      bool same = !check_stamps || (old.reusable && f.stamped && f.stamp == old.stamp);
      kept[it->second] = 1;
      if (!is_dirty && same) {
        files.push_back(std::move(old));
        continue;
      }
      if (old.slot >= 0) batch.removed.push_back(static_cast<LoreIndex::Slot>(old.slot));
    }
    pending.push_back(files.size());
    files.emplace_back().name = std::move(f.name);
  }
  for (size_t i = 0; i < folder.files.size(); ++i)
    if (!kept[i] && !folder.files[i].gone && folder.files[i].slot >= 0)
      batch.removed.push_back(static_cast<LoreIndex::Slot>(folder.files[i].slot));
  folder.files = std::move(files);
  for (size_t i : pending) add_job(batch, folder, i);

  std::unordered_map<std::string, std::unique_ptr<Folder>> old_subs;
  for (auto& sub : folder.subfolders) {
    std::string name = sub->name();
    old_subs.emplace(std::move(name), std::move(sub));
  }
  folder.subfolders.clear();
  for (auto& name : l.subfolders) {
    auto it = old_subs.find(name);
    if (it != old_subs.end()) {
      folder.subfolders.push_back(std::move(it->second));
      old_subs.erase(it);
      if (recurse) relist(*folder.subfolders.back(), {}, check_stamps, true, batch);
      continue;
    }
    auto sub = std::make_unique<Folder>();
    sub->path = folder.path + "/" + name;
    folders_[sub->path] = sub.get();
    folder.subfolders.push_back(std::move(sub));
    walk_new(*folder.subfolders.back(), batch, false);
  }
  for (auto& [name, sub] : old_subs) {
    drop(*sub, batch);
    batch.graveyard.push_back(std::move(sub));
  }
}

void LoreManager::run(Batch& batch) {
  if (!batch.dropped.empty())
    batch.jobs.erase(
        std::remove_if(batch.jobs.begin(), batch.jobs.end(),
                       [&](const Job& j) { return batch.dropped.count(j.folder) > 0; }),
        batch.jobs.end());
  // Slots for the batch's files from here on; only updates change the index's
  // slots, and they are serialised.
  const LoreIndex::Slot first = index_.next_slot();
  // As many builders as the loop below has workers, each with a hundred files or
  // more to read: a save of one file parses and merges on this thread, with no
  // thread started for it, and a small library does not wait for threads that a
  // busy machine schedules late.
  const unsigned wanted =
      static_cast<unsigned>(std::clamp<size_t>(batch.jobs.size() / 128, 1, threads_));
  const unsigned workers = parallel_workers(batch.jobs.size(), wanted, 16);
  std::vector<LoreIndex::Builder> builders(workers);
  // Each worker keeps the folder of its last file open and opens the next file
  // relative to it: the jobs come folder by folder, and a name looked up in an open
  // folder spares the kernel the walk along the whole path.
  struct OpenFolder {
    const Folder* folder = nullptr;
    int fd = -1;
    ~OpenFolder() {
      if (fd >= 0) ::close(fd);
    }
  };
  std::vector<OpenFolder> open_folders(workers);
  parallel_for(batch.jobs.size(), workers, 16, [&](size_t i, unsigned worker) {
    thread_local ReadBuffer buf;
    Job& j = batch.jobs[i];
    OpenFolder& of = open_folders[worker];
    if (of.folder != j.folder) {
      if (of.fd >= 0) ::close(of.fd);
      of.folder = j.folder;
      of.fd = ::open(j.folder->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH);
    }
    execute(*j.folder, buf, j.path, of.fd, j.folder->files[j.file].name, j.entry, j.stamp,
            j.reusable, j.error);
    // A large file's buffer is not kept for the life of the thread.
    buf.shrink_to(4u << 20);
    // Tokenised here, while the text is still in this CPU's cache.
    if (j.entry) builders[worker].add(first + static_cast<LoreIndex::Slot>(i), j.entry);
  });
  for (const Job& j : batch.jobs)
    if (!j.error.empty())
      log_line("[LORE] Fehler bei '" + j.path.substr(j.path.rfind('/') + 1) + "': " + j.error);
  // Each builder groups its postings on its own thread before the lock is taken.
  parallel_for(builders.size(), workers, 1, [&](size_t i) { builders[i].finish(); });
  size_t count;
  {
    std::unique_lock<std::shared_mutex> lock(index_mu_);
    for (LoreIndex::Slot s : batch.removed) index_.remove(s);
    index_.merge(builders, batch.jobs.size());
    for (size_t i = 0; i < batch.jobs.size(); ++i) {
      Job& j = batch.jobs[i];
      Folder::File& f = j.folder->files[j.file];
      f.stamp = j.stamp;
      f.reusable = j.reusable;
      f.slot = j.entry ? static_cast<int64_t>(first + i) : -1;
    }
    for (Folder* f : batch.touched)
      if (!batch.dropped.count(f))
        f->files.erase(std::remove_if(f->files.begin(), f->files.end(),
                                      [](const Folder::File& x) { return x.gone; }),
                       f->files.end());
    std::vector<LoreIndex::Slot> order;
    order.reserve(index_.size());
    if (root_) flatten(*root_, order);
    index_.set_order(std::move(order));
    std::vector<LoreIndex::Slot> remap = index_.compact_if_sparse();
    if (!remap.empty() && root_) renumber(*root_, remap);
    count = index_.size();
  }
  // A pass that only put entries in their places changed nothing to report.
  if (!batch.jobs.empty() || !batch.removed.empty())
    log_line("[LORE] " + std::to_string(count) + " Einträge indiziert.");
}

void LoreManager::refresh_index() {
  if (!base_path_) return;
  wait_ready();
  std::lock_guard<std::mutex> lock(update_mu_);
  updates_.fetch_add(1);
  Batch batch;
  relist(*root_, {}, true, true, batch);
  run(batch);
}

void LoreManager::update_file(Folder& folder, const std::string& name, Batch& batch) {
  auto it = std::find_if(folder.files.begin(), folder.files.end(),
                         [&](const Folder::File& f) { return !f.gone && f.name == name; });
  const std::string path = folder.path + "/" + name;
  struct stat st {};
  bool is_file = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!is_file) {
    if (it == folder.files.end()) return;
    if (it->slot >= 0) batch.removed.push_back(static_cast<LoreIndex::Slot>(it->slot));
    // Marked, not erased: jobs of this batch hold positions in the list.
    it->gone = true;
    it->slot = -1;
    batch.touched.insert(&folder);
    return;
  }
  if (it != folder.files.end()) {
    // An announcement and the watcher may both report one write: a file read
    // whole and unchanged since is not read again.
    if (it->reusable && stamp_of(st) == it->stamp) return;
    if (it->slot >= 0) batch.removed.push_back(static_cast<LoreIndex::Slot>(it->slot));
    it->slot = -1;
    add_job(batch, folder, static_cast<size_t>(it - folder.files.begin()));
    return;
  }
  // New here: last in its folder for now; listing the folder again puts it where a
  // walk would find it.
  folder.files.emplace_back().name = name;
  add_job(batch, folder, folder.files.size() - 1);
  batch.unordered.insert(folder.path);
}

void LoreManager::update_paths(const std::vector<fs::path>& paths) {
  if (!base_path_) return;
  wait_ready();
  std::lock_guard<std::mutex> lock(update_mu_);
  updates_.fetch_add(1);
  const std::string& root = root_->path;
  Batch batch;

  std::vector<std::string> below;  // the paths below the root, normal
  for (const fs::path& p : paths) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s == root ||
        (s.size() > root.size() && s.compare(0, root.size(), root) == 0 && s[root.size()] == '/'))
      below.push_back(std::move(s));
  }
  auto is_dir = [](const std::string& s) {
    struct stat st {};
    return ::lstat(s.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };

  // First the folders to list again whole, with every stamp compared: the root,
  // a known folder replaced as a whole (moved back, say), and the nearest known
  // folder above one not seen yet. Whatever lies below them is theirs.
  std::set<std::string> relists;
  for (const std::string& s : below) {
    if (s == root) {
      relists.insert(root);
      continue;
    }
    if (find_folder(s)) {
      if (is_dir(s)) relists.insert(s);
      continue;
    }
    std::string a = parent_of(s);
    if (find_folder(a)) continue;
    while (a.size() > root.size() && !find_folder(a)) a = parent_of(a);
    relists.insert(a.size() > root.size() ? a : root);
  }
  auto under_relist = [&](const std::string& s) {
    for (const std::string& r : relists)
      if (s == r || (s.size() > r.size() && s.compare(0, r.size(), r) == 0 && s[r.size()] == '/'))
        return true;
    return false;
  };
  std::vector<std::string> order;
  for (const std::string& r : relists) {
    std::set<std::string> others = relists;
    others.erase(r);
    bool inner = false;
    for (const std::string& o : others)
      if (r.size() > o.size() && r.compare(0, o.size(), o) == 0 && r[o.size()] == '/') inner = true;
    if (!inner) order.push_back(r);
  }
  for (const std::string& path : order)
    if (Folder* f = find_folder(path)) relist(*f, {}, true, true, batch);

  // Then single files and folders outside those.
  for (const std::string& s : below) {
    if (s == root || under_relist(s)) continue;
    const std::string parent = parent_of(s), name = s.substr(parent.size() + 1);
    const bool dir = is_dir(s);
    if (Folder* f = find_folder(s)) {
      if (dir) continue;  // listed again above
      // Gone: out of its parent's list, everything below out of the index.
      Folder* up = find_folder(parent);
      drop(*f, batch);
      if (up) {
        auto& subs = up->subfolders;
        auto at = std::find_if(subs.begin(), subs.end(),
                               [&](const std::unique_ptr<Folder>& x) { return x.get() == f; });
        if (at != subs.end()) {
          batch.graveyard.push_back(std::move(*at));
          subs.erase(at);
        }
      }
      continue;
    }
    Folder* up = find_folder(parent);
    if (!up || batch.fresh.count(up)) continue;  // walked whole in this batch already
    if (dir) {
      auto sub = std::make_unique<Folder>();
      sub->path = s;
      up->subfolders.push_back(std::move(sub));
      walk_new(*up->subfolders.back(), batch, false);
      batch.unordered.insert(up->path);
      continue;
    }
    if (is_indexed_name(name.c_str())) update_file(*up, name, batch);
  }
  run(batch);
  if (!batch.unordered.empty()) {
    {
      std::lock_guard<std::mutex> settle_lock(settle_mu_);
      unordered_.insert(batch.unordered.begin(), batch.unordered.end());
    }
    settle_cv_.notify_all();
  }
}

// Folders that got new files or sub-folders are listed again shortly after, so
// that those take the place a walk gives them. A burst of changes is listed once.
void LoreManager::settle_loop() {
  std::unique_lock<std::mutex> lock(settle_mu_);
  int postponed = 0;
  for (;;) {
    settle_cv_.wait(lock, [&] { return stop_ || !unordered_.empty(); });
    if (stop_) return;
    settle_cv_.wait_for(lock, std::chrono::milliseconds(30), [&] { return stop_; });
    if (stop_) return;
    std::set<std::string> folders;
    folders.swap(unordered_);
    settling_ = true;
    lock.unlock();
    std::vector<std::string> order(folders.begin(), folders.end());
    // Parents first: a folder dropped or walked whole by its parent is not listed again.
    std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
      return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
    });
    // Listing a large folder takes milliseconds: done without the update lock, so
    // updates go on meanwhile. Should one come in, the lists may be out of date and
    // the pass is tried again later; after a few tries it lists under the lock.
    const bool under_lock = postponed >= 3;
    const uint64_t seen = updates_.load();
    std::vector<Listing> listed;
    if (!under_lock)
      for (const std::string& path : order) listed.push_back(list_folder(path, false));
    bool done = false;
    {
      std::lock_guard<std::mutex> update(update_mu_);
      if (under_lock || updates_.load() == seen) {
        Batch batch;
        for (size_t i = 0; i < order.size(); ++i) {
          Folder* f = find_folder(order[i]);
          if (!f || batch.fresh.count(f)) continue;
          relist(*f, {}, false, false, batch, under_lock ? nullptr : &listed[i]);
        }
        run(batch);
        done = true;
      }
    }
    lock.lock();
    if (done) {
      postponed = 0;
    } else {
      ++postponed;
      unordered_.insert(folders.begin(), folders.end());
    }
    settling_ = false;
    settle_cv_.notify_all();
  }
}

void LoreManager::wait_settled() const {
  wait_ready();
  std::unique_lock<std::mutex> lock(settle_mu_);
  settle_cv_.wait(lock, [&] { return unordered_.empty() && !settling_; });
}

std::vector<LoreIndex::Hit> LoreManager::search_scored(const std::string& query,
                                                       size_t limit) const {
  std::optional<Query> q = Query::prepare(query);
  if (!q) return {};
  wait_ready();
  std::shared_lock<std::shared_mutex> lock(index_mu_);
  return index_.search(*q, limit);
}

std::vector<std::shared_ptr<const LoreEntry>> LoreManager::search(const std::string& query,
                                                                  size_t limit) const {
  std::vector<std::shared_ptr<const LoreEntry>> out;
  for (auto& hit : search_scored(query, limit)) out.push_back(std::move(hit.second));
  return out;
}

std::string LoreManager::summarize(const json& raw_data) { return lore_summary(raw_data); }

std::string LoreManager::get_context_string(const std::string& query) const {
  auto hits = search(query, 3);
  if (hits.empty()) return "";
  std::string block = "### HINTERGRUNDWISSEN (Deine Welt):\n";
  for (const auto& h : hits) block += "- [" + h->type + "] " + h->name + ": " + h->summary + "\n";
  block += "### ENDE WISSEN\n\n";
  return block;
}

double LoreManager::_fuzzy(const std::string& a, const std::string& b) {
  return similarity_ratio(a, b);
}

std::vector<std::shared_ptr<const LoreEntry>> LoreManager::entries() const {
  wait_ready();
  std::shared_lock<std::shared_mutex> lock(index_mu_);
  std::vector<std::shared_ptr<const LoreEntry>> out;
  out.reserve(index_.order().size());
  for (LoreIndex::Slot s : index_.order()) out.push_back(index_.entry(s));
  return out;
}

}  // namespace karvelt
