#include "common/text.h"
#include "local_ai/model_download.h"
#include "platform/http_client.h"

namespace karvelt {

namespace {
// A model download may run for an hour on a slow line; it fails only when nothing
// arrives for this long.
constexpr long kConnectTimeoutMs = 15000;
constexpr long kNoDataTimeoutMs = 60000;
}  // namespace

StreamedGet http_stream_get() {
  return [](const std::string& url, const std::function<bool(const StreamStart&)>& on_start,
            const std::function<bool(std::string_view)>& on_chunk) -> std::string {
    HttpRequest req;
    req.url = url;
    req.connect_timeout_ms = kConnectTimeoutMs;
    req.idle_timeout_ms = kNoDataTimeoutMs;
    req.timeout_ms = 0;
    req.identity_encoding = true;
    // A download that starts on https never follows a redirect to plain http.
    req.protocols = starts_with_ci_ascii(url, "https://") ? "https" : "http,https";
    HttpStreamHandlers handlers;
    handlers.on_head = [&](const HttpHead& head) {
      return on_start({head.status, head.content_length});
    };
    handlers.on_chunk = on_chunk;
    HttpStreamResult r = http_stream(req, handlers);
    if (r.stopped) return "stopped";
    return r.error;
  };
}

}  // namespace karvelt
