#include "library/exports.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/cpu_count.h"
#include "common/json_io.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/text.h"
#include "library/deflate_ahead.h"
#include "library/file_manager.h"

namespace karvelt {
namespace fs = std::filesystem;
namespace {

struct ZipEntry {
  std::string source;  // path on disk
  std::string name;    // name inside the archive
  std::time_t mtime;
  uint64_t size;
};

// A folder's files in listing order, then its sub-folders one by one, depth first.
// Symbolic links to folders are not followed (a link cycle cannot make the walk
// endless); anything that is not a regular file (a FIFO would block) is left out.
void walk(const fs::path& dir, const std::string& prefix, std::vector<ZipEntry>& out) {
  std::vector<std::pair<fs::path, std::string>> subdirs;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    std::string fname = e.path().filename().string();
    std::error_code ec;
    fs::file_status link = e.symlink_status(ec);
    if (fs::is_directory(link)) {
      subdirs.emplace_back(e.path(), prefix + fname + "/");
      continue;
    }
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(ZipEntry{e.path().string(), prefix + fname, st.st_mtime,
                           static_cast<uint64_t>(st.st_size)});
  }
  for (const auto& [path, sub_prefix] : subdirs) walk(path, sub_prefix, out);
}

std::string zip_error_text(zip_t* za) { return zip_strerror(za); }

// Files up to this size are deflated ahead on worker threads and handed to libzip as
// finished Deflate data; larger ones (a model file) are streamed by libzip itself.
constexpr uint64_t kDeflateAheadMax = 8ull << 20;
constexpr uint64_t kDeflateAheadBudget = 64ull << 20;

// A libzip source over one entry deflated ahead. libzip takes data whose stat names
// a compression method as already compressed and copies it with the given CRC and
// sizes, as it does when it copies entries between archives.
struct AheadSource {
  DeflateAhead* ahead;
  size_t item;
  std::time_t mtime;
  std::string* first_error;
  size_t pos = 0;
  const DeflateAhead::Result* result = nullptr;
  zip_error_t error{};
};

zip_int64_t ahead_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<AheadSource*>(user);
  auto fetch = [&]() -> bool {
    s->result = &s->ahead->wait(s->item);
    if (s->result->error.empty()) return true;
    if (s->first_error->empty()) *s->first_error = s->result->error;
    zip_error_set(&s->error, ZIP_ER_READ, 0);
    return false;
  };
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->pos = 0;
      return fetch() ? 0 : -1;
    case ZIP_SOURCE_READ: {
      const std::string& d = s->result->data;
      size_t n = std::min<size_t>(len, d.size() - s->pos);
      std::memcpy(data, d.data() + s->pos, n);
      s->pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      s->ahead->release(s->item);
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t) || !fetch()) return -1;
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid =
          ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_MTIME;
      st->size = s->result->size;
      st->comp_size = s->result->data.size();
      st->comp_method = ZIP_CM_DEFLATE;
      st->crc = s->result->crc;
      st->mtime = s->mtime;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_READABLE;
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

zip_source_t* ahead_source(zip_t* za, DeflateAhead& ahead, size_t item, std::time_t mtime,
                           std::string& error) {
  auto* ctx = new AheadSource{&ahead, item, mtime, &error};
  zip_error_init(&ctx->error);
  zip_source_t* src = zip_source_function(za, ahead_callback, ctx);
  if (!src) {
    zip_error_fini(&ctx->error);
    delete ctx;
  }
  return src;
}

}  // namespace

void write_library_zip(const fs::path& library_root, const fs::path& dest) {
  // Last to go: the deflated data and the workers' buffers, freed, go back to the
  // system once the archive is written.
  struct ReleaseAtEnd {
    ~ReleaseAtEnd() { release_free_memory(); }
  } release_at_end;
  std::vector<ZipEntry> entries;
  walk(library_root, "", entries);
  if (entries.empty()) {
    // libzip removes an archive that would be empty instead of writing it; an empty
    // library still gets a valid archive: the end-of-central-directory record alone.
    write_file_atomic(dest, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    return;
  }

  std::vector<std::string> small;
  std::vector<uint64_t> small_sizes;
  std::vector<size_t> item_of(entries.size(), SIZE_MAX);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].size > kDeflateAheadMax) continue;
    item_of[i] = small.size();
    small.push_back(entries[i].source);
    small_sizes.push_back(entries[i].size);
  }
  // As many deflating threads as the process may run on (its affinity mask), which
  // taskset or a container narrows; the consumer is one more, mostly waiting.
  unsigned threads = std::clamp(usable_cpu_count(), 1u, 16u);
  // Declared before the archive: libzip calls into it until zip_close or zip_discard.
  DeflateAhead ahead(std::move(small), threads, kDeflateAheadBudget, std::move(small_sizes));
  std::string worker_error;

  int err = 0;
  zip_t* za = zip_open(dest.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw std::runtime_error("cannot create " + dest.string() + ": " + text);
  }
  try {
    for (size_t i = 0; i < entries.size(); ++i) {
      const ZipEntry& e = entries[i];
      bool ahead_item = item_of[i] != SIZE_MAX;
      zip_source_t* src = ahead_item ? ahead_source(za, ahead, item_of[i], e.mtime, worker_error)
                                     : zip_source_file(za, e.source.c_str(), 0, -1);
      if (!src) throw std::runtime_error(e.source + ": " + zip_error_text(za));
      zip_flags_t enc = is_valid_utf8(e.name) ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_RAW;
      zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, enc);
      if (idx < 0) {
        zip_source_free(src);
        throw std::runtime_error(e.name + ": " + zip_error_text(za));
      }
      auto at = static_cast<zip_uint64_t>(idx);
      bool ok = zip_file_set_mtime(za, at, e.mtime, 0) == 0;
      // Deflate at the compressor's default level (0 asks libzip for it).
      if (ok && !ahead_item) ok = zip_set_file_compression(za, at, ZIP_CM_DEFLATE, 0) == 0;
      if (!ok) throw std::runtime_error(e.name + ": " + zip_error_text(za));
    }
    if (zip_close(za) != 0)
      throw std::runtime_error(worker_error.empty() ? zip_error_text(za) : worker_error);
  } catch (...) {
    zip_discard(za);
    throw;
  }
}

json export_library_zip(const fs::path& library_root, const ShowDialog& show,
                        std::chrono::system_clock::time_point today) {
  std::error_code ec;
  if (!fs::is_directory(library_root, ec)) return json{{"success", false}, {"error", "no_library"}};
  std::time_t t = std::chrono::system_clock::to_time_t(today);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string proposed = fmt::format("karvelt_library_export_{:04}-{:02}-{:02}.zip",
                                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::optional<std::string> chosen =
      ask_one_path(show, library_dialogs::export_library_zip(proposed));
  if (!chosen) return json{{"success", false}, {"error", "cancelled"}};
  std::string path = *chosen;
  if (!(path.size() >= 4 &&
        starts_with_ci_ascii(std::string_view(path).substr(path.size() - 4), ".zip")))
    path += ".zip";
  try {
    write_library_zip(library_root, path);
    return json{{"success", true}, {"path", path}};
  } catch (const std::exception& e) {
    return json{{"success", false}, {"error", e.what()}};
  }
}

bool save_token(FileManager& files, const ShowDialog& show, const std::string& b64_data,
                const std::string& name) {
  std::optional<std::string> path = ask_one_path(show, library_dialogs::save_token(name));
  if (!path) return false;
  return files.save_base64_image(b64_data, *path);
}

bool save_session_log(const ShowDialog& show, const std::string& content,
                      const std::string& filename, LibraryChanges* library) {
  try {
    std::optional<std::string> path =
        ask_one_path(show, library_dialogs::save_session_log(filename));
    if (!path) return false;
    write_file_atomic(*path, content);
    if (library) library->written(*path);
    return true;
  } catch (const std::exception& e) {
    log_line(std::string("[API] save_session_log error: ") + e.what());
    return false;
  }
}

}  // namespace karvelt
