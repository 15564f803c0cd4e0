#include "local_ai/completion_text.h"

#include <algorithm>

#include "common/text.h"

namespace karvelt {
namespace {

// Length of the sequence a lead byte opens; 0 for a continuation or invalid byte.
size_t sequence_length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

CompletionText::CompletionText(std::vector<std::string> stops) : stops_(std::move(stops)) {
  stops_.erase(std::remove(stops_.begin(), stops_.end(), std::string()), stops_.end());
  for (const std::string& s : stops_) longest_stop_ = std::max(longest_stop_, s.size());
}

bool CompletionText::add(std::string_view piece) {
  if (stopped()) return true;
  // Only a stop string that ends inside the new piece can be new, so the search
  // starts far enough back to catch one that began in earlier pieces.
  size_t from = raw_.size() > longest_stop_ ? raw_.size() - longest_stop_ + 1 : 0;
  raw_.append(piece);
  for (const std::string& s : stops_) {
    size_t at = raw_.find(s, from);
    if (at != std::string::npos && at < stop_at_) stop_at_ = at;
  }
  return stopped();
}

std::string CompletionText::answer() const {
  return clean_utf8_answer(std::string_view(raw_).substr(0, stopped() ? stop_at_ : raw_.size()));
}

std::string clean_utf8_answer(std::string_view bytes) {
  // A lead byte among the last three bytes whose sequence runs past the end, with
  // only continuation bytes after it, is a character the generation did not finish.
  size_t end = bytes.size();
  for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    size_t p = bytes.size() - back;
    unsigned char c = static_cast<unsigned char>(bytes[p]);
    if (is_continuation(c)) continue;
    size_t need = sequence_length(c);
    if (need > back) end = p;
    break;
  }
  return to_utf8(to_u32(bytes.substr(0, end)));
}

}  // namespace karvelt
