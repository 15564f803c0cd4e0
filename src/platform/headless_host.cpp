#include "platform/headless_host.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bridge/dispatcher.h"
#include "common/json_io.h"
#include "common/log.h"

namespace karvelt {
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::atomic<bool> g_signalled{false};
extern "C" void on_term_signal(int) { g_signalled.store(true); }

std::string random_token() {
  std::random_device rd;  // /dev/urandom on glibc
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) out.push_back(hex[rd() & 15]);
  return out;
}

bool equal_ct(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a malformed escape sets *bad (when given) and stops.
std::string url_decode(std::string_view s, bool* bad) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    int hi = i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (bad) *bad = true;
      return out;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string query_param(std::string_view query, std::string_view key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    size_t eq = part.find('=');
    if (part.substr(0, eq) == key && eq != std::string_view::npos)
      return url_decode(part.substr(eq + 1), nullptr);
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return "";
}

// The query without its token parameter, so the redirect keeps everything else
// (the page reads its window id from `window`).
std::string query_without_token(std::string_view query) {
  std::string out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!part.empty() && part.substr(0, part.find('=')) != "token") {
      if (!out.empty()) out.push_back('&');
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

std::string cookie_value(std::string_view header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    while (pos < header.size() && (header[pos] == ' ' || header[pos] == ';')) ++pos;
    size_t end = header.find(';', pos);
    std::string_view part = header.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return "";
}

const char* mime_type(const fs::path& p) {
  std::string ext = p.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".ogg") return "audio/ogg";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".ttf") return "font/ttf";
  if (ext == ".md") return "text/markdown; charset=utf-8";
  return "application/octet-stream";
}

struct WindowRecord {
  WindowSpec spec;
  std::vector<std::string> scripts;
  bool open = true;
};

}  // namespace

class HeadlessHost::Impl {
 public:
  explicit Impl(HeadlessHost& host, HeadlessOptions o) : host_(host), opts(std::move(o)) {}

  HeadlessHost& host_;
  HeadlessOptions opts;
  net::io_context ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread accept_thread;

  std::mutex mu;
  std::condition_variable cv;  // window records, scripts and quit changes
  std::vector<std::shared_ptr<WindowRecord>> windows;  // open ones, creation order
  std::deque<json> dialog_answers;
  json dialogs_shown = json::array();
  std::atomic<int> eval_delay_ms{0};
  bool quitting = false;
  std::mutex hooks_mu;
  std::map<std::string, TestHook> hooks;  // added by the shell

  std::shared_ptr<WindowRecord> find_locked(const WindowId& id) {
    for (auto& w : windows)
      if (w->spec.id == id) return w;
    return nullptr;
  }

  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(ioc);
      acceptor->accept(sock, ec);
      if (ec) {
        if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
        continue;
      }
      std::thread([this, s = std::move(sock)]() mutable { serve(std::move(s)); }).detach();
    }
  }

  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  Response make(const Request& req, http::status st, std::string body,
                std::string type = "application/json") {
    Response res{st, req.version()};
    res.set(http::field::server, "Karvelt");
    res.set(http::field::cache_control, "no-store");
    if (!body.empty() || st != http::status::no_content) res.set(http::field::content_type, type);
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
  }

  Response error(const Request& req, http::status st, const std::string& text) {
    return make(req, st, dump_compact(json{{"error", text}}));
  }

  bool host_header_ok(const Request& req) {
    std::string h(req[http::field::host]);
    std::string p = std::to_string(host_.port_);
    return h == "127.0.0.1:" + p || h == "localhost:" + p || h == "[::1]:" + p;
  }

  bool token_ok(const Request& req, const std::string& query_token) {
    const std::string& t = host_.token_;
    if (equal_ct(std::string(req["X-Karvelt-Token"]), t)) return true;
    if (equal_ct(cookie_value(std::string(req[http::field::cookie]), "karvelt_token"), t)) return true;
    return !query_token.empty() && equal_ct(query_token, t);
  }

  void serve(tcp::socket sock) {
    beast::error_code ec;
    auto remote = sock.remote_endpoint(ec);
    if (ec || !remote.address().is_loopback()) return;
    // Small answers must leave at once; waiting for ACKs costs milliseconds a call.
    sock.set_option(tcp::no_delay(true), ec);
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256u * 1024 * 1024);
      http::read(sock, buf, parser, ec);
      if (ec) return;
      Request req = parser.release();
      std::string target(req.target());
      if (req.method() == http::verb::get && target.rfind("/events/", 0) == 0) {
        std::string rest = target.substr(8), query;
        if (size_t q = rest.find('?'); q != std::string::npos) {
          query = rest.substr(q + 1);
          rest.resize(q);
        }
        if (!host_header_ok(req) || !token_ok(req, query_param(query, "token"))) {
          http::write(sock, error(req, http::status::unauthorized, "token"), ec);
          return;
        }
        stream_events(sock, req, url_decode(rest, nullptr), query);
        return;
      }
      if (websocket::is_upgrade(req) && target.rfind("/bridge/", 0) == 0) {
        std::string rest = target.substr(8), query;
        if (size_t q = rest.find('?'); q != std::string::npos) {
          query = rest.substr(q + 1);
          rest.resize(q);
        }
        if (!host_header_ok(req) || !origin_ok(req) || !token_ok(req, query_param(query, "token"))) {
          http::write(sock, error(req, http::status::unauthorized, "token"), ec);
          return;
        }
        serve_bridge_socket(std::move(sock), std::move(req), url_decode(rest, nullptr));
        return;
      }
      Response res = handle(req);
      bool keep = res.keep_alive();
      http::write(sock, res, ec);
      if (ec || !keep) break;
    }
    sock.shutdown(tcp::socket::shutdown_send, ec);
  }

  Response handle(const Request& req) {
    if (!host_header_ok(req)) return error(req, http::status::forbidden, "host");
    std::string target(req.target());
    std::string path = target, query;
    if (size_t q = target.find('?'); q != std::string::npos) {
      path = target.substr(0, q);
      query = target.substr(q + 1);
    }
    std::string query_token = req.method() == http::verb::get ? query_param(query, "token") : "";
    if (!token_ok(req, query_token)) return error(req, http::status::unauthorized, "token");

    if (req.method() == http::verb::post && path.rfind("/bridge/", 0) == 0) return bridge(req, path.substr(8));
    if (path.rfind("/test/", 0) == 0) {
      if (!opts.test_hooks) return error(req, http::status::not_found, "no test hooks");
      return test_hook(req, path.substr(6));
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return error(req, http::status::method_not_allowed, "method");
    if (!query_token.empty()) {
      // Hand the token over as a cookie and drop it from the address bar.
      Response res = make(req, http::status::see_other, "", "text/plain");
      std::string rest = query_without_token(query);
      res.set(http::field::location,
              (path == "/" ? "/web_creator/index.html" : path) + (rest.empty() ? "" : "?" + rest));
      res.set(http::field::set_cookie,
              "karvelt_token=" + host_.token_ + "; Path=/; HttpOnly; SameSite=Strict");
      res.prepare_payload();
      return res;
    }
    if (path == "/") {
      Response res = make(req, http::status::found, "", "text/plain");
      res.set(http::field::location, "/web_creator/index.html");
      res.prepare_payload();
      return res;
    }
    return static_file(req, path);
  }

  Response static_file(const Request& req, const std::string& raw_path) {
    bool bad = false;
    std::string path = url_decode(raw_path, &bad);
    if (bad || path.find('\0') != std::string::npos) return error(req, http::status::bad_request, "path");
    bool allowed = path.rfind("/web_creator/", 0) == 0 || path == "/Viewer.html" ||
                   path.rfind("/templates/", 0) == 0;
    fs::path rel = fs::path(path.substr(1)).lexically_normal();
    for (const auto& part : rel)
      if (part == "..") allowed = false;
    if (!allowed) return error(req, http::status::not_found, "not found");
    fs::path file = opts.resource_root / rel;
    std::error_code ec;
    if (fs::is_directory(file, ec)) file /= "index.html";
    if (!fs::is_regular_file(file, ec)) return error(req, http::status::not_found, "not found");
    try {
      return make(req, http::status::ok, read_file_bytes(file), mime_type(file));
    } catch (const std::exception& e) {
      return error(req, http::status::internal_server_error, e.what());
    }
  }

  std::shared_ptr<BridgeObject> bridge_of(const std::string& window) {
    std::lock_guard<std::mutex> lock(mu);
    auto w = find_locked(window);
    return w ? w->spec.bridge : nullptr;
  }

  Response bridge(const Request& req, const std::string& rest) {
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return error(req, http::status::not_found, "no operation");
    std::string window = rest.substr(0, slash);
    std::shared_ptr<BridgeObject> object = bridge_of(window);
    BridgeReply r = dispatch_call(object.get(), window, rest.substr(slash + 1), req.body());
    return make(req, static_cast<http::status>(r.status), std::move(r.body));
  }

  // A page on another origin must not ride the cookie into a bridge socket.
  bool origin_ok(const Request& req) {
    std::string o(req[http::field::origin]);
    if (o.empty()) return true;
    std::string p = std::to_string(host_.port_);
    return o == "http://127.0.0.1:" + p || o == "http://localhost:" + p;
  }

  Response test_hook(const Request& req, const std::string& rest) {
    if (req.method() == http::verb::post) {
      TestHook hook;
      {
        std::lock_guard<std::mutex> lock(hooks_mu);
        if (auto it = hooks.find(rest); it != hooks.end()) hook = it->second;
      }
      if (hook) {
        auto [status, body] = hook(req.body());
        return make(req, static_cast<http::status>(status), std::move(body));
      }
    }
    if (rest == "windows" && req.method() == http::verb::get) {
      json list = json::array();
      std::lock_guard<std::mutex> lock(mu);
      for (auto& w : windows)
        list.push_back(json{{"id", w->spec.id}, {"title", w->spec.title}, {"page", w->spec.url},
                            {"scripts", w->scripts}});
      return make(req, http::status::ok, dump_compact(list));
    }
    if (rest.rfind("windows/", 0) == 0 && req.method() == http::verb::post) {
      std::string tail = rest.substr(8);
      size_t slash = tail.find('/');
      if (slash != std::string::npos && tail.substr(slash + 1) == "close") {
        bool closed = host_.close_window(tail.substr(0, slash));
        return make(req, http::status::ok, closed ? "true" : "false");
      }
    }
    if (rest == "dialogs" && req.method() == http::verb::post) {
      json items;
      try {
        items = parse_json(req.body());
      } catch (const std::exception& e) {
        return error(req, http::status::bad_request, e.what());
      }
      if (!items.is_array()) return error(req, http::status::bad_request, "expected a list");
      std::lock_guard<std::mutex> lock(mu);
      for (auto& it : items) dialog_answers.push_back(it);
      return make(req, http::status::no_content, "");
    }
    if (rest == "dialogs" && req.method() == http::verb::get) {
      std::lock_guard<std::mutex> lock(mu);
      return make(req, http::status::ok, dump_compact(dialogs_shown));
    }
    if (rest == "eval-delay" && req.method() == http::verb::post) {
      try {
        eval_delay_ms.store(parse_json(req.body()).get<int>());
      } catch (const std::exception& e) {
        return error(req, http::status::bad_request, e.what());
      }
      return make(req, http::status::no_content, "");
    }
    return error(req, http::status::not_found, "unknown test hook");
  }

  // The bridge over one WebSocket (GET /bridge/<window> with an upgrade): the same
  // calls as POST /bridge/<window>/<op>, without a request's overhead each time.
  // Messages in: {"id": n, "op": name, "args": [...]}; out: {"id": n, "status": code,
  // "body": result or {"error": text}}. Each call runs on a thread of its own, so a
  // slow call holds up no other; every socket operation runs on the session's own
  // io_context thread, and answers queue there for writing one at a time.
  struct BridgeSocket : std::enable_shared_from_this<BridgeSocket> {
    BridgeSocket(Impl& owner, tcp::socket&& raw, std::string window_id)
        : host(owner), window(std::move(window_id)),
          ws(tcp::socket(ioc, tcp::v4(), raw.release())) {}

    Impl& host;
    std::string window;
    net::io_context ioc;
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer in;
    std::deque<std::string> outbox;

    void read_next() {
      ws.async_read(in, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;  // closed: run() ends once nothing is pending
        std::string msg = beast::buffers_to_string(self->in.data());
        self->in.consume(self->in.size());
        std::thread([self, msg = std::move(msg)] { self->answer(msg); }).detach();
        self->read_next();
      });
    }

    void answer(const std::string& msg) {
      BridgeMessage m;
      BridgeReply r;
      if (parse_bridge_message(msg, m, r)) {
        std::shared_ptr<BridgeObject> object = host.bridge_of(window);
        r = dispatch_message(object.get(), window, m);
      }
      std::string reply = reply_envelope(m.id, r);
      net::post(ioc, [self = shared_from_this(), reply = std::move(reply)]() mutable {
        self->outbox.push_back(std::move(reply));
        if (self->outbox.size() == 1) self->write_next();
      });
    }

    void write_next() {
      ws.async_write(net::buffer(outbox.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        self->outbox.pop_front();
        if (!self->outbox.empty()) self->write_next();
      });
    }
  };

  void serve_bridge_socket(tcp::socket sock, Request req, std::string window) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!find_locked(window)) {
        beast::error_code ec;
        http::write(sock, error(req, http::status::not_found, "unknown window " + window), ec);
        return;
      }
    }
    auto session = std::make_shared<BridgeSocket>(*this, std::move(sock), window);
    beast::error_code ec;
    session->ws.text(true);
    session->ws.read_message_max(256u * 1024 * 1024);
    session->ws.accept(req, ec);
    if (ec) return;
    session->read_next();
    // Runs until the page has gone; answers of calls still running then are dropped.
    session->ioc.run();
  }

  // Server-sent events: every script evaluated in the window from now on, as a JSON
  // string, until the window closes or the page goes away. Each event's id is its
  // script's position plus one, so `Last-Event-ID` (a browser reconnecting) or
  // `?from=N` (a page that must see what ran before it connected, as the popout's
  // first tab) resumes without loss. The stream follows the one window record it
  // started on: a window opened anew under the same id is a new page.
  void stream_events(tcp::socket& sock, const Request& req, const std::string& id,
                     const std::string& query) {
    beast::error_code ec;
    size_t next;
    std::shared_ptr<WindowRecord> w;
    std::string resume(req["Last-Event-ID"]);
    if (resume.empty()) resume = query_param(query, "from");
    {
      std::lock_guard<std::mutex> lock(mu);
      w = find_locked(id);
      if (!w) {
        http::write(sock, error(req, http::status::not_found, "unknown window " + id), ec);
        return;
      }
      next = w->scripts.size();
      if (!resume.empty() && resume.size() < 10 &&
          resume.find_first_not_of("0123456789") == std::string::npos)
        next = std::min(next, static_cast<size_t>(std::stoul(resume)));
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: close\r\n\r\n: connected\n\n";
    net::write(sock, net::buffer(head), ec);
    while (!ec) {
      std::vector<std::pair<size_t, std::string>> batch;
      bool closed = false;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, std::chrono::seconds(15),
                    [&] { return quitting || !w->open || w->scripts.size() > next; });
        for (; next < w->scripts.size(); ++next) batch.emplace_back(next + 1, w->scripts[next]);
        closed = quitting || !w->open;
      }
      std::string out;
      for (auto& [n, s] : batch)
        out += "id: " + std::to_string(n) + "\ndata: " + dump_compact(json(s)) + "\n\n";
      if (closed) out += "event: closed\ndata: null\n\n";
      if (out.empty()) out = ": keep-alive\n\n";
      net::write(sock, net::buffer(out), ec);
      if (closed) break;
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }
};

HeadlessHost::HeadlessHost(HeadlessOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(options))), token_(random_token()) {}

HeadlessHost::~HeadlessHost() {
  quit();
  beast::error_code ec;
  if (impl_->acceptor) impl_->acceptor->close(ec);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
}

void HeadlessHost::start_serving() {
  Impl& m = *impl_;
  m.acceptor = std::make_unique<tcp::acceptor>(m.ioc);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), m.opts.port);
  m.acceptor->open(ep.protocol());
  m.acceptor->set_option(net::socket_base::reuse_address(true));
  m.acceptor->bind(ep);
  m.acceptor->listen(net::socket_base::max_listen_connections);
  port_ = m.acceptor->local_endpoint().port();
  m.accept_thread = std::thread([&m] { m.accept_loop(); });
  log_line("KARVELT_BRIDGE http://127.0.0.1:" + std::to_string(port_) + " " + token_);
}

void HeadlessHost::create_window(WindowSpec spec) {
  auto rec = std::make_shared<WindowRecord>();
  rec->spec = std::move(spec);
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto& ws = impl_->windows;
    for (auto it = ws.begin(); it != ws.end(); ++it)
      if ((*it)->spec.id == rec->spec.id) {
        (*it)->open = false;
        ws.erase(it);
        break;
      }
    ws.push_back(rec);
  }
  impl_->cv.notify_all();
  if (rec->spec.on_shown) rec->spec.on_shown();
  if (rec->spec.on_loaded) rec->spec.on_loaded();
}

EvalResult HeadlessHost::evaluate_script(const WindowId& id, const std::string& script) {
  if (int delay = impl_->eval_delay_ms.load(); delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto w = impl_->find_locked(id);
    if (!w) return EvalResult{false, "window " + id + " is not open"};
    w->scripts.push_back(script);
  }
  impl_->cv.notify_all();
  return EvalResult{};
}

bool HeadlessHost::close_window(const WindowId& id) {
  std::shared_ptr<WindowRecord> rec;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    rec = impl_->find_locked(id);
  }
  if (!rec) return false;
  if (rec->spec.on_closing && !rec->spec.on_closing()) return false;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto& ws = impl_->windows;
    for (auto it = ws.begin(); it != ws.end(); ++it)
      if (*it == rec) {
        ws.erase(it);
        break;
      }
    rec->open = false;
  }
  impl_->cv.notify_all();
  if (rec->spec.on_closed) rec->spec.on_closed();
  if (id == "main") quit();
  return true;
}

std::vector<WindowId> HeadlessHost::open_windows() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<WindowId> ids;
  for (auto& w : impl_->windows) ids.push_back(w->spec.id);
  return ids;
}

std::optional<std::vector<std::string>> HeadlessHost::show_dialog(const DialogSpec& spec) {
  json shown = json::object();
  shown["kind"] = dialog_kind_name(spec.kind);
  shown["title"] = spec.title;
  shown["proposed_name"] = spec.proposed_name ? json(*spec.proposed_name) : json(nullptr);
  shown["default_extension"] = spec.default_extension ? json(*spec.default_extension) : json(nullptr);
  json filters = json::array();
  for (const auto& [label, pattern] : spec.filters) filters.push_back(json::array({label, pattern}));
  shown["filters"] = filters;
  json answer = nullptr;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->dialogs_shown.push_back(shown);
    if (!impl_->dialog_answers.empty()) {
      answer = impl_->dialog_answers.front();
      impl_->dialog_answers.pop_front();
    }
  }
  std::vector<std::string> paths;
  if (answer.is_string()) paths.push_back(answer.get<std::string>());
  else if (answer.is_array())
    for (auto& p : answer)
      if (p.is_string()) paths.push_back(p.get<std::string>());
  if (paths.empty()) return std::nullopt;
  if (spec.kind != DialogSpec::Kind::kOpenMultiple) paths.resize(1);
  if (spec.kind == DialogSpec::Kind::kSave && spec.default_extension &&
      fs::path(paths[0]).extension().empty())
    paths[0] += "." + *spec.default_extension;
  return paths;
}

int HeadlessHost::run(std::function<void()> on_init) {
  std::signal(SIGTERM, on_term_signal);
  std::signal(SIGINT, on_term_signal);
  std::signal(SIGPIPE, SIG_IGN);
  start_serving();
  if (on_init) on_init();
  std::unique_lock<std::mutex> lock(impl_->mu);
  while (!impl_->quitting) {
    impl_->cv.wait_for(lock, std::chrono::milliseconds(100));
    if (g_signalled.load()) impl_->quitting = true;
  }
  lock.unlock();
  impl_->cv.notify_all();
  return 0;
}

void HeadlessHost::add_test_hook(const std::string& name, TestHook hook) {
  std::lock_guard<std::mutex> lock(impl_->hooks_mu);
  impl_->hooks[name] = std::move(hook);
}

void HeadlessHost::quit() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->quitting = true;
  }
  impl_->cv.notify_all();
}

}  // namespace karvelt
