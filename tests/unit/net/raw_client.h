// A blocking loopback client on plain POSIX sockets with poll() time-outs, so the
// tests judge the server by what goes over the wire and never hang on it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace karvelt::testing_support {

// Holds one parsed answer. Names are stored in lower case, so look-ups must pass names such as
// "content-length"; when a header comes twice, the later value replaces the earlier one.
struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // An absent header and one sent with an empty value both come back as "".
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class RawClient {
 public:
  // A failed socket() or connect() leaves fd_ at -1 instead of throwing, so the caller learns of
  // it through connected() or a false from send().
  explicit RawClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) {
      // Turns off Nagle's delay, so small writes such as half a head leave at once.
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  // The source gives up its descriptor, so just one destructor closes it. This lets clients live
  // in a std::vector that moves them when it grows.
  RawClient(RawClient&& o) noexcept : fd_(o.fd_), in_(std::move(o.in_)) { o.fd_ = -1; }

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      // MSG_NOSIGNAL makes a write to a closed connection return an error; SIGPIPE would otherwise
      // end the whole test process. A partial write continues from `off`.
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until `pred(buffer)` holds, the peer closes or `timeout` passes.
  // Answers false on close or time-out.
  template <class Pred>
  bool read_until(Pred pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // The predicate is tried before the first wait, so bytes left from an earlier call can satisfy
    // it without touching the socket. The deadline is fixed beforehand, so a slow trickle of data
    // does not extend it.
    while (!pred(in_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return pred(in_);
      }
      in_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // One whole response (Content-Length bodies; a HEAD answer has none).
  std::optional<RawResponse> response(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                      bool head_request = false) {
    // Head and body are waited for separately, each with the full `timeout`, so one call may take
    // up to twice that time.
    if (!read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, timeout))
      return std::nullopt;
    size_t end = in_.find("\r\n\r\n");
    RawResponse r;
    std::string head = in_.substr(0, end);
    size_t sp = head.find(' ');
    r.status = std::stoi(head.substr(sp + 1, 3));
    size_t pos = head.find("\r\n");
    // `pos` stands on the CRLF before a header line, which skips the status line. The last header
    // has no CRLF after it within `head`, so `next` becomes npos and the loop ends after that
    // line.
    while (pos != std::string::npos && pos < head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = next;
    }
    // These answers carry no body even if they declare a length, and waiting for one would end in
    // a time-out. Without Content-Length the body counts as empty and whatever follows stays in
    // the buffer.
    size_t length = head_request || r.status == 100 || r.status == 204 ? 0
                    : r.headers.count("content-length")       ? std::stoul(r.headers["content-length"])
                                                               : 0;
    // The 4 is the blank line's "\r\n\r\n": a head of 40 bytes with a body of 2 takes 46 bytes.
    size_t total = end + 4 + length;
    if (!read_until([total](const std::string& s) { return s.size() >= total; }, timeout)) return std::nullopt;
    r.body = in_.substr(end + 4, length);
    // Just this response is removed; a second one that arrived with it stays for the next call.
    in_.erase(0, total);
    return r;
  }

  // Whether the peer closes (EOF or reset) within `timeout`; what it sends meanwhile
  // is kept in buffered().
  bool closed_within(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // End of stream also makes the socket readable, and recv() then gives 0; a reset gives -1.
      // Both count as closed below, while a quiet open connection runs into the time-out.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      in_.append(buf, static_cast<size_t>(n));
    }
  }

  std::string& buffered() { return in_; }

 private:
  int fd_ = -1;
  std::string in_;
  bool closed_ = false;
};

// `extra` goes in directly before the blank line, so each header line in it must bring its own
// "\r\n".
inline std::string get_request(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

inline std::string post_request(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "\r\n" + body;
}

// Threads of this process (Linux).
inline int thread_count() {
  // Stays 0 if the file cannot be opened or has no such line.
  int n = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Threads: %d", &n) == 1) break;
    std::fclose(f);
  }
  return n;
}

}  // namespace karvelt::testing_support
