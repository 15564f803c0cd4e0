/*
 * Runs HTTP requests over libcurl and offers them as a buffered answer, a stream of chunks, a
 * stream of lines or a file on disk. Every form ends in perform(), which sets up a curl handle,
 * points its callbacks at one Transfer on the caller's stack and turns the outcome into an error
 * text. The line reader and the download are built on http_stream(): their handlers refuse bytes
 * by answering false, which ends the transfer with stopped set, and the wrapper then decides
 * whether that stop was a failure. Calls block until the transfer ends, and handlers run on the
 * calling thread.
 */
#include "platform/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace karvelt {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// curl's global set-up must be done once before any handle exists; call_once makes concurrent
// first requests wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Touches A to Z alone, so the result does not depend on the process locale.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim_blanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

// One transfer's state, shared by every curl callback.
struct Transfer {
  const HttpRequest* req = nullptr;
  CURL* curl = nullptr;
  // Buffered mode: the body goes here.
  HttpResponse* resp = nullptr;
  // Streamed mode.
  const HttpStreamHandlers* handlers = nullptr;
  HttpStreamResult* stream = nullptr;
  // Keeps on_head to one call: the first body chunk triggers it, and perform() tries again for an
  // answer without a body.
  bool head_delivered = false;

  // on_header() fills this before any body byte arrives, so it is complete when deliver_head()
  // copies it.
  std::vector<std::pair<std::string, std::string>> headers;  // of the current answer
  uint64_t received = 0;
  // curl reports a callback's refusal only as a general write or abort error; these flags keep the
  // real reason for perform() to sort out afterwards.
  bool too_large = false;
  bool stopped = false;
  bool idle_expired = false;
  bool connected = false;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_dl = 0, last_ul = 0;

  void touch() { last_activity = Clock::now(); }

  // Builds the head from what curl knows now; false when the handler stops.
  bool deliver_head() {
    if (head_delivered || !handlers) return true;
    head_delivered = true;
    HttpHead& h = stream->head;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    h.status = status;
    h.headers = headers;
    // curl gives -1 when the server announced no length; content_length then stays empty, which
    // differs from an announced 0.
    curl_off_t len = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
      h.content_length = static_cast<uint64_t>(len);
    if (handlers->on_head && !handlers->on_head(h)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

size_t on_header(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  t->touch();
  std::string_view line(ptr, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // Without this, headers of a redirect would mix with those of the final answer, and
    // HttpHead::header() would find the older one first.
    t->headers.clear();  // a new answer begins (after a redirect or an interim 1xx)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    t->headers.emplace_back(lower_ascii(std::string(line.substr(0, colon))),
                            trim_blanks(line.substr(colon + 1)));
  }
  // Any other count than n would make curl abort the transfer.
  return n;
}

// Receives body bytes for both modes. Returning less than n is how a callback makes curl stop,
// with CURLE_WRITE_ERROR, so a flag is set before each refusal.
size_t on_data(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  t->touch();
  if (t->handlers) {
    if (!t->deliver_head()) return 0;
    t->received += n;
    t->stream->received = t->received;
    if (t->handlers->on_chunk && !t->handlers->on_chunk(std::string_view(ptr, n))) {
      t->stopped = true;
      return 0;
    }
    return n;
  }
  t->received += n;
  // Catches bodies whose size was not announced or that grow when decoded. The chunk that crosses
  // the limit is not appended, so the body never exceeds max_body_bytes.
  if (t->req->max_body_bytes && t->received > t->req->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  t->resp->body.append(ptr, n);
  return n;
}

// curl calls this once the connection stands and before the request is sent. The idle clock starts
// here, leaving name lookup and connecting to the connect time-out.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->touch();
  return CURL_PREREQFUNC_OK;
}

int on_xfer(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // Movement in either direction counts, so a slow upload is not idle. Testing for a difference
  // rather than growth also copes with counters that start over.
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->touch();
    return 0;
  }
  if (t->connected && t->req->idle_timeout_ms > 0 &&
      Clock::now() - t->last_activity > std::chrono::milliseconds(t->req->idle_timeout_ms)) {
    t->idle_expired = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

std::string idle_message(long ms) {
  // 30000 gives "no data for 30 s", while 1500 is no whole number of seconds and gives "no data
  // for 1500 ms".
  if (ms % 1000 == 0) return "no data for " + std::to_string(ms / 1000) + " s";
  return "no data for " + std::to_string(ms) + " ms";
}

// Runs the transfer; answers the error text ("" on success) and the status.
std::string perform(const HttpRequest& req, Transfer& t, long* status_out, std::string* ctype_out) {
  global_init();
  CURL* c = curl_easy_init();
  if (!c) return "curl_easy_init failed";
  t.req = &req;
  t.curl = c;
  // Must outlive the transfer, since curl writes into it; a first byte still zero afterwards means
  // curl left no detail.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The first address and redirect targets have separate settings; both are set so that a redirect
  // cannot switch to a scheme the request does not allow.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, req.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, req.max_redirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeout_ms);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // "" lets curl offer and decode every encoding it knows; identity leaves the body
  // as the server stores it.
  if (!req.identity_encoding) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Karvelt/1.0.56");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  if (req.idle_timeout_ms > 0) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_xfer);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  // Lets curl refuse at once when the announced length is over the limit; on_data() covers the
  // rest. Streams are exempt because their handlers decide.
  if (req.max_body_bytes && !t.handlers)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body_bytes));
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps the pointer without copying, so req.body must stay unchanged until the transfer
    // ends. The explicit size lets bodies containing zero bytes through whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  // curl reads this list during the transfer, so it is freed only after curl_easy_perform() has
  // returned.
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers)
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  if (req.identity_encoding) headers = curl_slist_append(headers, "Accept-Encoding: identity");
  // An empty Expect keeps curl from waiting a second for "100 Continue" on POSTs.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  *status_out = status;
  char* ct = nullptr;
  // The string belongs to the handle and must be copied before the clean-up below.
  if (ctype_out && curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct)
    *ctype_out = ct;

  std::string error;
  if (rc == CURLE_OK && t.handlers && status > 0) t.deliver_head();  // an answer without a body
  // The order matters: an idle abort or an oversized body also makes rc an error, and the specific
  // text must win over curl's general one. A write error caused by a handler's stop yields no
  // error text.
  if (t.idle_expired) {
    error = idle_message(req.idle_timeout_ms);
  } else if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    error = "response too large";
  } else if (rc != CURLE_OK && !(t.stopped && rc == CURLE_WRITE_ERROR)) {
    error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  t.curl = nullptr;
  return error;
}

}  // namespace

// After a failure the body may hold the part that arrived, so callers must check ok() before using
// it.
HttpResponse http_request(const HttpRequest& request) {
  HttpResponse resp;
  Transfer t;
  t.resp = &resp;
  resp.error = perform(request, t, &resp.status, &resp.content_type);
  return resp;
}

std::string HttpHead::header(std::string_view name) const {
  std::string want = lower_ascii(std::string(name));
  for (const auto& [k, v] : headers)
    if (k == want) return v;
  return "";
}

HttpStreamResult http_stream(const HttpRequest& request, const HttpStreamHandlers& handlers) {
  HttpStreamResult result;
  Transfer t;
  t.handlers = &handlers;
  t.stream = &result;
  long status = 0;
  result.error = perform(request, t, &status, nullptr);
  // The head is still blank if the transfer failed between the status line and the first body
  // byte; the status is worth keeping even then.
  if (result.head.status == 0) result.head.status = status;
  result.received = t.received;
  result.stopped = t.stopped;
  return result;
}

// ---------------------------------------------------------------------------

bool LineSplitter::feed(std::string_view bytes, const OnLine& on_line) {
  // Both end states are final: later bytes are refused without calling on_line.
  if (stopped_ || too_long_) return false;
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view part = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl);
    // The limit counts the line without its terminator; an unfinished line may end
    // in the CR of a CR LF, hence one byte of slack until its LF arrives.
    if (pending_.size() + part.size() > max_ + 1) {
      too_long_ = true;
      pending_.clear();
      return false;
    }
    pending_.append(part);
    if (nl == std::string_view::npos) {
      // With a limit of 4, "abcd" plus CR may still turn out to be a four-byte line and waits for
      // its LF, while "abcde" is already too long.
      if (pending_.size() > max_ && pending_.back() != '\r') {
        too_long_ = true;
        pending_.clear();
        return false;
      }
      return true;
    }
    // The view points into pending_, which is cleared right after the call, so on_line must copy
    // what it wants to keep.
    std::string_view line = pending_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > max_) {
      too_long_ = true;
      pending_.clear();
      return false;
    }
    bool go_on = on_line(line);
    pending_.clear();
    bytes.remove_prefix(nl + 1);
    if (!go_on) {
      stopped_ = true;
      return false;
    }
  }
  return true;
}

bool LineSplitter::finish(const OnLine& on_line) {
  if (stopped_ || too_long_) return false;
  if (pending_.empty()) return true;
  std::string last = std::move(pending_);
  pending_.clear();
  if (!last.empty() && last.back() == '\r') last.pop_back();
  if (last.size() > max_) {
    too_long_ = true;
    return false;
  }
  if (!on_line(last)) {
    stopped_ = true;
    return false;
  }
  return true;
}

HttpStreamResult http_stream_lines(const HttpRequest& request,
                                   const std::function<bool(const HttpHead&)>& on_head,
                                   const LineSplitter::OnLine& on_line, size_t max_line_bytes) {
  LineSplitter splitter(max_line_bytes);
  HttpStreamHandlers h;
  h.on_head = on_head;
  h.on_chunk = [&](std::string_view bytes) { return splitter.feed(bytes, on_line); };
  HttpStreamResult r = http_stream(request, h);
  // A last line without a terminator counts only if the body arrived whole; after a failure or a
  // stop the fragment is dropped.
  if (r.ok() && !r.stopped) splitter.finish(on_line);
  if (splitter.too_long()) {
    // The splitter's refusal looked like a handler's stop; it is turned into a failure here.
    r.stopped = false;
    r.error = "line longer than " + std::to_string(max_line_bytes) + " bytes";
  }
  return r;
}

// ---------------------------------------------------------------------------

namespace {

struct DownloadSink {
  const DownloadOptions* opts = nullptr;
  fs::path part;
  std::FILE* file = nullptr;
  std::string buffer;
  uint64_t written = 0;
  uint64_t total = 0;
  std::string error;

  // May be called again once the file is open. It is first reached after a 2xx head, so a refused
  // answer creates no part file.
  bool open() {
    if (file) return true;
    file = std::fopen(part.c_str(), "wb");
    if (!file) {
      error = "cannot write " + part.string() + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  bool flush_piece(std::string_view piece) {
    if (piece.empty()) return true;
    if (std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) {
      error = "cannot write " + part.string() + ": " + std::strerror(errno);
      return false;
    }
    written += piece.size();
    if (opts->on_progress && !opts->on_progress(written, total)) {
      error = "download stopped";
      return false;
    }
    return true;
  }
  bool take(std::string_view bytes) {
    if (opts->on_bytes) opts->on_bytes(bytes);
    size_t chunk = opts->chunk_bytes ? opts->chunk_bytes : (1u << 20);
    while (!bytes.empty()) {
      // The buffer is always shorter than chunk on entry, so room is at least 1. With a chunk of 4
      // and 3 bytes buffered, 6 new bytes cause two writes of 4 and leave 1 buffered.
      size_t room = chunk - buffer.size();
      size_t n = std::min(room, bytes.size());
      buffer.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (buffer.size() == chunk) {
        if (!flush_piece(buffer)) return false;
        buffer.clear();
      }
    }
    return true;
  }
  bool close() {
    if (!file) return true;
    // fflush hands stdio's buffer to the system and fsync waits for the disk, so the later rename
    // never publishes unwritten data.
    bool ok = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
    int err = errno;
    // fclose comes first in the expression so that the file is closed even when flushing failed.
    ok = (std::fclose(file) == 0) && ok;
    file = nullptr;
    if (!ok && error.empty()) error = "cannot write " + part.string() + ": " + std::strerror(err);
    return ok;
  }
};

}  // namespace

HttpStreamResult http_download_to_file(HttpRequest request, const fs::path& target,
                                       const DownloadOptions& options) {
  // A decoded body would differ in size from content-length, and the length check below would
  // reject a complete file.
  request.identity_encoding = true;
  DownloadSink sink;
  sink.opts = &options;
  sink.part = target;
  sink.part += ".part";
  sink.buffer.reserve(options.chunk_bytes ? options.chunk_bytes : (1u << 20));

  HttpStreamHandlers h;
  h.on_head = [&](const HttpHead& head) {
    if (head.status < 200 || head.status > 299) {
      sink.error = "HTTP " + std::to_string(head.status);
      return false;
    }
    sink.total = head.content_length.value_or(0);
    return sink.open();
  };
  h.on_chunk = [&](std::string_view bytes) { return sink.take(bytes); };
  HttpStreamResult r = http_stream(request, h);

  if (r.ok() && sink.error.empty()) {
    // A transfer ending with status 0 and no body never ran on_head, so the range is tested here
    // as well.
    if (r.head.status < 200 || r.head.status > 299) {
      sink.error = "HTTP " + std::to_string(r.head.status);
    } else if (sink.open() && sink.flush_piece(sink.buffer)) {
      sink.buffer.clear();
      if (r.head.content_length && *r.head.content_length != sink.written)
        sink.error = "incomplete download: " + std::to_string(sink.written) + " of " +
                     std::to_string(*r.head.content_length) + " bytes";
    }
  }
  // Closing comes before the error check because a failed flush must still prevent the rename.
  sink.close();
  if (!sink.error.empty()) {
    r.error = sink.error;
    r.stopped = false;
  } else if (r.ok() && r.stopped) {
    r.error = "download stopped";
  }
  if (r.ok()) {
    std::error_code ec;
    // The part file lies beside the target, so the rename swaps it in as one step; until then the
    // target is untouched.
    fs::rename(sink.part, target, ec);
    if (ec) r.error = "cannot replace " + target.string() + ": " + ec.message();
  }
  if (!r.ok() && !options.keep_partial) {
    std::error_code ec;
    // The error code is ignored, as there may be no part file to remove.
    fs::remove(sink.part, ec);
  }
  return r;
}

}  // namespace karvelt
