#include "update/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/base64.h"
#include "common/log.h"
#include "platform/http_client.h"

namespace karvelt {
namespace fs = std::filesystem;

// ---------------------------------------------------------------- versions

std::vector<std::string> parse_version(std::string_view text) {
  const std::vector<std::string> zero{"0", "0", "0"};
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return zero;
    for (char c : part)
      if (c < '0' || c > '9') return zero;  // ASCII digits only: no sign, space or other script
    size_t first = part.find_first_not_of('0');
    parts.emplace_back(first == std::string_view::npos ? std::string_view("0")
                                                       : part.substr(first));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

int compare_versions(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // Without leading zeros the longer digit string is the larger number.
    if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
    if (int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool version_is_newer(std::string_view candidate, std::string_view current) {
  return compare_versions(parse_version(candidate), parse_version(current)) > 0;
}

// ---------------------------------------------------------------- the check

json check_for_updates(const std::string& service_url, const std::string& current_version) {
  const std::string fallback = service_url + "/#download";
  try {
    HttpRequest req;
    req.url = service_url + "/updates/latest.json";
    req.headers = {{"User-Agent", kUpdateUserAgent}};
    req.connect_timeout_ms = 5000;
    req.timeout_ms = 5000;
    req.follow_redirects = true;
    req.max_body_bytes = kManifestMaxBytes;
    HttpResponse resp = http_request(req);
    if (!resp.ok()) throw std::runtime_error(resp.error);
    if (resp.status != 200) {
      json out = json::object();
      out["success"] = false;
      out["error"] = "Server Fehler: " + std::to_string(resp.status);
      out["notes"] = "Konnte Daten nicht laden. Code: " + std::to_string(resp.status);
      out["url"] = fallback;
      return out;
    }
    json manifest;
    try {
      manifest = parse_json(resp.body);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("Antwort ist kein JSON: ") + e.what());
    }
    if (!manifest.is_object()) throw std::runtime_error("Antwort ist kein JSON-Objekt");
    auto text_or = [&](const char* key, const std::string& fallback_value) {
      auto it = manifest.find(key);
      return it != manifest.end() && it->is_string() ? it->get<std::string>() : fallback_value;
    };
    auto v = manifest.find("version");
    if (v != manifest.end() && !v->is_string()) throw std::runtime_error("version ist kein Text");
    const std::string latest = text_or("version", "0.0.0");
    const std::string notes = text_or("notes", "Keine Patch-Notes verfügbar.");
    json out = json::object();
    out["success"] = true;
    out["update_available"] = version_is_newer(latest, current_version);
    out["latest_version"] = latest;
    out["current_version"] = current_version;
    out["notes"] = notes;
    out["changelog"] = notes;
    out["url"] = text_or("page_url", fallback);
    out["is_direct_file"] = true;
    out["download_url"] = text_or("download_url", fallback);
    return out;
  } catch (const std::exception& e) {
    log_line(std::string("[UPDATE] Verbindungsfehler: ") + e.what());
    json out = json::object();
    out["success"] = false;
    out["error"] = e.what();
    out["notes"] = "Verbindungsfehler (Check Internet/DNS).";
    out["url"] = fallback;
    return out;
  }
}

// ---------------------------------------------------------------- signature

std::string parse_update_key(std::string_view hex) {
  if (hex.size() != 64) return "";
  std::string out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 64; i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return "";
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string decode_signature(const std::string& body) {
  if (body.size() == 64) return body;
  std::string compact;
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/' || c == '=';
    if (!b64) throw std::runtime_error("Signatur ist weder 64 Bytes noch Base64");
    compact.push_back(c);
  }
  std::string raw;
  try {
    raw = base64_decode_lenient(compact);
  } catch (const std::exception&) {
    throw std::runtime_error("Signatur ist kein gültiges Base64");
  }
  if (raw.size() != 64)
    throw std::runtime_error("Signatur hat " + std::to_string(raw.size()) + " statt 64 Bytes");
  return raw;
}

namespace {

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  if (!e) return "unbekannt";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// A read-only mapping of a whole file; unmapped and closed on every path.
class MappedFile {
 public:
  explicit MappedFile(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0)
      throw std::runtime_error("kann " + path.string() + " nicht öffnen: " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
      throw std::runtime_error(path.string() + " ist keine Datei");
    size_ = static_cast<size_t>(st.st_size);
    if (size_ == 0) throw std::runtime_error(path.string() + " ist leer");
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (data_ == MAP_FAILED) {
      data_ = nullptr;
      throw std::runtime_error("kann " + path.string() +
                               " nicht abbilden: " + std::strerror(errno));
    }
  }
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }
  size_t size() const { return size_; }

 private:
  int fd_ = -1;
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

void verify_file_signature(const fs::path& file, const std::string& signature,
                           const std::string& raw_key) {
  if (raw_key.size() != 32) throw std::runtime_error("kein gültiger Update-Schlüssel eingestellt");
  if (signature.size() != 64) throw std::runtime_error("Signatur hat nicht 64 Bytes");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(raw_key.data()),
                                  raw_key.size()),
      &EVP_PKEY_free);
  if (!key) throw std::runtime_error("Update-Schlüssel unbrauchbar: " + openssl_error());
  MappedFile map(file);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    throw std::runtime_error("Signaturprüfung nicht möglich: " + openssl_error());
  // Pure Ed25519 takes the whole message at once (no streaming in OpenSSL 3.0).
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), map.data(), map.size());
  if (rc != 1) {
    ERR_clear_error();
    throw std::runtime_error("Signatur ungültig");
  }
}

// ---------------------------------------------------------------- unpacking

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// An entry name that stays inside the destination: relative, "/"-separated, no
// empty, "." or ".." parts, no backslash or control characters.
bool safe_entry_name(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  std::string_view n = name;
  if (n.back() == '/') n.remove_suffix(1);
  if (n.empty()) return false;
  for (;;) {
    size_t slash = n.find('/', start);
    std::string_view part =
        n.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (unsigned char c : part)
      if (c < 0x20 || c == '\\' || c == 0x7f) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

void make_dirs(const fs::path& dest, const fs::path& rel) {
  fs::path cur = dest;
  for (const auto& part : rel) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
      throw std::runtime_error("kann Ordner " + cur.string() +
                               " nicht anlegen: " + std::strerror(errno));
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw std::runtime_error(cur.string() + " ist kein Ordner");
  }
}

}  // namespace

void unpack_bundle(const fs::path& zip_path, const fs::path& dest, const UnpackLimits& limits) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(zip_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw std::runtime_error("ZIP nicht lesbar: " + why);
  }
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  if (count < 0 || static_cast<uint64_t>(count) > limits.max_entries)
    throw std::runtime_error("ZIP hat zu viele Einträge (" + std::to_string(count) + ")");

  struct Entry {
    zip_uint64_t index;
    std::string name;
    bool dir;
    uint64_t size;
    mode_t mode;
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  // Every entry is checked before the first byte is written.
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
      throw std::runtime_error("ZIP-Eintrag " + std::to_string(i) + " nicht lesbar");
    std::string name = st.name;
    if (!safe_entry_name(name))
      throw std::runtime_error("unzulässiger Pfad im ZIP: " + name.substr(0, 200));
    bool dir = name.back() == '/';
    mode_t mode = dir ? 0755 : 0644;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(z.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attr) ==
            0 &&
        opsys == ZIP_OPSYS_UNIX) {
      mode_t m = static_cast<mode_t>(attr >> 16);
      mode_t type = m & S_IFMT;
      if (type == S_IFLNK)
        throw std::runtime_error("symbolischer Link im ZIP: " + name.substr(0, 200));
      if (type != 0 && type != S_IFREG && type != S_IFDIR)
        throw std::runtime_error("Sonderdatei im ZIP: " + name.substr(0, 200));
      if (type == S_IFDIR) dir = true;
      if (!dir && (m & 0111)) mode = 0755;
    }
    total += st.size;
    if (total > limits.max_total_bytes) throw std::runtime_error("ZIP ist entpackt zu groß");
    entries.push_back({static_cast<zip_uint64_t>(i), name, dir, st.size, mode});
  }

  if (::mkdir(dest.c_str(), 0700) != 0)
    throw std::runtime_error("kann " + dest.string() + " nicht anlegen: " + std::strerror(errno));
  std::vector<char> buf(64 << 10);
  for (const Entry& e : entries) {
    fs::path rel = fs::path(e.name).lexically_normal();
    if (e.dir) {
      make_dirs(dest, rel);
      continue;
    }
    if (rel.has_parent_path()) make_dirs(dest, rel.parent_path());
    fs::path out = dest / rel;
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, e.mode);
    if (fd < 0)
      throw std::runtime_error("kann " + out.string() +
                               " nicht schreiben: " + std::strerror(errno));
    zip_file_t* zf = zip_fopen_index(z.get(), e.index, 0);
    if (!zf) {
      ::close(fd);
      throw std::runtime_error("ZIP-Eintrag nicht lesbar: " + e.name.substr(0, 200));
    }
    uint64_t written = 0;
    std::string failure;
    for (;;) {
      zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
      if (n < 0) {
        failure = std::string("ZIP-Eintrag beschädigt: ") + zip_file_strerror(zf);
        break;
      }
      if (n == 0) break;
      written += static_cast<uint64_t>(n);
      if (written > e.size) {
        failure = "ZIP-Eintrag länger als angegeben";
        break;
      }
      const char* p = buf.data();
      size_t left = static_cast<size_t>(n);
      while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          failure = "kann " + out.string() + " nicht schreiben: " + std::strerror(errno);
          break;
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
      if (!failure.empty()) break;
    }
    zip_fclose(zf);
    if (failure.empty() && written != e.size) failure = "ZIP-Eintrag kürzer als angegeben";
    if (::close(fd) != 0 && failure.empty()) failure = "kann " + out.string() + " nicht schreiben";
    if (!failure.empty()) throw std::runtime_error(failure);
  }
  struct stat st {};
  fs::path exe = dest / "karvelt";
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::runtime_error("Bundle ohne Programmdatei karvelt");
  fs::path web = dest / "web_creator";
  if (::lstat(web.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error("Bundle ohne Ordner web_creator");
  if (::chmod(exe.c_str(), 0755) != 0)
    throw std::runtime_error("kann karvelt nicht ausführbar machen: " +
                             std::string(std::strerror(errno)));
}

// ---------------------------------------------------------------- private folder

fs::path make_private_update_dir(const fs::path& temp_dir) {
  const std::string prefix = "karvelt-update-";
  // Older job folders of this user go first; another user's are left alone.
  if (DIR* d = ::opendir(temp_dir.c_str())) {
    while (dirent* ent = ::readdir(d)) {
      std::string name = ent->d_name;
      if (name.rfind(prefix, 0) != 0 || name.size() != prefix.size() + 6) continue;
      fs::path p = temp_dir / name;
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        continue;
      std::error_code ec;
      fs::remove_all(p, ec);  // removes links inside, never what they point to
    }
    ::closedir(d);
  }
  std::string templ = (temp_dir / (prefix + "XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data()))
    throw std::runtime_error("kann keinen privaten Ordner in " + temp_dir.string() +
                             " anlegen: " + std::strerror(errno));
  return fs::path(buf.data());
}

// ---------------------------------------------------------------- the job

bool run_update_job(const UpdateJobConfig& config, const UpdateJobHooks& hooks) {
  auto report = [&](int percent) {
    if (hooks.progress) hooks.progress(percent);
  };
  fs::path dir;
  std::string step = "Vorbereitung";
  try {
    // The key first: without one nothing is downloaded, let alone started.
    if (config.raw_key.size() != 32)
      throw std::runtime_error("kein gültiger Update-Schlüssel eingestellt");
    dir = make_private_update_dir(config.temp_dir);
    const fs::path zip_path = dir / "update.zip";

    step = "Download";
    HttpRequest req;
    req.url = config.download_url;
    req.headers = {{"User-Agent", kUpdateUserAgent}};
    req.connect_timeout_ms = config.connect_timeout_ms;
    req.idle_timeout_ms = config.idle_timeout_ms;
    req.timeout_ms = 0;
    req.follow_redirects = true;
    DownloadOptions opts;
    opts.chunk_bytes = 64u << 10;
    opts.keep_partial = true;
    int last = -1;
    opts.on_progress = [&](uint64_t done, uint64_t total) {
      if (total == 0) return true;
      int percent = static_cast<int>(std::min<uint64_t>(done, total) * 100 / total);
      // 100 is reported once, after the last chunk.
      if (percent != last && percent < 100) {
        last = percent;
        report(percent);
      }
      return true;
    };
    HttpStreamResult r = http_download_to_file(req, zip_path, opts);
    if (!r.ok()) throw std::runtime_error(r.error);
    report(100);

    step = "Signatur";
    HttpRequest sig_req;
    sig_req.url = config.download_url + ".sig";
    sig_req.headers = {{"User-Agent", kUpdateUserAgent}};
    sig_req.connect_timeout_ms = config.connect_timeout_ms;
    sig_req.timeout_ms = config.idle_timeout_ms;
    sig_req.max_body_bytes = 1024;
    HttpResponse sig = http_request(sig_req);
    if (!sig.ok()) throw std::runtime_error("Signatur nicht ladbar: " + sig.error);
    if (sig.status != 200)
      throw std::runtime_error("Signatur nicht ladbar: HTTP " + std::to_string(sig.status));
    verify_file_signature(zip_path, decode_signature(sig.body), config.raw_key);

    step = "Entpacken";
    const fs::path bundle = dir / "bundle";
    unpack_bundle(zip_path, bundle, config.limits);

    step = "Start";
    std::string error;
    pid_t pid = hooks.spawn(
        {(bundle / "karvelt").string(), "--install", config.running_executable.string()}, &error);
    if (pid <= 0) throw std::runtime_error("neue Version nicht startbar: " + error);
    std::this_thread::sleep_for(std::chrono::milliseconds(config.hand_off_delay_ms));
    if (hooks.hand_off) hooks.hand_off();
    return true;
  } catch (const std::exception& e) {
    log_line(std::string("[UPDATE] Fehler beim Download: ") + e.what());
    std::cerr << "[UPDATE] Schritt: " << step << "; Adresse: " << config.download_url
              << "; Ordner: " << (dir.empty() ? std::string("-") : dir.string())
              << "; Fehler: " << e.what() << std::endl;
    report(-1);
    return false;
  }
}

bool Updater::start(const std::string& download_url) {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    log_line("[UPDATE] Download läuft bereits.");
    return false;
  }
  UpdateJobConfig config = base_;
  config.download_url = download_url;
  std::thread([this, config] {
    // After a hand-off the program is ending: no second job starts.
    if (!run_update_job(config, hooks_)) running_.store(false, std::memory_order_release);
  }).detach();
  return true;
}

}  // namespace karvelt
