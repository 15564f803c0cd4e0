// The Groq chat-completions client: POST {base}/openai/v1/chat/completions with the
// user's key as bearer token, TLS verified, a connect time-out of 10 s and a total
// of 120 s, no retries.
//
// Failure descriptions are what the rate-limit rule and the key test classify: an
// error answer of the service reads "Error code: <status> - <body>". No description
// ever holds the key itself. Immutable after construction; one client may serve any
// number of threads.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "common/json_io.h"

namespace karvelt {

// The Groq address for a GROQ_BASE_URL value: https://api.groq.com when empty; no
// trailing "/".
std::string groq_base_url(const std::string& configured);

// A failed request. `kind` is a short fixed name that carries no data ("HttpStatus",
// "Connection", "Timeout", "InvalidAnswer"); what() is the description.
class GroqError : public std::runtime_error {
 public:
  GroqError(std::string kind, const std::string& description)
      : std::runtime_error(description), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

struct GroqChatRequest {
  std::string model;
  json messages = json::array();
  int max_tokens = 0;
  std::optional<double> temperature;
  std::optional<std::string> reasoning_effort;
};

class GroqClient {
 public:
  // Throws GroqError("InvalidKey", ...) for a key that cannot be sent as a header.
  GroqClient(std::string api_key, std::string base_url);

  // The first choice's message content: a text, or null when the service sent none.
  // Throws GroqError on any failure.
  json chat(const GroqChatRequest& request) const;

 private:
  std::string redact(std::string text) const;

  std::string api_key_;
  std::string base_url_;
};

}  // namespace karvelt
