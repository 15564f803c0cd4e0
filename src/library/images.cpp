/*
 * Turns local files and remote addresses into JSON results for the pages: success carries a data
 * URL or a saved path, failure carries an error text. Both remote functions build their request in
 * one helper, so scheme and size limits hold for each. Saving makes one attempt and announces the
 * new file to the library's listeners, while fetching retries and touches no disk.
 */
#include "library/images.h"

#include <ctime>
#include <thread>

#include "common/base64.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/http_client.h"

namespace karvelt {
namespace fs = std::filesystem;
namespace {

json failure(const std::string& error) { return json{{"success", false}, {"error", error}}; }

HttpRequest image_get(const std::string& url, long timeout_ms) {
  HttpRequest req;
  req.url = url;
  req.timeout_ms = timeout_ms;
  req.follow_redirects = true;
  req.protocols = "http,https";
  req.max_body_bytes = kMaxImageBytes;
  return req;
}

}  // namespace

std::string image_media_type(const fs::path& path) {
  std::string ext = path.extension().string();
  // extension() includes the dot, so ".JPG" becomes "jpg"; the empty check keeps substr(1) from
  // throwing on a name without an extension.
  if (!ext.empty()) ext = to_lower(ext.substr(1));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif" || ext == "webp") return "image/" + ext;
  return "image/png";
}

json read_local_image(const std::string& path) {
  try {
    if (path.empty() || !fs::exists(path)) return failure("File not found");
    if (fs::is_directory(path)) return failure(path + ": Is a directory");
    std::string bytes = read_file_bytes(path);
    return json{{"success", true},
                {"image", "data:" + image_media_type(path) + ";base64," + base64_encode(bytes)}};
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

json save_image_from_url(LibraryChanges& library, const std::string& url,
                         const std::string& filename_hint) {
  try {
    fs::path dir = library.root() / "generated_images";
    fs::create_directories(dir);
    HttpResponse r = http_request(image_get(url, 60000));
    if (!r.ok()) return failure(r.error);
    if (r.status != 200) return failure("HTTP " + std::to_string(r.status));
    // The cut counts code points, not bytes, so a multi-byte character is not split at the limit
    // of 40.
    std::string stem =
        filename_hint.empty() ? "generated" : cut_code_points(sanitize_filename(filename_hint), 40);
    fs::path file = dir / (stem + "_" + std::to_string(std::time(nullptr)) + ".png");
    // Written before it is announced, because listeners may read the file at once.
    write_file_atomic(file, r.body);
    library.written(file);
    return json{{"success", true}, {"path", file.string()}};
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

// Any status but 200, or a 200 with an empty body, uses up an attempt just as a failed request
// does.
json fetch_image_as_base64(const std::string& url, const ImageFetchOptions& options) {
  for (int attempt = 1; attempt <= options.attempts; ++attempt) {
    HttpResponse r = http_request(image_get(url, options.timeout_ms));
    if (!r.ok()) {
      log_line("[Image] Versuch " + std::to_string(attempt) + " Fehler: " + r.error);
    } else if (r.status == 200 && !r.body.empty()) {
      // Parameters are dropped: "image/jpeg; charset=x" gives "image/jpeg". Without a semicolon,
      // find returns npos and the whole value stays.
      std::string type =
          r.content_type.empty() ? "image/png" : r.content_type.substr(0, r.content_type.find(';'));
      return json{{"success", true},
                  {"image", "data:" + type + ";base64," + base64_encode(r.body)}};
    } else {
      log_line("[Image] Versuch " + std::to_string(attempt) + ": HTTP " + std::to_string(r.status));
    }
    // No pause follows the last attempt: the defaults of 3 attempts and 5000 ms wait 10 s in
    // total.
    if (attempt < options.attempts) {
      if (options.sleep)
        options.sleep(options.pause);
      else
        std::this_thread::sleep_for(options.pause);
    }
  }
  return failure("Pollinations nicht erreichbar. Bitte erneut versuchen.");
}

}  // namespace karvelt
