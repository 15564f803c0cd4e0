#include "local_ai/model_download.h"

namespace karvelt {

// Bound to the platform's streamed GET once that lands (see model_download.h).
StreamedGet http_stream_get() {
  return [](const std::string&, const std::function<bool(const StreamStart&)>&,
            const std::function<bool(std::string_view)>&) -> std::string {
    return "streamed HTTP is not available in this build";
  };
}

}  // namespace karvelt
