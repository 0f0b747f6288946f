// The loopback HTTP server: binds 127.0.0.1:<port>, accepts connections and serves each with
// HTTP/1.1 (keep-alive, pipelining) or, when it opens with the HTTP/2 client preface, cleartext
// HTTP/2 — both through the one ApiService.
//
// Connections run on the server's own io threads, one io_context per thread with accepted
// sockets handed out in turn, so a connection never changes threads; handlers still use the
// program's runtime for blocking work and locks.
//
// Thread-safety: start_server may be called once per port; Server's members from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/connection.hpp"
#include "api/service.hpp"

namespace tavrin::api {

class Server {
 public:
  Server(std::shared_ptr<const ApiService> service, ServerOptions options = {});
  ~Server();  // stops and joins
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves "127.0.0.1:<port>" and binds the first address that accepts; port 0 picks a free
  // one. Fails with the last bind error, or "could not resolve to any address".
  Status bind(uint16_t port);
  uint16_t port() const { return port_; }
  // Starts accepting on the server's threads. REQUIRES: bind() succeeded.
  void start();
  // Stops accepting, ends every connection and joins the threads.
  void stop();

 private:
  Task<void> accept_loop();

  std::shared_ptr<const ApiService> service_;
  ServerOptions options_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  size_t next_ = 0;
  uint16_t port_ = 0;
  bool started_ = false;
};

// Serves the API until the process ends: builds the service, binds, logs
// "Server listening on http://localhost:<port>" and never completes after a successful bind.
// Fails with the bind error. `feed` is what /api/events streams (may be null). `serving`, when
// given, is called once the server's threads are running (not when it fails).
Task<Status> start_server(std::shared_ptr<AppState> state, uint16_t port, std::string token,
                          std::optional<fs::path> dashboard, std::shared_ptr<EventFeed> feed,
                          std::function<void()> serving = {});

}  // namespace tavrin::api
