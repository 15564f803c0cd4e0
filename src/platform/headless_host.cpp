/*
 * Runs the application without a desktop: windows are records in memory, and their pages are
 * served over HTTP from 127.0.0.1. Requests pass admit() before a handler sees them. Calls from a
 * page arrive as POST or WebSocket messages and go to the call executor; scripts for a page go
 * back as numbered server-sent events, the latest of them kept so that a page can catch up. One
 * mutex guards the windows, their streams, the dialog queue and the quit flag, and it is released
 * before window callbacks run. Routes must be added before serving starts, and shutdown stops the
 * server before the executor.
 */
#include "platform/headless_host.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/websocket/rfc6455.hpp>
#include <csignal>
#include <thread>

#include "bridge/dispatcher.h"
#include "common/json_io.h"
#include "common/log.h"
#include "common/random_token.h"
#include "net/server.h"
#include "net/url.h"

namespace karvelt {
namespace fs = std::filesystem;
namespace http = net::http;

namespace {

// A signal handler may not lock a mutex or notify a condition variable, so it just sets this flag,
// which run() polls.
std::atomic<bool> g_signalled{false};
extern "C" void on_term_signal(int) { g_signalled.store(true); }

// Converts without copying; the result is valid only as long as the header it points into.
std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// A server may hold thousands of idle connections; the soft limit of open files
// (often 1024) would cap them far below what the hard limit allows.
void raise_file_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  // A hard limit of 4096 gives 4096; one of 1048576, or none at all, gives 65536.
  rlim_t want = rl.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(rl.rlim_max, 65536);
  // Only ever raises: a soft limit that is already higher stays. If setrlimit fails, the server
  // goes on with the old limit.
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    rl.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The blank line ends the event, and the data line is needed because browsers drop events without
// data. Neither event carries an id, so the browser's Last-Event-ID stays at the last script it
// got.
const char* const kClosedEvent = "event: closed\ndata: null\n\n";
const char* const kReloadEvent = "event: reload\ndata: null\n\n";

// Apart from spec, the fields are read and changed under Impl::mu. Records are shared so that
// close_window can go on using one after it has left the list.
struct WindowRecord {
  WindowSpec spec;
  // The kept scripts: script number `base` is scripts.front(). An event's id is its
  // script's number plus one.
  std::deque<std::string> scripts;
  // Counts the scripts already dropped from the front. With 5 scripts evaluated and 3 kept, base
  // is 2, the kept numbers are 2 to 4 and total() is 5.
  std::size_t base = 0;
  std::vector<net::Channel> streams;  // pages listening on /events/<id>
  bool open = true;

  std::size_t total() const { return base + scripts.size(); }
  // Needs base <= number < total(). Because the id is one higher, a Last-Event-ID of 4 names
  // script 4 as the next one to send. JSON encoding escapes line breaks, which would otherwise
  // split the event's data line.
  std::string event(std::size_t number) const {
    return net::format_event(dump_compact(json(scripts[number - base])),
                             std::to_string(number + 1));
  }
  // The caller holds Impl::mu. The closed event goes out before the channel closes, so the page
  // can tell an ended window from a lost connection. Clearing the list makes a second call
  // harmless.
  void close_streams() {
    for (const net::Channel& c : streams) {
      c.send(kClosedEvent);
      c.close();
    }
    streams.clear();
  }
};

struct AppRoute {
  http::verb method;
  std::string prefix;
  HeadlessHost::RouteHandler handler;
  std::uint64_t body_limit;
};

}  // namespace

class HeadlessHost::Impl {
 public:
  // calls is built from opts, since o has been moved from by then; opts must therefore stay
  // declared before it. Of 4 server threads, 3 may run quick calls inline; with 1 (or 0, counted
  // as 1) there are no inline slots.
  Impl(HeadlessHost& host, HeadlessOptions o)
      : host_(host),
        opts(std::move(o)),
        calls(opts.calls),
        io_slots(static_cast<int>(std::max(1u, opts.server_threads)) - 1) {}

  HeadlessHost& host_;
  HeadlessOptions opts;
  CallExecutor calls;
  // Quick calls run on the I/O thread that read them while another I/O thread stays
  // free for the network: no hand-over to a worker and back for get_setting.
  InlineSlots io_slots;
  std::unique_ptr<net::Server> server;  // after `calls`: stops first
  std::vector<AppRoute> app_routes;

  // Guards windows and the records in it, both dialog members and quitting. It is not recursive,
  // so code holding it must not call host methods that lock it again.
  std::mutex mu;
  std::condition_variable cv;                          // quit
  std::vector<std::shared_ptr<WindowRecord>> windows;  // open ones, creation order
  std::deque<json> dialog_answers;
  json dialogs_shown = json::array();
  // Atomic so that evaluate_script can read it and sleep without holding the mutex.
  std::atomic<int> eval_delay_ms{0};
  bool quitting = false;

  // The caller holds mu. The returned pointer keeps the record alive after the lock is released,
  // but the window may have closed by then.
  std::shared_ptr<WindowRecord> find_locked(const WindowId& id) {
    for (auto& w : windows)
      if (w->spec.id == id) return w;
    return nullptr;
  }

  // The returned reference lets a running call finish with its bridge object after the window has
  // closed. Null means no such window, or one without a bridge.
  std::shared_ptr<BridgeObject> bridge_of(const std::string& window) {
    std::lock_guard<std::mutex> lock(mu);
    auto w = find_locked(window);
    return w ? w->spec.bridge : nullptr;
  }

  // ---- checks on every request's head, before its body ----

  bool own_authority(std::string_view authority) const {
    // The port is part of the match: while serving on 8080, "localhost:8080" passes but
    // "localhost" alone does not. It is read anew each time because start_serving replaces it once
    // the server is up.
    const std::string p = ":" + std::to_string(host_.port_.load());
    return authority == "127.0.0.1" + p || authority == "localhost" + p || authority == "[::1]" + p;
  }

  bool token_ok(const net::RequestHead& h, std::string_view query_token) const {
    // One match among header, cookie and query is enough. admit() passes a query token only for
    // GET and HEAD.
    const std::string& t = host_.token_;
    return net::equal_secret(sv(h["X-Karvelt-Token"]), t) ||
           net::equal_secret(net::cookie_value(sv(h[http::field::cookie]), "karvelt_token"), t) ||
           (!query_token.empty() && net::equal_secret(query_token, t));
  }

  std::optional<net::Response> admit(const net::RequestHead& h, const net::Route*) const {
    // A foreign Host: a page elsewhere that rebound its name to 127.0.0.1.
    if (!own_authority(sv(h[http::field::host])))
      return net::error_response(h, http::status::forbidden, "host");
    const bool reading = h.method() == http::verb::get || h.method() == http::verb::head;
    const std::string query_token =
        reading ? net::query_param(net::split_target(sv(h.target())).query, "token") : "";
    if (!token_ok(h, query_token))
      return net::error_response(h, http::status::unauthorized, "token");
    // The cookie rides along with requests from every page of this site, other
    // ports included: whatever changes state must come from this host's own pages.
    if (!reading || boost::beast::websocket::is_upgrade(h)) {
      std::string_view origin = sv(h[http::field::origin]);
      if (!origin.empty() && !(origin.substr(0, 7) == "http://" && own_authority(origin.substr(7))))
        return net::error_response(h, http::status::forbidden, "foreign origin");
      std::string_view site = sv(h["Sec-Fetch-Site"]);
      if (!site.empty() && site != "same-origin" && site != "none")
        return net::error_response(h, http::status::forbidden, "cross-site request");
    }
    return std::nullopt;
  }

  // ---- routes ----

  static std::string decoded(std::string_view raw) {
    // A malformed escape yields an empty string, which then goes through the lookups like any
    // other name.
    return net::percent_decode(raw).value_or(std::string());
  }

  void bridge_post(const net::Exchange& ex) {
    // "/bridge/main/get_setting" gives window "main" and operation "get_setting". The split comes
    // before decoding, so an escaped slash inside the window id does not move the boundary.
    std::string_view rest = ex.target().path.substr(8);  // after "/bridge/"
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
      return ex.respond(net::error_response(ex.request(), http::status::not_found, "no operation"));
    std::string window = decoded(rest.substr(0, slash));
    std::string op = decoded(rest.substr(slash + 1));
    std::shared_ptr<BridgeObject> object = bridge_of(window);
    // The reply callback holds a copy of ex, which keeps the exchange available until the answer
    // is ready, whichever thread that happens on. An unknown window is not refused here; its null
    // object is passed on.
    submit_call(
        calls, std::move(object), std::move(window), std::move(op), ex.take_body(),
        [ex](BridgeReply r) {
          auto status = static_cast<http::status>(r.status);
          if (r.shared) {
            // A cache's bytes go out as they are, without a copy.
            ex.respond(net::make_response(ex.request(), status), std::move(r.shared));
            return;
          }
          ex.respond(net::make_response(ex.request(), status, std::move(r.body)));
        },
        &io_slots);
  }

  // The bridge over one WebSocket: the same calls as POST without a request's
  // overhead each time. In {"id", "op", "args"}, out {"id", "status", "body"}; each
  // call runs on the executor, answers go out as they are ready.
  void bridge_socket(const net::Exchange& ex) {
    std::string window = decoded(ex.target().path.substr(8));
    // An unknown window is refused while the answer can still be a plain HTTP error, before the
    // upgrade is accepted.
    if (!bridge_of(window))
      return ex.respond(
          net::error_response(ex.request(), http::status::not_found, "unknown window " + window));
    net::WebSocketHandlers h;
    h.message_limit = opts.bridge_body_limit;
    // The bridge is looked up for each message, so a socket that outlives its window uses the
    // object of a window opened later under the same id. The channel is copied into the reply,
    // which may come after this handler returns.
    h.on_message = [this, window](std::string message, const net::Channel& channel) {
      submit_message(
          calls, bridge_of(window), window, std::move(message),
          [channel](std::string envelope) { channel.send(std::move(envelope)); }, &io_slots);
    };
    ex.accept_websocket(std::move(h));
  }

  // Server-sent events: every script evaluated in the window from now on, as a JSON
  // string. `Last-Event-ID` (a browser reconnecting) or `?from=N` (a page that must
  // see what ran before it connected, as the popout's first tab) resumes from event
  // N. A reconnecting page that missed scripts no longer kept is told to reload; a
  // `from` before the oldest kept script starts there. The stream follows the one
  // window record it started on: a window opened anew under the same id is a new
  // page.
  void events(const net::Exchange& ex) {
    net::Target t = ex.target();
    std::string id = decoded(t.path.substr(8));
    std::string resume(sv(ex.request()["Last-Event-ID"]));
    const bool reconnect = !resume.empty();
    // Last-Event-ID wins over from, since a reconnecting browser repeats the original address with
    // its old query.
    if (!reconnect) resume = net::query_param(t.query, "from");
    std::optional<std::size_t> from;
    // At most 9 digits, all decimal, keep stoul from throwing. Anything else counts as no
    // position, and the stream starts with the next new script.
    if (!resume.empty() && resume.size() < 10 &&
        resume.find_first_not_of("0123456789") == std::string::npos)
      from = std::stoul(resume);

    // Held from the lookup through the replay to the push_back at the end. evaluate_script takes
    // the same lock, so no script can slip between replay and registration and be lost or sent
    // twice.
    std::lock_guard<std::mutex> lock(mu);
    auto w = find_locked(id);
    if (!w)
      return ex.respond(
          net::error_response(ex.request(), http::status::not_found, "unknown window " + id));
    net::Channel stream = ex.open_event_stream();
    std::size_t next = w->total();
    if (from) {
      // With base 2 and total 5, a reconnect at 1 has missed a dropped script and must reload,
      // while from=1 starts at 2. A position of 9 is cut to 5 and replays nothing.
      if (*from < w->base && reconnect) {
        stream.send(kReloadEvent);
        stream.close();
        return;
      }
      next = std::clamp(*from, w->base, w->total());
    }
    for (; next < w->total(); ++next) stream.send(w->event(next));
    // During quit the window is still listed although its streams have been closed. A page
    // connecting then is told to stop instead of being registered.
    if (!w->open || quitting) {
      stream.send(kClosedEvent);
      stream.close();
      return;
    }
    w->streams.push_back(stream);
  }

  net::Response file_response(const net::Request& req, const fs::path& folder,
                              std::string_view raw) {
    std::optional<fs::path> file = net::contained_path(folder, raw);
    std::error_code ec;
    // The index path goes through contained_path again, so it is held to the same folder rule as
    // the path requested. The error_code overloads report a failed lookup as false instead of
    // throwing.
    if (file && fs::is_directory(*file, ec))
      file = net::contained_path(folder, std::string(raw) + "/index.html");
    if (!file || !fs::is_regular_file(*file, ec))
      return net::error_response(req, http::status::not_found, "not found");
    // The file can vanish or be unreadable after the test above; the failed read then becomes a
    // 500.
    try {
      return net::make_response(req, http::status::ok, read_file_bytes(*file),
                                net::mime_type(*file));
    } catch (const std::exception& e) {
      return net::error_response(req, http::status::internal_server_error, e.what());
    }
  }

  void pages(const net::Exchange& ex) {
    const net::Request& req = ex.request();
    net::Target t = ex.target();
    if (!net::query_param(t.query, "token").empty()) {
      // Hand the token over as a cookie and drop it from the address bar; the rest
      // of the query stays (the page reads its window id from `window`).
      net::Response res = net::make_response(req, http::status::see_other, "", "text/plain");
      // "/?token=T&window=w2" redirects to "/web_creator/index.html?window=w2", which saves a
      // second redirect from "/".
      std::string rest = net::query_without(t.query, "token");
      res.set(http::field::location,
              (t.path == "/" ? std::string("/web_creator/index.html") : std::string(t.path)) +
                  (rest.empty() ? "" : "?" + rest));
      // HttpOnly hides the cookie from page scripts, and SameSite=Strict keeps it off requests
      // started by other sites.
      res.set(http::field::set_cookie,
              "karvelt_token=" + host_.token_ + "; Path=/; HttpOnly; SameSite=Strict");
      return ex.respond(std::move(res));
    }
    // A redirect instead of the page's bytes, so that relative links in it resolve below
    // /web_creator/.
    if (t.path == "/") {
      net::Response res = net::make_response(req, http::status::found, "", "text/plain");
      res.set(http::field::location, "/web_creator/index.html");
      return ex.respond(std::move(res));
    }
    const fs::path& root = opts.resource_root;
    // Decoded, normalised and held inside its folder (net::contained_path); the
    // prefix is judged on the raw path, so "%2f" never reaches another folder.
    if (t.path.rfind("/web_creator/", 0) == 0)
      return ex.respond(file_response(req, root / "web_creator", t.path.substr(13)));
    if (t.path.rfind("/templates/", 0) == 0)
      return ex.respond(file_response(req, root / "templates", t.path.substr(11)));
    // A single named file: nothing else directly in the resource root can be reached through this
    // function.
    if (t.path == "/Viewer.html") return ex.respond(file_response(req, root, "Viewer.html"));
    ex.respond(net::error_response(req, http::status::not_found, "not found"));
  }

  net::Routes routes() {
    net::Routes r;
    r.admit([this](const net::RequestHead& h, const net::Route* route) { return admit(h, route); });
    r.add(
        http::verb::post, "/bridge/", [this](net::Exchange ex) { bridge_post(ex); },
        opts.bridge_body_limit);
    r.add_websocket("/bridge/", [this](net::Exchange ex) { bridge_socket(ex); });
    r.add(http::verb::get, "/events/", [this](net::Exchange ex) { events(ex); });
    r.add(http::verb::get, "/", [this](net::Exchange ex) { pages(ex); });
    for (AppRoute& a : app_routes) {
      // Application handlers run on the executor, so a slow one does not hold up an I/O thread.
      // The job copies ex and the handler, as both must outlive this callback.
      r.add(
          a.method, a.prefix,
          [this, handler = a.handler](net::Exchange ex) {
            auto job = [ex, handler] {
              try {
                ex.respond(handler(ex.request()));
              } catch (const std::exception& e) {
                // An exception is turned into a 500 here, so the client gets an answer and nothing
                // propagates into the executor.
                ex.respond(net::error_response(ex.request(), http::status::internal_server_error,
                                               e.what()));
              }
            };
            // A refused job never runs, so the 503 has to be sent from here.
            if (!calls.submit(Lane::kQuick, job)) {
              BridgeReply busy = busy_reply();
              ex.respond(
                  net::make_response(ex.request(), http::status::service_unavailable, busy.body));
            }
          },
          a.body_limit);
    }
    return r;
  }
};

// Impl just stores the reference to the host at this point; it reads port_ and token_ later, when
// requests arrive.
HeadlessHost::HeadlessHost(HeadlessOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(options))), token_(random_hex(16)) {}

HeadlessHost::~HeadlessHost() {
  // Ends the event streams and wakes run() before the server is stopped.
  quit();
  // Connections first (their handlers queue calls), then the calls still running.
  if (impl_->server) impl_->server->stop();
  impl_->calls.stop();
}

void HeadlessHost::add_route(net::http::verb method, std::string prefix, RouteHandler handler,
                             std::uint64_t body_limit) {
  // The server receives its route table once, in start_serving, so a route added later would never
  // be reached.
  if (impl_->server) throw std::logic_error("routes must be added before the host serves");
  impl_->app_routes.push_back(AppRoute{method, std::move(prefix), std::move(handler), body_limit});
}

void HeadlessHost::start_serving() {
  Impl& m = *impl_;
  raise_file_limit();
  // The in-flight budget is the larger of 256 MiB and twice the bridge limit: a limit of 64 MiB
  // gives 256 MiB, one of 200 MiB gives 400 MiB.
  net::ServerOptions o;
  o.address = "127.0.0.1";
  o.port = m.opts.port;
  o.threads = m.opts.server_threads;
  // A screenshot or two in flight, plus room for everything smaller.
  o.body_bytes_in_flight = std::max<std::uint64_t>(256ull << 20, 2 * m.opts.bridge_body_limit);
  // Gives own_authority a port to compare with while the server starts; the port the server
  // reports replaces it afterwards, before the address is logged.
  port_ = m.opts.port;
  m.server = std::make_unique<net::Server>(o, m.routes());
  m.server->start();
  port_ = m.server->port();
  log_line("KARVELT_BRIDGE http://127.0.0.1:" + std::to_string(port_) + " " + token_);
}

unsigned HeadlessHost::thread_count() const {
  return (impl_->server ? impl_->server->thread_count() : 0) + impl_->calls.thread_count();
}

void HeadlessHost::create_window(WindowSpec spec) {
  auto rec = std::make_shared<WindowRecord>();
  rec->spec = std::move(spec);
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto& ws = impl_->windows;
    // A window with the same id is replaced: its pages get the closed event, but its on_closing
    // and on_closed are not called. The new record goes to the end of the list.
    for (auto it = ws.begin(); it != ws.end(); ++it)
      if ((*it)->spec.id == rec->spec.id) {
        (*it)->open = false;
        (*it)->close_streams();
        ws.erase(it);
        break;
      }
    ws.push_back(rec);
  }
  // Called without the lock, because a callback may well use the host, for instance to evaluate a
  // script. No page has to load first, so on_loaded follows at once.
  if (rec->spec.on_shown) rec->spec.on_shown();
  if (rec->spec.on_loaded) rec->spec.on_loaded();
}

EvalResult HeadlessHost::evaluate_script(const WindowId& id, const std::string& script) {
  // Sleeps before taking the lock, so the delay holds up this caller and not the other users of
  // the host.
  if (int delay = impl_->eval_delay_ms.load(); delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto w = impl_->find_locked(id);
  if (!w) return EvalResult{false, "window " + id + " is not open"};
  // Taken before the push, when total() equals the number the new script will get.
  const std::size_t number = w->total();
  w->scripts.push_back(script);
  // At least one script stays even when replay_scripts is 0, because event(number) below reads the
  // new one. With a limit of 2, the third script drops number 0 and base becomes 1.
  while (w->scripts.size() > std::max<std::size_t>(1, impl_->opts.replay_scripts)) {
    w->scripts.pop_front();
    ++w->base;
  }
  // Streams whose page has gone are removed here, on the next script, and not at the moment they
  // disconnect.
  std::erase_if(w->streams, [](const net::Channel& c) { return !c.open(); });
  if (!w->streams.empty()) {
    std::string event = w->event(number);
    for (const net::Channel& c : w->streams) c.send(event);
  }
  // Success means the script was kept and sent to the listening pages; it does not say that any
  // page ran it.
  return EvalResult{};
}

bool HeadlessHost::close_window(const WindowId& id) {
  std::shared_ptr<WindowRecord> rec;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    rec = impl_->find_locked(id);
  }
  if (!rec) return false;
  // The callback can veto the close by returning false. It runs unlocked, so the window may be
  // closed or replaced meanwhile.
  if (rec->spec.on_closing && !rec->spec.on_closing()) return false;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto& ws = impl_->windows;
    // Searches by record and not by id, so a new window opened under the same id during on_closing
    // is left alone.
    for (auto it = ws.begin(); it != ws.end(); ++it)
      if (*it == rec) {
        ws.erase(it);
        break;
      }
    rec->open = false;
    rec->close_streams();
  }
  if (rec->spec.on_closed) rec->spec.on_closed();
  // Closing the main window ends the program; quit() takes the lock itself, so it must not be held
  // here.
  if (id == "main") quit();
  return true;
}

std::vector<WindowId> HeadlessHost::open_windows() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<WindowId> ids;
  for (auto& w : impl_->windows) ids.push_back(w->spec.id);
  return ids;
}

std::vector<HeadlessHost::WindowInfo> HeadlessHost::window_infos() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<WindowInfo> out;
  for (auto& w : impl_->windows)
    out.push_back(
        WindowInfo{w->spec.id, w->spec.title, w->spec.url, {w->scripts.begin(), w->scripts.end()}});
  return out;
}

void HeadlessHost::queue_dialog_answers(const json& answers) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const json& a : answers) impl_->dialog_answers.push_back(a);
}

json HeadlessHost::dialogs_shown() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->dialogs_shown;
}

void HeadlessHost::set_eval_delay(std::chrono::milliseconds delay) {
  impl_->eval_delay_ms.store(static_cast<int>(delay.count()));
}

std::optional<std::vector<std::string>> HeadlessHost::show_dialog(const DialogSpec& spec) {
  json shown = json::object();
  shown["kind"] = dialog_kind_name(spec.kind);
  shown["title"] = spec.title;
  shown["proposed_name"] = spec.proposed_name ? json(*spec.proposed_name) : json(nullptr);
  shown["default_extension"] =
      spec.default_extension ? json(*spec.default_extension) : json(nullptr);
  json filters = json::array();
  for (const auto& [label, pattern] : spec.filters)
    filters.push_back(json::array({label, pattern}));
  shown["filters"] = filters;
  // Null stands for a cancelled dialog, which is also the outcome when no answer is queued.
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
  // A string is one path and an array is several, with entries that are not strings skipped. If
  // nothing remains, the dialog counts as cancelled.
  if (answer.is_string())
    paths.push_back(answer.get<std::string>());
  else if (answer.is_array())
    for (auto& p : answer)
      if (p.is_string()) paths.push_back(p.get<std::string>());
  if (paths.empty()) return std::nullopt;
  // Dialogs that pick one path keep the first and ignore the rest.
  if (spec.kind != DialogSpec::Kind::kOpenMultiple) paths.resize(1);
  // With default extension "json", "report" becomes "report.json" and "report.txt" stays. The
  // extension is expected without its dot.
  if (spec.kind == DialogSpec::Kind::kSave && spec.default_extension &&
      fs::path(paths[0]).extension().empty())
    paths[0] += "." + *spec.default_extension;
  return paths;
}

int HeadlessHost::run(std::function<void()> on_init) {
  std::signal(SIGTERM, on_term_signal);
  std::signal(SIGINT, on_term_signal);
  // Without this, writing to a connection the peer has closed could end the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    start_serving();
  } catch (const std::exception& e) {
    log_line(std::string("[Karvelt] ") + e.what());
    return 1;
  }
  // Runs once the server is up and before the lock is taken, so it may create windows.
  if (on_init) on_init();
  std::unique_lock<std::mutex> lock(impl_->mu);
  while (!impl_->quitting) {
    // The time limit is what makes signals work, as they do not notify cv: one is noticed within
    // about 100 ms. A call to quit() wakes the loop at once.
    impl_->cv.wait_for(lock, std::chrono::milliseconds(100));
    if (g_signalled.load()) impl_->quitting = true;
  }
  return 0;
}

void HeadlessHost::quit() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->quitting = true;
    // The windows stay in the list and their close callbacks are not called; only the listening
    // pages are told. A second call finds the streams already cleared.
    for (auto& w : impl_->windows) w->close_streams();
  }
  impl_->cv.notify_all();
}

}  // namespace karvelt
