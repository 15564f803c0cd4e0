// Outgoing HTTP over libcurl: time-outs, redirects, verified TLS, custom headers,
// bodies, size limits; streamed answers handed out chunk by chunk or line by line,
// and downloads straight into a file.
// Nothing outside this file pair includes curl's headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace karvelt {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long connect_timeout_ms = 10000;
  long timeout_ms = 30000;  // whole transfer; 0: none
  // Fails the transfer when no byte moved for this long once connected (waiting for
  // the answer's head counts as well); 0: none. Checked about once a second.
  long idle_timeout_ms = 0;
  bool follow_redirects = true;
  long max_redirects = 10;
  // Schemes allowed for the first request and every redirect ("http,https").
  std::string protocols = "http,https";
  // Answers longer than this fail with "response too large"; 0: no limit.
  uint64_t max_body_bytes = 0;
  // Asks for the body as stored ("Accept-Encoding: identity") and hands it on
  // undecoded, so content-length counts exactly the bytes received. Downloads set it,
  // and so do streams read as they arrive: a compressing server holds its output
  // back until its compressor flushes.
  bool identity_encoding = false;
};

struct HttpResponse {
  long status = 0;  // 0 when no answer arrived
  std::string body;
  std::string content_type;  // as sent, parameters included
  std::string error;         // non-empty when the transfer failed
  bool ok() const { return error.empty(); }
};

HttpResponse http_request(const HttpRequest& request);

// ---------------------------------------------------------------------------
// Streamed transfers.

// The answer's status line and headers (of the last answer when redirects were
// followed), known before the first byte of the body.
struct HttpHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::optional<uint64_t> content_length;                    // none when not sent
  // The first header of that name (any case), or "".
  std::string header(std::string_view name) const;
};

struct HttpStreamHandlers {
  // Once, before the first chunk (also for an answer without a body). false stops
  // the transfer.
  std::function<bool(const HttpHead&)> on_head;
  // Each piece of the body as it arrives, in order. false stops the transfer.
  std::function<bool(std::string_view)> on_chunk;
};

struct HttpStreamResult {
  HttpHead head;          // status 0 when no answer arrived
  uint64_t received = 0;  // body bytes handed to on_chunk
  bool stopped = false;   // a handler asked to stop; not an error by itself
  std::string error;      // non-empty when the transfer failed
  bool ok() const { return error.empty(); }
};

// Runs `request` and hands the answer out as it arrives; nothing of the body is
// kept. `max_body_bytes` is not applied (the handlers decide).
HttpStreamResult http_stream(const HttpRequest& request, const HttpStreamHandlers& handlers);

// Cuts a byte stream into lines at LF; a CR before the LF is dropped. A line longer
// than `max_line_bytes` (without its terminator) is never held whole: the splitter
// stops and reports it.
class LineSplitter {
 public:
  using OnLine = std::function<bool(std::string_view line)>;  // false: stop
  explicit LineSplitter(size_t max_line_bytes) : max_(max_line_bytes) {}

  // Feeds the next bytes; calls `on_line` for every line they complete. Answers false
  // once `on_line` has asked to stop or a line grew too long (then `too_long()`).
  bool feed(std::string_view bytes, const OnLine& on_line);
  // The end of the stream: a last line without a terminator is handed out.
  bool finish(const OnLine& on_line);
  bool too_long() const { return too_long_; }

 private:
  size_t max_;
  std::string pending_;
  bool too_long_ = false;
  bool stopped_ = false;
};

// A streamed request read line by line (LF or CR LF; a last line without a line
// break counts). A line over `max_line_bytes` fails the transfer with
// "line longer than N bytes".
HttpStreamResult http_stream_lines(const HttpRequest& request,
                                   const std::function<bool(const HttpHead&)>& on_head,
                                   const LineSplitter::OnLine& on_line, size_t max_line_bytes);

struct DownloadOptions {
  // The body is written in pieces of this size; `on_progress` runs after each.
  size_t chunk_bytes = 1u << 20;
  // (bytes written so far, content-length or 0 when unknown); false stops (failure).
  std::function<bool(uint64_t done, uint64_t total)> on_progress;
  // Sees every byte in order before it is written (a checksum, say).
  std::function<void(std::string_view)> on_bytes;
  // A failed download leaves "<target>.part" in place (for the user to see or
  // resume); otherwise it is removed.
  bool keep_partial = false;
};

// Downloads `request` into "<target>.part" and renames it to `target` once the whole
// body is on disk (flushed, its length as announced). An answer other than 2xx, a
// short body, a write failure or a stop is a failure, and `target` is left as it
// was. `identity_encoding` is always set.
HttpStreamResult http_download_to_file(HttpRequest request, const std::filesystem::path& target,
                                       const DownloadOptions& options = {});

}  // namespace karvelt
