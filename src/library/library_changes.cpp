#include "library/library_changes.h"

#include <algorithm>

namespace karvelt {
namespace fs = std::filesystem;

LibraryChanges::LibraryChanges(fs::path root) {
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec);
  root_ = (ec ? root : abs).lexically_normal();
  // "lib/" and "lib" are the same root; comparisons below rely on no trailing "/".
  if (root_.has_relative_path() && root_.filename().empty()) root_ = root_.parent_path();
}

namespace {

fs::path absolute_normal(const fs::path& path) {
  std::error_code ec;
  fs::path abs = path.is_absolute() ? path : fs::absolute(path, ec);
  return (ec ? path : abs).lexically_normal();
}

// `path` below `root`, both absolute and normal: the part after the root, or empty.
fs::path below(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto q = path.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == path.end() || *q != *r) return {};
  fs::path rest;
  for (; q != path.end(); ++q) rest /= *q;
  return rest;
}

}  // namespace

// A path is spelled below the root as listeners know it (the root joined with the
// rest), also when it reached the library through a symbolic link.
fs::path LibraryChanges::normal(const fs::path& path) const {
  fs::path p = absolute_normal(path);
  if (!below(root_, p).empty()) return p;
  std::error_code ec;
  fs::path real_root = fs::weakly_canonical(root_, ec);
  if (ec) return {};
  fs::path real = fs::weakly_canonical(p, ec);
  if (ec) return {};
  fs::path rest = below(real_root, real);
  return rest.empty() ? fs::path() : root_ / rest;
}

bool LibraryChanges::is_below_root(const fs::path& path) const { return !normal(path).empty(); }

int LibraryChanges::subscribe(Listener listener) {
  std::lock_guard<std::mutex> lock(mu_);
  int handle = next_handle_++;
  listeners_.emplace_back(handle, std::make_shared<const Listener>(std::move(listener)));
  return handle;
}

void LibraryChanges::unsubscribe(int handle) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(listeners_, [&](const auto& l) { return l.first == handle; });
}

void LibraryChanges::announce(std::vector<LibraryChange> changes) {
  std::vector<LibraryChange> ours;
  ours.reserve(changes.size());
  for (LibraryChange& c : changes) {
    c.path = normal(c.path);
    if (c.path.empty()) continue;
    if (std::find(ours.begin(), ours.end(), c) == ours.end()) ours.push_back(std::move(c));
  }
  if (ours.empty()) return;
  std::vector<std::shared_ptr<const Listener>> listeners;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : listeners_) listeners.push_back(l.second);
  }
  // A listener's failure must not undo or hide a write that is already on disk, and
  // batches announce from destructors, where an escaping exception would end the
  // process.
  for (const auto& l : listeners) {
    try {
      (*l)(ours);
    } catch (...) {
    }
  }
}

json library_changes_json(const LibraryChanges& library,
                          const std::vector<LibraryChange>& changes) {
  json list = json::array();
  for (const LibraryChange& c : changes) {
    json item = json::object();
    item["kind"] = c.kind == LibraryChange::Kind::kWritten ? "written" : "removed";
    item["path"] = c.path.lexically_relative(library.root()).generic_string();
    list.push_back(std::move(item));
  }
  return json{{"changes", std::move(list)}};
}

}  // namespace karvelt
