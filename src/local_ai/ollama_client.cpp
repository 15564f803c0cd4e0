/*
 * Talks to an Ollama server over HTTP: it turns a host setting into a base address, reads the
 * installed models and sends chat requests. The readiness check, the status record and the chat
 * all begin with the same model list request and the same strict parser. A chat then picks a model
 * from that list and posts the messages to it. Parsing helpers report trouble by throwing, and the
 * client's request methods turn those exceptions into false, an empty record or nullopt.
 */
#include "local_ai/ollama_client.h"

#include <stdexcept>

#include "common/log.h"
#include "common/text.h"
#include "platform/http_client.h"

namespace karvelt {
namespace fs = std::filesystem;
namespace {

constexpr long kProbeTimeoutMs = 2000;
constexpr long kChatTimeoutMs = 60000;
constexpr const char* kDefaultHost = "127.0.0.1:11434";

// Checks the range as well as the digits. The five-character limit comes first, so std::stoi
// cannot overflow: "65535" passes, "65536" and "123456" do not.
bool all_digits(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return std::stoi(s) <= 65535;
}

// Returns the answer unjudged; is_ready and status test for 200 themselves, while ask goes
// straight to the parser.
HttpResponse get_tags(const std::string& base) {
  HttpRequest req;
  req.url = base + "/api/tags";
  req.connect_timeout_ms = kProbeTimeoutMs;
  req.timeout_ms = kProbeTimeoutMs;
  req.max_body_bytes = 16u << 20;
  return http_request(req);
}

}  // namespace

std::vector<std::string> parse_ollama_models(const std::string& body) {
  json doc = parse_json(body);
  if (!doc.is_object()) throw std::runtime_error("unexpected answer from /api/tags");
  std::vector<std::string> names;
  auto it = doc.find("models");
  // A missing or null list means no models, not an error; any other non-list throws below.
  if (it == doc.end() || it->is_null()) return names;
  if (!it->is_array()) throw std::runtime_error("'models' is not a list");
  for (const json& m : *it) {
    // One malformed entry rejects the whole list, so callers don't see a partial one.
    if (!m.is_object() || !m.contains("name") || !m["name"].is_string())
      throw std::runtime_error("a model without a name");
    names.push_back(m["name"].get<std::string>());
  }
  return names;
}

// Mirrors how Ollama reads its own variable: quotes and blanks around it are
// dropped; no scheme means http with the port 11434; "http://" and "https://"
// default to 80 and 443; a bare host keeps the default port; a path is kept.
std::string ollama_base_url(const std::string& ollama_host) {
  // Trimmed twice, because blanks may stand outside the quotes and inside them.
  std::string s = trim(ollama_host);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.erase(0, 1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.pop_back();
  s = trim(s);
  if (s.empty()) s = kDefaultHost;
  std::string scheme = "http", rest = s, port = "11434";
  // A scheme other than http and https keeps port 11434.
  if (auto p = s.find("://"); p != std::string::npos) {
    scheme = s.substr(0, p);
    rest = s.substr(p + 3);
    if (scheme == "https")
      port = "443";
    else if (scheme == "http")
      port = "80";
  }
  std::string path;
  // The path is cut off before the port is sought, so a colon in it cannot be taken for the
  // port's. Trailing slashes go because callers append "/api/...": "localhost:8080/x/" ends as
  // host "localhost", port 8080, path "/x".
  if (auto p = rest.find('/'); p != std::string::npos) {
    path = rest.substr(p);
    rest = rest.substr(0, p);
    while (!path.empty() && path.back() == '/') path.pop_back();
  }
  std::string host = rest;
  // Colons inside brackets belong to an IPv6 address: "[::1]:8080" gives host "[::1]" and port
  // 8080.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close != std::string::npos) {
      host = rest.substr(0, close + 1);
      if (close + 1 < rest.size() && rest[close + 1] == ':' && all_digits(rest.substr(close + 2)))
        port = rest.substr(close + 2);
    }
  } else if (auto c = rest.rfind(':'); c != std::string::npos && rest.find(':') == c) {
    // Reached only with exactly one colon. The text after it is dropped from the host even when it
    // is no valid port, and the default port then stays.
    host = rest.substr(0, c);
    if (all_digits(rest.substr(c + 1))) port = rest.substr(c + 1);
  }
  if (host.empty()) host = "127.0.0.1";
  return scheme + "://" + host + ":" + port + path;
}

json OllamaStatus::to_json() const {
  json out = json::object();
  out["running"] = running;
  out["has_model"] = has_model;
  out["models"] = models;
  return out;
}

OllamaClient::OllamaClient(std::string base_url, const SettingsStore* settings)
    : base_url_(std::move(base_url)), settings_(settings) {}

bool OllamaClient::is_ready() const {
  try {
    HttpResponse r = get_tags(base_url_);
    return r.ok() && r.status == 200 && !parse_ollama_models(r.body).empty();
  } catch (...) {
    return false;
  }
}

OllamaStatus OllamaClient::status() const {
  try {
    HttpResponse r = get_tags(base_url_);
    if (!r.ok() || r.status != 200) return {};
    OllamaStatus s;
    s.running = true;
    // If this throws, the record with `running` already set is discarded and the empty one is
    // returned.
    s.models = parse_ollama_models(r.body);
    for (const std::string& m : s.models)
      if (m.find("llama3") != std::string::npos || m.find("mistral") != std::string::npos)
        s.has_model = true;
    return s;
  } catch (...) {
    return {};
  }
}

std::string OllamaClient::choose_model(const std::vector<std::string>& installed,
                                       const std::optional<std::string>& preferred) {
  // The preferred name must match in full, tag included; otherwise the family search decides.
  if (preferred)
    for (const std::string& m : installed)
      if (m == *preferred) return m;
  // Family order outranks list order: from "mistral:7b", "llama3.1:8b" the second is chosen.
  for (const char* family : {"llama3", "mistral"})
    for (const std::string& m : installed)
      if (m.find(family) != std::string::npos) return m;
  return installed.empty() ? std::string() : installed.front();
}

json OllamaClient::keep_alive() const {
  std::optional<json> v = settings_ ? settings_->find("ollama_keep_alive") : std::nullopt;
  // The stored value goes into the request as it is, whatever its JSON type.
  return v ? *v : json("2m");
}

std::optional<std::string> OllamaClient::ask(const json& messages, int max_tokens,
                                             const std::optional<std::string>& preferred) const {
  try {
    HttpResponse tags = get_tags(base_url_);
    if (!tags.ok()) throw std::runtime_error(tags.error);
    std::string model = choose_model(parse_ollama_models(tags.body), preferred);
    if (model.empty()) return std::nullopt;

    json body = json::object();
    body["model"] = model;
    body["messages"] = messages;
    body["max_tokens"] = max_tokens;
    body["temperature"] = 0.85;
    body["keep_alive"] = keep_alive();

    HttpRequest req;
    req.method = "POST";
    req.url = base_url_ + "/v1/chat/completions";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = dump_compact(body);
    req.connect_timeout_ms = kChatTimeoutMs;
    req.timeout_ms = kChatTimeoutMs;
    req.max_body_bytes = 16u << 20;
    HttpResponse r = http_request(req);
    if (!r.ok()) throw std::runtime_error(r.error);
    json answer = parse_json(r.body);
    // An error answer has no choices and ends here, which puts the HTTP status and body into the
    // log line.
    if (!answer.is_object() || !answer.contains("choices") || !answer["choices"].is_array() ||
        answer["choices"].empty())
      throw std::runtime_error("HTTP " + std::to_string(r.status) + ": " + r.body);
    const json& message = answer["choices"][0].at("message");
    const json& content = message.at("content");
    // Null content counts as an empty answer, distinct from the nullopt of a failure.
    if (content.is_null()) return std::string();
    return content.get<std::string>();
  } catch (const std::exception& e) {
    log_line(std::string("[Ollama] Fehler: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace karvelt
