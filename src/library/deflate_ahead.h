// Raw Deflate of many small files on worker threads, ahead of a single consumer that
// takes them in order (the ZIP writer). Workers run at most a bounded number of
// entries and bytes ahead of the consumer, so memory stays bounded however large the
// library is; an entry the consumer waits for is always let through.
//
// Thread rule: wait() and release() belong to the one consumer thread; the workers
// are joined by the destructor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace karvelt {

class DeflateAhead {
 public:
  struct Result {
    std::string data;  // raw Deflate stream (no zlib header), libdeflate's level 4
    uint32_t crc = 0;  // CRC-32 of the file's bytes
    uint64_t size = 0;
    std::string error;  // non-empty when the file could not be read or deflated
  };

  // `sizes`, when given, are the files' sizes as listed (for the byte budget);
  // otherwise each file is looked up.
  DeflateAhead(std::vector<std::string> paths, unsigned threads, uint64_t byte_budget,
               std::vector<uint64_t> sizes = {});
  DeflateAhead(const DeflateAhead&) = delete;
  DeflateAhead& operator=(const DeflateAhead&) = delete;
  ~DeflateAhead();

  // Blocks until item `i` is done. The reference stays valid until release(i).
  const Result& wait(size_t i);
  // The consumer is done with item `i`: its data is freed (the CRC and sizes stay).
  void release(size_t i);

  static Result deflate_file(const std::string& path);

 private:
  void work();

  std::vector<std::string> paths_;
  std::vector<uint64_t> sizes_;  // as listed, for the byte budget
  std::vector<Result> results_;
  std::vector<char> ready_;  // 0: pending, 1: done, 2: released
  uint64_t budget_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;       // next item a worker takes
  size_t wanted_ = 0;     // highest item the consumer has waited for, plus one
  size_t released_ = 0;   // items released so far (in order)
  uint64_t pending_ = 0;  // listed bytes taken but not released
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace karvelt
