// Stand-in for the ngrok agent, placed first on PATH as "ngrok" by tests:
//   ngrok http <port> --log stdout --log-format json
// serves a forwarder on a free loopback port (GET and HEAD go on to 127.0.0.1:<port>)
// and writes JSON log lines like the agent's, the "started tunnel" line carrying
// "url": "http://127.0.0.1:<forwarder port>". Runs until SIGTERM.
// Environment:
//   FAKE_NGROK_MODE    "ok" (default), "exit" (one line, then exit 3), "silent"
//                      (no output, runs on), "nourl" (log lines without a tunnel)
//   FAKE_NGROK_RECORD  a file: one JSON line per start, {"argv": [...], "token":
//                      whether NGROK_AUTHTOKEN equals FAKE_NGROK_EXPECT_TOKEN,
//                      "token_set": whether NGROK_AUTHTOKEN was set at all}
#include <httplib.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void log_line(const nlohmann::json& j) { std::cout << j.dump() << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::string record = env("FAKE_NGROK_RECORD");
  if (!record.empty()) {
    std::ofstream out(record, std::ios::app);
    bool token_set = std::getenv("NGROK_AUTHTOKEN") != nullptr;
    out << nlohmann::json{{"argv", args},
                          {"token",
                           token_set && env("NGROK_AUTHTOKEN") == env("FAKE_NGROK_EXPECT_TOKEN")},
                          {"token_set", token_set}}
               .dump()
        << std::endl;
  }
  if (args.size() < 3 || args[1] != "http") {
    std::cerr << "usage: ngrok http <port> ..." << std::endl;
    return 2;
  }
  int target = std::atoi(args[2].c_str());
  std::string mode = env("FAKE_NGROK_MODE");
  if (mode.empty()) mode = "ok";

  log_line(
      {{"lvl", "info"}, {"msg", "open config file"}, {"path", "/nonexistent"}, {"err", nullptr}});
  if (mode == "exit") {
    log_line({{"lvl", "eror"}, {"msg", "session closing"}, {"err", "authentication failed"}});
    return 3;
  }
  if (mode == "silent") {
    std::cout.flush();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  httplib::Server server;
  auto forward = [target](const httplib::Request& req, httplib::Response& res) {
    httplib::Client c("127.0.0.1", target);
    auto r = c.Get(req.target.empty() ? req.path : req.target);
    if (!r) {
      res.status = 502;
      return;
    }
    res.status = r->status;
    res.set_content(r->body, r->get_header_value("Content-Type"));
  };
  server.Get(".*", forward);
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&server] { server.listen_after_bind(); });

  log_line({{"lvl", "info"}, {"msg", "client session established"}, {"obj", "tunnels.session"}});
  if (mode == "nourl") {
    for (;;) {
      log_line({{"lvl", "info"}, {"msg", "heartbeat"}, {"obj", "tunnels.session"}});
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  log_line({{"lvl", "info"},
            {"msg", "started tunnel"},
            {"obj", "tunnels"},
            {"name", "command_line"},
            {"addr", "http://localhost:" + std::to_string(target)},
            {"url", "http://127.0.0.1:" + std::to_string(port)}});
  serving.join();
  return 0;
}
