// The test protocol every stand-in here speaks, with rule fields for chat
// completions that the Groq and Ollama stand-ins use:
//
//   GET  /__requests  every request so far: [{"method","path","query","headers","body"}]
//                     (header names in lower case)
//   POST /__script    rules tried in order before the stand-in's own behaviour:
//                     {"method","path","status","body","content_type","headers",
//                      "delay_ms","times" (answers left; -1 always),
//                      "reply": text        an OpenAI-style chat completion with this
//                                           content (status 200 unless given),
//                      "reply_null": true   the same with content null,
//                      "error": name        a canned error answer of the service,
//                      "when_auth": value   only for this Authorization header,
//                      "when_model": name   only for requests naming this model}
//                      "body_base64": bytes given as Base64 (images and other binaries)}
//                     Streamed bodies (any of these fields streams the answer):
//                      "chunks": [text], "chunks_base64": [Base64], "lines": [value]
//                                           pieces sent one by one ("lines": each value,
//                                           text as is, else as JSON, plus "\n")
//                      "body_file": path    the file's bytes
//                      "generate_bytes": N  N bytes, byte i being i % 251
//                      "chunked": true      chunked transfer encoding (no length)
//                      "no_length": true    no length at all; the end closes the
//                                           connection
//                      "chunk_delay_ms"     a pause before every piece
//                      "stall_after_bytes", "stall_ms"  one pause once that many bytes
//                                           went out
//                      "cut_after_bytes"    the connection drops after that many bytes
//                                           (a length announced stays as it was)
//   POST /__reset     forgets requests and rules.
// Prints "FAKE_LISTENING <port>" once it serves; --port 0 picks a free port.
#pragma once

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fake {

using json = nlohmann::ordered_json;

struct State {
  std::mutex mu;
  json recorded = json::array();
  std::vector<json> rules;
};

inline State& state() {
  static State s;
  return s;
}

inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline void record(const httplib::Request& req) {
  json headers = json::object();
  for (const auto& [k, v] : req.headers) headers[lower(k)] = v;
  json query = json::object();
  for (const auto& [k, v] : req.params) query[k] = v;
  std::lock_guard<std::mutex> lock(state().mu);
  state().recorded.push_back(json{{"method", req.method},
                                  {"path", req.path},
                                  {"query", query},
                                  {"headers", headers},
                                  {"body", req.body}});
}

inline json completion(const std::string& model, const json& content) {
  json message = json::object();
  message["role"] = "assistant";
  message["content"] = content;
  json choice = json::object();
  choice["index"] = 0;
  choice["message"] = message;
  choice["finish_reason"] = "stop";
  json out = json::object();
  out["id"] = "chatcmpl-fake";
  out["object"] = "chat.completion";
  out["created"] = static_cast<long long>(std::time(nullptr));
  out["model"] = model;
  out["choices"] = json::array({choice});
  out["usage"] = json{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};
  return out;
}

inline std::string request_model(const httplib::Request& req) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_object() && body.contains("model") && body["model"].is_string())
    return body["model"].get<std::string>();
  return "";
}

// A canned error answer: (status, body); the service decides the names.
inline std::string base64_decode(const std::string& in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    auto pos = chars.find(static_cast<char>(c));
    if (pos == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// The pieces of a streamed body, produced on demand so a large body never sits in
// memory.
struct PieceSource {
  std::vector<std::string> pieces;  // lists
  size_t next = 0;
  std::shared_ptr<std::ifstream> file;
  uint64_t generate = 0, generated = 0;
  bool generating = false;
  uint64_t length = 0;  // all bytes, when known

  bool take(std::string& out) {
    out.clear();
    if (file) {
      out.resize(64 << 10);
      file->read(out.data(), static_cast<std::streamsize>(out.size()));
      out.resize(static_cast<size_t>(file->gcount()));
      return !out.empty();
    }
    if (generating) {
      if (generated >= generate) return false;
      size_t n = static_cast<size_t>(std::min<uint64_t>(64 << 10, generate - generated));
      out.resize(n);
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((generated + i) % 251);
      generated += n;
      return true;
    }
    if (next >= pieces.size()) return false;
    out = pieces[next++];
    return true;
  }
};

inline bool is_streamed_rule(const json& rule) {
  for (const char* k : {"chunks", "chunks_base64", "lines", "body_file", "generate_bytes",
                        "chunked", "no_length", "chunk_delay_ms", "stall_ms", "cut_after_bytes"})
    if (rule.contains(k)) return true;
  return false;
}

struct StreamState {
  PieceSource source;
  int delay_ms = 0;
  uint64_t stall_after = 0;
  int stall_ms = 0;
  bool stalled = false;
  int64_t cut_after = -1;
  uint64_t sent = 0;
  std::string piece;
  size_t piece_off = 0;
  bool have_piece = false;

  // Sends what comes next; false ends the answer (done or cut).
  bool step(httplib::DataSink& sink, bool* finished) {
    *finished = false;
    if (!have_piece || piece_off >= piece.size()) {
      if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      if (!source.take(piece)) {
        *finished = true;
        return true;
      }
      piece_off = 0;
      have_piece = true;
    }
    size_t n = piece.size() - piece_off;
    if (stall_ms > 0 && !stalled) {
      if (sent >= stall_after) {
        stalled = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
      } else {
        n = static_cast<size_t>(std::min<uint64_t>(n, stall_after - sent));
      }
    }
    if (cut_after >= 0) {
      if (sent >= static_cast<uint64_t>(cut_after)) return false;
      n = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(cut_after) - sent));
    }
    if (!sink.write(piece.data() + piece_off, n)) return false;
    piece_off += n;
    sent += n;
    return true;
  }
};

inline void answer_streamed(const json& rule, const std::string& single_body,
                            httplib::Response& res, const std::string& content_type) {
  auto st = std::make_shared<StreamState>();
  PieceSource& src = st->source;
  if (rule.contains("chunks"))
    for (auto& c : rule["chunks"]) src.pieces.push_back(c.get<std::string>());
  if (rule.contains("chunks_base64"))
    for (auto& c : rule["chunks_base64"]) src.pieces.push_back(base64_decode(c.get<std::string>()));
  if (rule.contains("lines"))
    for (auto& l : rule["lines"])
      src.pieces.push_back((l.is_string() ? l.get<std::string>() : l.dump()) + "\n");
  if (src.pieces.empty() && !single_body.empty()) src.pieces.push_back(single_body);
  for (auto& p : src.pieces) src.length += p.size();
  if (rule.contains("body_file")) {
    std::string path = rule["body_file"].get<std::string>();
    src.file = std::make_shared<std::ifstream>(path, std::ios::binary);
    src.file->seekg(0, std::ios::end);
    src.length = static_cast<uint64_t>(src.file->tellg());
    src.file->seekg(0);
  }
  if (rule.contains("generate_bytes")) {
    src.generating = true;
    src.generate = rule["generate_bytes"].get<uint64_t>();
    src.length = src.generate;
  }
  st->delay_ms = rule.value("chunk_delay_ms", 0);
  st->stall_after = rule.value("stall_after_bytes", static_cast<uint64_t>(0));
  st->stall_ms = rule.value("stall_ms", 0);
  st->cut_after = rule.value("cut_after_bytes", static_cast<int64_t>(-1));
  if (rule.value("chunked", false)) {
    res.set_chunked_content_provider(content_type, [st](size_t, httplib::DataSink& sink) {
      bool finished = false;
      if (!st->step(sink, &finished)) return false;
      if (finished) sink.done();
      return true;
    });
  } else if (rule.value("no_length", false)) {
    res.set_content_provider(content_type, [st](size_t, httplib::DataSink& sink) {
      bool finished = false;
      if (!st->step(sink, &finished)) return false;
      if (finished) sink.done();
      return true;
    });
  } else {
    res.set_content_provider(static_cast<size_t>(src.length), content_type,
                             [st](size_t, size_t, httplib::DataSink& sink) {
                               bool finished = false;
                               if (!st->step(sink, &finished)) return false;
                               return !finished;
                             });
  }
}

using ErrorTable = std::function<std::optional<std::pair<int, json>>(const std::string& name,
                                                                     const httplib::Request&)>;

// Answers from the first matching rule; false when no rule matched. `matched`, when
// given, receives the rule that answered.
inline bool answer_from_rules(const httplib::Request& req, httplib::Response& res,
                              const ErrorTable& errors, json* matched = nullptr) {
  json rule;
  {
    std::lock_guard<std::mutex> lock(state().mu);
    for (auto& r : state().rules) {
      if (r.value("method", req.method) != req.method) continue;
      if (r.value("path", req.path) != req.path) continue;
      if (r.contains("when_auth") && r["when_auth"] != req.get_header_value("Authorization"))
        continue;
      if (r.contains("when_model") && r["when_model"] != request_model(req)) continue;
      int times = r.value("times", -1);
      if (times == 0) continue;
      if (times > 0) r["times"] = times - 1;
      rule = r;
      break;
    }
  }
  if (rule.is_null()) return false;
  if (matched) *matched = rule;
  if (int d = rule.value("delay_ms", 0); d > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(d));
  int status = rule.value("status", 200);
  std::string body;
  if (rule.contains("reply")) {
    body = completion(request_model(req), rule["reply"]).dump();
  } else if (rule.value("reply_null", false)) {
    body = completion(request_model(req), nullptr).dump();
  } else if (rule.contains("error")) {
    auto e = errors(rule["error"].get<std::string>(), req);
    if (e) {
      if (!rule.contains("status")) status = e->first;
      body = e->second.dump();
    }
  } else if (rule.contains("body_base64")) {
    body = base64_decode(rule["body_base64"].get<std::string>());
  } else if (rule.contains("body")) {
    body = rule["body"].is_string() ? rule["body"].get<std::string>() : rule["body"].dump();
  }
  res.status = status;
  const json headers = rule.value("headers", json::object());
  for (auto& [k, v] : headers.items()) res.set_header(k, v.get<std::string>());
  std::string content_type = rule.value("content_type", std::string("application/json"));
  if (is_streamed_rule(rule))
    answer_streamed(rule, body, res, content_type);
  else
    res.set_content(body, content_type);
  return true;
}

// The protocol paths; true when `req` was one of them.
inline bool handle_protocol(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/__requests") {
    std::lock_guard<std::mutex> lock(state().mu);
    res.set_content(state().recorded.dump(), "application/json");
    return true;
  }
  if (req.path == "/__script") {
    json list = json::parse(req.body, nullptr, false);
    std::lock_guard<std::mutex> lock(state().mu);
    if (list.is_array())
      for (auto& r : list) state().rules.push_back(r);
    res.status = 204;
    return true;
  }
  if (req.path == "/__reset") {
    std::lock_guard<std::mutex> lock(state().mu);
    state().recorded = json::array();
    state().rules.clear();
    res.status = 204;
    return true;
  }
  return false;
}

inline int serve(int argc, char** argv, const httplib::Server::Handler& handler) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--port") port = std::stoi(argv[i + 1]);
  httplib::Server svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
  svr.Get(".*", handler);
  svr.Post(".*", handler);
  svr.Put(".*", handler);
  svr.Delete(".*", handler);
  int bound =
      port ? (svr.bind_to_port("127.0.0.1", port) ? port : -1) : svr.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    std::cerr << "cannot bind\n";
    return 1;
  }
  std::printf("FAKE_LISTENING %d\n", bound);
  std::fflush(stdout);
  std::signal(SIGTERM, [](int) { std::_Exit(0); });
  svr.listen_after_bind();
  return 0;
}

}  // namespace fake
