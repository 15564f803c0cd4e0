// Stand-in for a local Ollama server on loopback:
//   GET  /api/tags               the installed models ({"models": [{"name", ...}]})
//   POST /v1/chat/completions    an OpenAI-style answer from the named model; a model
//                                that is not installed gets Ollama's 404 error object
//   GET  /api/version
//   POST /api/pull               Ollama's NDJSON pull stream (manifest, one layer in
//                                three steps, success); the model is installed
//                                afterwards. Scripted pulls: a rule for /api/pull
//                                with "lines" (see fake_protocol.h) and
//                                "install": true to install the model as well.
// Installed models: --models a,b (default "llama3.2:3b"; "" for none), changed at
// run time by POST /__models with a JSON list of names. Scripted errors (rule
// "error"): "not_found" (404), "server" (500 with {"error": text}).
// See fake_protocol.h for the test protocol (requests, scripts, reset).
#include "fake_protocol.h"

namespace {

using fake::json;

std::mutex models_mu;
std::vector<std::string> models{"llama3.2:3b"};

json oai_error(const std::string& message, const std::string& type) {
  json e = json::object();
  e["message"] = message;
  e["type"] = type;
  e["param"] = nullptr;
  e["code"] = nullptr;
  return json{{"error", e}};
}

std::optional<std::pair<int, json>> canned(const std::string& name, const httplib::Request& req) {
  if (name == "not_found")
    return std::make_pair(
        404, oai_error("model \"" + fake::request_model(req) + "\" not found, try pulling it first",
                       "api_error"));
  if (name == "server")
    return std::make_pair(500, json{{"error", "llama runner process has terminated"}});
  return std::nullopt;
}

json tags() {
  json list = json::array();
  std::lock_guard<std::mutex> lock(models_mu);
  for (const std::string& m : models) {
    json entry = json::object();
    entry["name"] = m;
    entry["model"] = m;
    entry["modified_at"] = "2025-01-01T00:00:00Z";
    entry["size"] = 2019393189;
    entry["digest"] = "a80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b72";
    entry["details"] = json{{"format", "gguf"},
                            {"family", "llama"},
                            {"parameter_size", "3.2B"},
                            {"quantization_level", "Q4_K_M"}};
    list.push_back(entry);
  }
  return json{{"models", list}};
}

void install(const std::string& name) {
  std::lock_guard<std::mutex> lock(models_mu);
  for (const std::string& m : models)
    if (m == name) return;
  models.push_back(name);
}

std::string pull_name(const httplib::Request& req) {
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return "";
  for (const char* k : {"name", "model"})
    if (body.contains(k) && body[k].is_string()) return body[k].get<std::string>();
  return "";
}

bool installed(const std::string& name) {
  std::lock_guard<std::mutex> lock(models_mu);
  for (const std::string& m : models)
    if (m == name) return true;
  return false;
}

void handle(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/__models" && req.method == "POST") {
    json list = json::parse(req.body, nullptr, false);
    std::lock_guard<std::mutex> lock(models_mu);
    models.clear();
    if (list.is_array())
      for (auto& m : list) models.push_back(m.get<std::string>());
    res.status = 204;
    return;
  }
  if (fake::handle_protocol(req, res)) return;
  fake::record(req);
  json rule;
  if (fake::answer_from_rules(req, res, canned, &rule)) {
    if (req.path == "/api/pull" && rule.value("install", false)) install(pull_name(req));
    return;
  }
  if (req.method == "POST" && req.path == "/api/pull") {
    std::string name = pull_name(req);
    const uint64_t total = 2019393189;
    json lines = json::array();
    lines.push_back(json{{"status", "pulling manifest"}});
    for (uint64_t done : {uint64_t{0}, total / 2, total})
      lines.push_back(json{{"status", "pulling dde5aa3fc5ff"},
                           {"digest", "sha256:dde5aa3fc5ff"},
                           {"total", total},
                           {"completed", done}});
    for (const char* s : {"verifying sha256 digest", "writing manifest", "success"})
      lines.push_back(json{{"status", s}});
    fake::answer_streamed(json{{"chunked", true}, {"lines", lines}}, "", res,
                          "application/x-ndjson");
    install(name);
    return;
  }
  if (req.method == "GET" && req.path == "/api/tags") {
    res.set_content(tags().dump(), "application/json");
    return;
  }
  if (req.method == "GET" && req.path == "/api/version") {
    res.set_content("{\"version\":\"0.5.7\"}", "application/json");
    return;
  }
  if (req.method == "POST" && req.path == "/v1/chat/completions") {
    std::string model = fake::request_model(req);
    if (!installed(model)) {
      res.status = 404;
      res.set_content(canned("not_found", req)->second.dump(), "application/json");
      return;
    }
    res.set_content(fake::completion(model, "Antwort vom Ollama-Stand-in (" + model + ").").dump(),
                    "application/json");
    return;
  }
  res.status = 404;
  res.set_content("404 page not found", "text/plain");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "--models") continue;
    models.clear();
    std::string list = argv[i + 1];
    for (size_t start = 0; start < list.size();) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      if (comma > start) models.push_back(list.substr(start, comma - start));
      start = comma + 1;
    }
  }
  return fake::serve(argc, argv, handle);
}
