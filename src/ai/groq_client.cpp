#include "ai/groq_client.h"

#include "common/text.h"
#include "platform/http_client.h"

namespace karvelt {
namespace {

constexpr long kConnectTimeoutMs = 10000;
constexpr long kTotalTimeoutMs = 120000;

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string groq_base_url(const std::string& configured) {
  std::string base = trim(configured);
  return strip_trailing_slashes(base.empty() ? "https://api.groq.com" : base);
}

GroqClient::GroqClient(std::string api_key, std::string base_url)
    : api_key_(std::move(api_key)), base_url_(strip_trailing_slashes(std::move(base_url))) {
  if (api_key_.empty()) throw GroqError("InvalidKey", "empty API key");
  for (unsigned char c : api_key_)
    if (c < 0x21 || c == 0x7f)
      throw GroqError("InvalidKey", "the API key holds blanks or control characters");
}

// A service answer could echo the key back; it never leaves this client.
std::string GroqClient::redact(std::string text) const {
  for (size_t p; (p = text.find(api_key_)) != std::string::npos;)
    text.replace(p, api_key_.size(), "***");
  return text;
}

json GroqClient::chat(const GroqChatRequest& r) const {
  json body = json::object();
  body["model"] = r.model;
  body["messages"] = r.messages;
  body["max_tokens"] = r.max_tokens;
  if (r.temperature) body["temperature"] = *r.temperature;
  if (r.reasoning_effort) body["reasoning_effort"] = *r.reasoning_effort;

  HttpRequest req;
  req.method = "POST";
  req.url = base_url_ + "/openai/v1/chat/completions";
  req.headers = {{"Authorization", "Bearer " + api_key_},
                 {"Content-Type", "application/json"},
                 {"Accept", "application/json"}};
  req.body = dump_compact(body);
  req.connect_timeout_ms = kConnectTimeoutMs;
  req.timeout_ms = kTotalTimeoutMs;
  req.follow_redirects = false;  // the bearer key must not follow a redirect elsewhere
  req.max_body_bytes = 16u << 20;
  HttpResponse res = http_request(req);
  if (!res.ok()) {
    bool timed_out = res.error.find("timed out") != std::string::npos ||
                     res.error.find("Timeout") != std::string::npos;
    throw GroqError(timed_out ? "Timeout" : "Connection",
                    redact((timed_out ? "Request timed out: " : "Connection error: ") + res.error));
  }
  if (res.status < 200 || res.status >= 300)
    throw GroqError("HttpStatus",
                    redact("Error code: " + std::to_string(res.status) + " - " + res.body));
  try {
    json answer = parse_json(res.body);
    const json& content = answer.at("choices").at(0).at("message").at("content");
    if (!content.is_string() && !content.is_null()) throw std::runtime_error("content is not text");
    return content;
  } catch (const std::exception& e) {
    throw GroqError("InvalidAnswer", redact(std::string("Invalid answer from Groq: ") + e.what()));
  }
}

}  // namespace karvelt
