#include "library/deflate_ahead.h"

#include <libdeflate.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "common/file_read.h"

namespace karvelt {
namespace {

// Entries further ahead of the consumer than this wait, whatever their size.
constexpr size_t kMaxAhead = 1024;

// Level 4: on the library's files (bench/deflate_choice.cpp, 10k entries) it writes
// 0.1 % more bytes than zlib's default (what Info-ZIP uses) in 57 % of its time;
// libdeflate's default (6) saves 0.3 % of the bytes for a fifth more time.
constexpr int kLevel = 4;

}  // namespace

DeflateAhead::DeflateAhead(std::vector<std::string> paths, unsigned threads, uint64_t byte_budget,
                           std::vector<uint64_t> sizes)
    : paths_(std::move(paths)),
      sizes_(std::move(sizes)),
      results_(paths_.size()),
      ready_(paths_.size(), 0),
      budget_(byte_budget) {
  if (sizes_.size() != paths_.size()) {
    sizes_.clear();
    sizes_.reserve(paths_.size());
    for (const std::string& p : paths_) {
      std::error_code ec;
      uintmax_t n = std::filesystem::file_size(p, ec);
      sizes_.push_back(ec ? 0 : n);
    }
  }
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(paths_.size())));
  if (paths_.empty()) return;
  for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
}

DeflateAhead::~DeflateAhead() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void DeflateAhead::work() {
  for (;;) {
    size_t i;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] {
        if (stop_ || next_ >= paths_.size()) return true;
        if (next_ < wanted_) return true;  // the consumer waits for it: never hold it back
        return next_ < released_ + kMaxAhead && pending_ + sizes_[next_] <= budget_;
      });
      if (stop_ || next_ >= paths_.size()) return;
      i = next_++;
      pending_ += sizes_[i];
    }
    Result r = deflate_file(paths_[i]);
    {
      std::lock_guard<std::mutex> lock(mu_);
      results_[i] = std::move(r);
      ready_[i] = 1;
    }
    cv_.notify_all();
  }
}

const DeflateAhead::Result& DeflateAhead::wait(size_t i) {
  std::unique_lock<std::mutex> lock(mu_);
  if (i + 1 > wanted_) {
    wanted_ = i + 1;
    cv_.notify_all();
  }
  cv_.wait(lock, [&] { return ready_[i] != 0; });
  return results_[i];
}

void DeflateAhead::release(size_t i) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ready_[i] != 1) return;
    ready_[i] = 2;
    std::string().swap(results_[i].data);
    pending_ -= std::min(pending_, sizes_[i]);
    released_ = std::max(released_, i + 1);
  }
  cv_.notify_all();
}

DeflateAhead::Result DeflateAhead::deflate_file(const std::string& path) {
  Result r;
  try {
    // One compressor and one read buffer per thread: the export deflates thousands
    // of small files.
    struct Compressor {
      libdeflate_compressor* c = libdeflate_alloc_compressor(kLevel);
      ~Compressor() {
        if (c) libdeflate_free_compressor(c);
      }
    };
    thread_local Compressor compressor;
    thread_local ReadBuffer buf;
    if (!compressor.c) throw std::runtime_error("cannot set up the compressor");
    std::string_view bytes;
    if (!read_regular_file(-1, path, 0, buf, bytes))
      throw std::runtime_error("cannot open " + path + ": No such file or directory");
    r.size = bytes.size();
    r.crc = libdeflate_crc32(0, bytes.data(), bytes.size());
    r.data.resize(libdeflate_deflate_compress_bound(compressor.c, bytes.size()));
    size_t n = libdeflate_deflate_compress(compressor.c, bytes.data(), bytes.size(), r.data.data(),
                                           r.data.size());
    if (n == 0) throw std::runtime_error(path + ": deflate failed");
    r.data.resize(n);
    r.data.shrink_to_fit();
    buf.shrink_to(8u << 20);
  } catch (const std::exception& e) {
    r.data.clear();
    r.error = e.what();
  }
  return r;
}

}  // namespace karvelt
