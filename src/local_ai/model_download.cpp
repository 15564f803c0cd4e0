/*
 * Fetches the model file through a StreamedGet into a partial file and gives it its final name as
 * the last step. The transfer's two callbacks do the work: the first judges status and length, the
 * second gathers the body into fixed chunks that are written, hashed and shown in the window. Both
 * share the counters and error strings of one call, and the code after the transfer reads these in
 * a fixed order to tell a write error, an HTTP error, a closed window and a broken connection
 * apart.
 */
#include "local_ai/model_download.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#ifndef KARVELT_MODEL_URL
#define KARVELT_MODEL_URL ""
#endif
#ifndef KARVELT_MODEL_SHA256
#define KARVELT_MODEL_SHA256 ""
#endif

namespace karvelt {
namespace fs = std::filesystem;
namespace {

std::string hex(const unsigned char* bytes, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // High half first: 0xA7 gives digits[10] and digits[7], so "a7".
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// The checksum is compared byte for byte with hex(), which writes lower case, so A-F must be
// folded first.
std::string lower(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'F') ? static_cast<char>(c + 32) : c;
  return s;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

ModelSource ModelSource::with_build_defaults(const std::string& url, const std::string& sha256) {
  ModelSource s;
  s.url = url.empty() ? KARVELT_MODEL_URL : url;
  s.sha256 = lower(sha256.empty() ? KARVELT_MODEL_SHA256 : sha256);
  return s;
}

// Appends to the whole name, where replace_extension would drop ".gguf". The result stays in the
// target's folder, so the final rename moves nothing between folders.
fs::path partial_path(const fs::path& target) {
  fs::path p = target;
  p += ".part";
  return p;
}

// download_model_file addresses its widgets by the names "bar" and "status", and the maximum of
// 100 matches the percentages it sends.
ToolWindowSpec model_download_window_spec() {
  ToolWindowSpec spec;
  spec.title = "Karvelt AI Setup";
  spec.width = 400;
  spec.height = 150;
  spec.centred = true;
  ToolWidget intro;
  intro.kind = ToolWidget::Kind::kLabel;
  intro.name = "label";
  intro.text = "Lade Offline-Gehirn (4GB)...\nBitte warten.";
  intro.font_family = "Arial";
  intro.font_points = 10;
  intro.pad_top = intro.pad_bottom = 10;
  ToolWidget bar;
  bar.kind = ToolWidget::Kind::kProgress;
  bar.name = "bar";
  bar.length = 300;
  bar.maximum = 100;
  bar.pad_top = bar.pad_bottom = 10;
  ToolWidget status;
  status.kind = ToolWidget::Kind::kLabel;
  status.name = "status";
  status.text = "Verbinde...";
  status.font_family = "Arial";
  status.font_points = 8;
  spec.widgets = {intro, bar, status};
  return spec;
}

DownloadOutcome download_model_file(ToolWindow& window, const ModelSource& source,
                                    const fs::path& target, const StreamedGet& get) {
  DownloadOutcome out;
  if (source.url.empty()) {
    out.error = "keine Download-Adresse für das Modell gesetzt";
    return out;
  }
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) {
    out.error = "Ordner " + target.parent_path().string() + " nicht anlegbar: " + ec.message();
    return out;
  }
  const fs::path part = partial_path(target);
  // "wb" empties a partial file left by an earlier try: a download starts over and is not resumed.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(part.c_str(), "wb"));
  if (!file) {
    out.error = part.string() + ": " + std::strerror(errno);
    return out;
  }
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest;
  if (!source.sha256.empty()) {
    digest.reset(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
      out.error = "SHA-256 nicht verfügbar";
      return out;
    }
  }

  std::uint64_t size = 0;  // 0: unknown, as an answer without content-length
  std::uint64_t downloaded = 0;
  std::string write_error;
  std::string http_error;
  std::vector<char> chunk;
  chunk.reserve(kDownloadChunkBytes);

  // Writes the chunk gathered so far and shows the progress it makes.
  auto flush = [&]() -> bool {
    // Empty when the body ended exactly on a chunk border; the closing flush then has nothing to
    // write.
    if (chunk.empty()) return true;
    if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
      write_error = part.string() + ": " + std::strerror(errno);
      return false;
    }
    if (digest) EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
    downloaded += chunk.size();
    chunk.clear();
    if (size > 0) {
      // With 4,000,000,000 bytes promised and 1,073,741,824 written this is 26, shown as "26%
      // geladen (1024 MB)".
      std::uint64_t perc = downloaded * 100 / size;
      window.set_value("bar", static_cast<int>(std::min<std::uint64_t>(perc, 100)));
      window.set_text("status", std::to_string(perc) + "% geladen (" +
                                    std::to_string(downloaded / kDownloadChunkBytes) + " MB)");
    }
    return true;
  };

  std::string failure = get(
      source.url,
      [&](const StreamStart& start) {
        if (start.status < 200 || start.status > 299) {
          http_error = "HTTP " + std::to_string(start.status);
          return false;
        }
        size = start.content_length.value_or(0);
        return !window.closed();
      },
      [&](std::string_view data) {
        // A piece may straddle a chunk border: with 1,000,000 bytes gathered and 100,000 arriving,
        // 48,576 fill the chunk, it is flushed, and the other 51,424 begin the next.
        while (!data.empty()) {
          std::size_t take = std::min(data.size(), kDownloadChunkBytes - chunk.size());
          chunk.insert(chunk.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
          data.remove_prefix(take);
          if (chunk.size() == kDownloadChunkBytes && !flush()) return false;
        }
        return !window.closed();
      });

  // A callback that answers false makes the transfer report some text of its own, so the causes
  // noted by the callbacks are looked at before `failure`.
  if (!write_error.empty()) {
    out.error = write_error;
    return out;
  }
  if (!http_error.empty()) {
    out.error = http_error;
    return out;
  }
  if (window.closed()) {
    out.kind = DownloadOutcome::Kind::kCancelled;
    return out;
  }
  if (!failure.empty()) {
    out.error = failure;
    return out;
  }
  if (!flush()) {
    out.error = write_error;
    return out;
  }
  // Buffered bytes can still fail to reach the disk here, so both results count. release() hands
  // the file to this fclose, which keeps FileCloser from closing it twice.
  if (std::fflush(file.get()) != 0 || std::fclose(file.release()) != 0) {
    out.error = part.string() + ": " + std::strerror(errno);
    return out;
  }
  if (size > 0 && downloaded != size) {
    out.error =
        "unvollständig: " + std::to_string(downloaded) + " von " + std::to_string(size) + " Bytes";
    return out;
  }
  if (digest) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(digest.get(), md, &n);
    if (hex(md, n) != source.sha256) {
      out.error = "Prüfsumme stimmt nicht (SHA-256 " + hex(md, n) + ")";
      return out;
    }
  }
  // Last on purpose: the model's name appears only after the length and checksum tests above have
  // passed.
  fs::rename(part, target, ec);
  if (ec) {
    out.error = target.string() + ": " + ec.message();
    return out;
  }
  out.kind = DownloadOutcome::Kind::kDone;
  return out;
}

}  // namespace karvelt
