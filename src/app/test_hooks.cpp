/*
 * Registers HTTP routes on the headless host through which a test reads window and dialog state,
 * closes windows, queues dialog answers, slows script evaluation and starts or stops the lobby. A
 * handler checks the path or body, calls one object and answers with JSON or an empty reply;
 * unusable input gets an error status before that object is touched. The handlers capture the
 * host, toolkit and lobby by reference or pointer, so these must outlive the routes.
 */
#include "app/test_hooks.h"

#include <cstdlib>

#include "common/json_io.h"
#include "net/url.h"

namespace karvelt {
namespace http = net::http;

namespace {

net::Response json_answer(const net::Request& req, const json& value) {
  return net::make_response(req, http::status::ok, dump_compact(value));
}

net::Response no_content(const net::Request& req) {
  return net::make_response(req, http::status::no_content);
}

}  // namespace

void add_test_hooks(HeadlessHost& host, HeadlessToolkit* toolkit) {
  host.add_route(http::verb::get, "/test/windows", [&host](const net::Request& req) {
    json list = json::array();
    for (const HeadlessHost::WindowInfo& w : host.window_infos())
      list.push_back(
          json{{"id", w.id}, {"title", w.title}, {"page", w.page}, {"scripts", w.scripts}});
    return json_answer(req, list);
  });
  host.add_route(http::verb::post, "/test/windows/", [&host](const net::Request& req) {
    // The prefix "/test/windows/" is 14 characters long, so "/test/windows/main/close" leaves
    // "main/close". The number must change together with the route.
    std::string_view rest =
        net::split_target({req.target().data(), req.target().size()}).path.substr(14);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos || rest.substr(slash + 1) != "close")
      return net::error_response(req, http::status::not_found, "unknown test hook");
    // Decoding comes after the split, so an encoded slash stays part of the id instead of ending
    // it. An id that cannot be decoded becomes empty.
    std::string id = net::percent_decode(rest.substr(0, slash)).value_or("");
    return json_answer(req, host.close_window(id));
  });
  host.add_route(http::verb::post, "/test/dialogs", [&host](const net::Request& req) {
    json items;
    try {
      items = parse_json(req.body());
    } catch (const std::exception& e) {
      return net::error_response(req, http::status::bad_request, e.what());
    }
    if (!items.is_array())
      return net::error_response(req, http::status::bad_request, "expected a list");
    host.queue_dialog_answers(items);
    return no_content(req);
  });
  host.add_route(http::verb::get, "/test/dialogs", [&host](const net::Request& req) {
    return json_answer(req, host.dialogs_shown());
  });
  // The small windows (download, installation), closed as by the user.
  host.add_route(http::verb::get, "/test/tool-windows", [toolkit](const net::Request& req) {
    // The toolkit may be null: listing then gives an empty list, while closing answers 404.
    return json_answer(req, toolkit ? toolkit->records() : json::array());
  });
  host.add_route(http::verb::post, "/test/tool-windows/", [toolkit](const net::Request& req) {
    std::string_view rest =
        net::split_target({req.target().data(), req.target().size()}).path.substr(19);
    size_t slash = rest.find('/');
    if (!toolkit || slash == std::string_view::npos || rest.substr(slash + 1) != "close")
      return net::error_response(req, http::status::not_found, "unknown test hook");
    int id = std::atoi(std::string(rest.substr(0, slash)).c_str());
    return json_answer(req, toolkit->close(id));
  });
  host.add_route(http::verb::post, "/test/eval-delay", [&host](const net::Request& req) {
    try {
      // The conversion sits inside the try as well, so a body that is valid JSON but holds a
      // string answers 400 just like broken JSON.
      host.set_eval_delay(std::chrono::milliseconds(parse_json(req.body()).get<int>()));
    } catch (const std::exception& e) {
      return net::error_response(req, http::status::bad_request, e.what());
    }
    return no_content(req);
  });
}

void add_lobby_test_hooks(HeadlessHost& host, LobbyServer& lobby) {
  // The lobby's start is reached by no page in this version; tests reach it here.
  host.add_route(http::verb::post, "/test/lobby/start", [&lobby](const net::Request& req) {
    // An empty body counts as {}, which makes the port optional. Parsing runs without exceptions;
    // malformed text gives a discarded value, which is no object and so ends in the same 422.
    json args = json::parse(req.body().empty() ? "{}" : req.body(), nullptr, false);
    if (!args.is_object())
      return net::error_response(req, http::status::unprocessable_entity, "body must be an object");
    auto port = args.find("port");
    if (port != args.end()) {
      // -1, 80.5 and "8080" all fail the unsigned test.
      if (!port->is_number_unsigned() || port->get<unsigned>() > 65535)
        return net::error_response(req, http::status::unprocessable_entity, "port");
      lobby.set_port(static_cast<unsigned short>(port->get<unsigned>()));
    }
    std::string url = lobby.start("main");
    // The port is asked of the lobby after the start, since the body may have named none.
    return json_answer(req, json{{"url", url}, {"port", lobby.listening_port()}});
  });
  host.add_route(http::verb::post, "/test/lobby/stop", [&lobby](const net::Request& req) {
    return json_answer(req, json(lobby.stop()));
  });
}

}  // namespace karvelt
