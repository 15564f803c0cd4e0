// The model download of the in-process engine: the window as it opens, and the
// transfer that fills it. The body goes to "<model>.part" in 1 MiB chunks and is
// renamed to the model's name only when complete (every byte the length promised,
// and the checksum when one is set), so a broken download stays on disk but never
// counts as a present model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/toolkit.h"

namespace karvelt {

inline constexpr std::size_t kDownloadChunkBytes = 1048576;

struct ModelSource {
  std::string url;
  std::string sha256;  // lower-case hex of the whole file; empty: not checked
  // The given address and checksum (KARVELT_MODEL_URL / KARVELT_MODEL_SHA256 from the
  // configuration) where not empty, else the build's values.
  static ModelSource with_build_defaults(const std::string& url, const std::string& sha256);
};

struct StreamStart {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // none: the answer named no length
};

// A streamed GET without a total time-out: `on_start` once the status and headers
// are in, then `on_chunk` for every piece of the body; either stops the transfer by
// answering false. Answers "" when the whole body arrived, else the failure's
// description (any text when a callback stopped it).
using StreamedGet = std::function<std::string(
    const std::string& url, const std::function<bool(const StreamStart&)>& on_start,
    const std::function<bool(std::string_view)>& on_chunk)>;

// The transfer over the platform's HTTP client (identity encoding, connect and
// no-data time-outs, no total limit).
StreamedGet http_stream_get();

// "Karvelt AI Setup", 400 x 150, centred: the two labels and the bar of the download.
ToolWindowSpec model_download_window_spec();

struct DownloadOutcome {
  enum class Kind { kDone, kFailed, kCancelled };
  Kind kind = Kind::kFailed;
  std::string error;  // kFailed: the description shown after "Fehler: "
};

// Runs the transfer on the calling thread, reporting progress to `window` ("bar",
// "status"); stops when the window closes (kCancelled). Leaves the done and failure
// texts to the caller.
DownloadOutcome download_model_file(ToolWindow& window, const ModelSource& source,
                                    const std::filesystem::path& target, const StreamedGet& get);

// "<target>.part"
std::filesystem::path partial_path(const std::filesystem::path& target);

}  // namespace karvelt
