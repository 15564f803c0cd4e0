// Small signed bundles for the update tests: ZIPs built with libzip, signed with a
// fresh Ed25519 key, in a temporary folder removed at the end of a test.
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json_io.h"

namespace karvelt::testing_support {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("kv-upd-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { remove(); }
  // Removes the folder and everything in it; the destructor does the same.
  void remove() {
    std::error_code ec;
    // Read-only folders of a test get their write bit back first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    ::chmod(path_.c_str(), 0755);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ZipEntry {
  std::string name;
  std::string content;
  enum class Kind { kFile, kDir, kLink } kind = Kind::kFile;
  mode_t mode = 0644;
};

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open");
  for (const ZipEntry& e : entries) {
    zip_int64_t idx;
    if (e.kind == ZipEntry::Kind::kDir) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip copies the bytes when the archive is written, so the source keeps them.
      zip_source_t* src = nullptr;
      if (e.content.empty()) {
        src = zip_source_buffer(z, nullptr, 0, 0);
      } else {
        void* copy = std::malloc(e.content.size());
        std::memcpy(copy, e.content.data(), e.content.size());
        src = zip_source_buffer(z, copy, e.content.size(), 1);
      }
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(z));
    mode_t type = e.kind == ZipEntry::Kind::kDir    ? S_IFDIR
                  : e.kind == ZipEntry::Kind::kLink ? S_IFLNK
                                                    : S_IFREG;
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(type | e.mode) << 16);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
}

// A fresh Ed25519 key pair: signs files, answers its public key as hex.
class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!key_) throw std::runtime_error("keygen");
  }
  ~Signer() { EVP_PKEY_free(key_); }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  std::string public_hex() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
      out.push_back(hex[raw[i] >> 4]);
      out.push_back(hex[raw[i] & 15]);
    }
    return out;
  }
  std::string sign(const std::string& bytes) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(bytes.data()),
                   bytes.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
  }

 private:
  EVP_PKEY* key_;
};

// A bundle's entries: `karvelt` a script that writes its arguments (one a line) to
// `record`, a page, and `extra` bytes of incompressible filler.
inline std::vector<ZipEntry> recorder_bundle(const std::filesystem::path& record,
                                             size_t filler = 0) {
  std::string script =
      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() + "'\n";
  std::vector<ZipEntry> e{{"karvelt", script, ZipEntry::Kind::kFile, 0644},
                          {"web_creator/", "", ZipEntry::Kind::kDir, 0755},
                          {"web_creator/index.html", "<!doctype html><title>new</title>"}};
  if (filler) {
    std::string bytes(filler, '\0');
    uint64_t x = 88172645463325252ull;
    for (char& c : bytes) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    e.push_back({"assets/filler.bin", bytes});
  }
  return e;
}

}  // namespace karvelt::testing_support
