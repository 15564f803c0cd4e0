#include "net/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <stdexcept>

#include "common/log.h"
#include "net/core.h"
#include "net/listener.h"

namespace karvelt::net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Connections the file limit leaves room for: a quarter of the descriptors stay for
// files, pipes and outgoing connections.
std::size_t connections_within_file_limit(std::size_t wanted) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  std::size_t room = rl.rlim_cur > 128 ? static_cast<std::size_t>(rl.rlim_cur - 64) * 3 / 4 : 16;
  return std::max<std::size_t>(1, std::min(wanted, room));
}

void run_pool_thread(const std::shared_ptr<detail::Core>& core) {
  for (;;) {
    try {
      core->ioc.run();
      return;
    } catch (const std::exception& e) {
      // A handler's failure must not end the thread, or the pool would shrink.
      log_line(std::string("[HTTP] server thread caught: ") + e.what());
    }
  }
}

}  // namespace

Server::Server(ServerOptions options, Routes routes)
    : core_(std::make_shared<detail::Core>(std::move(options), std::move(routes))) {}

Server::~Server() { stop(); }

void Server::start() {
  if (started_) throw std::logic_error("server already started");
  started_ = true;
  const ServerOptions& o = core_->options;
  core_->max_connections = connections_within_file_limit(o.max_connections);
  try {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(o.address, ec);
    if (ec) {
      stopped_ = true;
      throw std::runtime_error("invalid address " + o.address);
    }
    listener_ = std::make_shared<Listener>(core_, tcp::endpoint(address, o.port));
  } catch (const boost::system::system_error& e) {
    stopped_ = true;
    throw std::runtime_error("cannot listen on " + o.address + ":" + std::to_string(o.port) + ": " + e.what());
  }
  port_ = listener_->port();
  core_->work.emplace(core_->ioc.get_executor());
  listener_->start();
  const unsigned wanted = std::max(1u, o.threads);
  for (unsigned i = 0; i < wanted; ++i) {
    try {
      threads_.emplace_back([core = core_] { run_pool_thread(core); });
    } catch (const std::system_error& e) {
      // Fewer threads serve more slowly; none cannot serve at all.
      log_line(std::string("[HTTP] server thread not started: ") + e.what());
      break;
    }
  }
  if (threads_.empty()) {
    listener_->stop();
    core_->work.reset();
    core_->ioc.stop();
    stopped_ = true;
    throw std::runtime_error("cannot start a server thread");
  }
}

void Server::stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  listener_->stop();
  core_->shut_all();
  if (!core_->wait_all_gone(std::chrono::seconds(5)))
    log_line("[HTTP] connections still open after 5 s; stopping anyway");
  // From here on no thread may queue work: the pool is about to go.
  core_->close_gate();
  core_->work.reset();
  // What is left (completions of closed sockets) finishes quickly; a timer that would
  // keep run() busy for longer is not waited for.
  for (int i = 0; i < 200 && !core_->ioc.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  core_->ioc.stop();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  core_->drop_all();
  listener_.reset();
}

std::size_t Server::connection_count() const { return core_->count(); }

std::size_t Server::max_connections() const { return core_->max_connections; }

}  // namespace karvelt::net
