/*
 * Wraps an httplib::Server whose accept loop runs on thread_. Binding happens before the thread
 * starts, so port_ is set first. Stop uses thread_ being joinable to tell whether Start got that
 * far.
 */
#include "fakes/test_http_server.h"

#include <httplib.h>

#include <chrono>

namespace fakes {

TestHTTPServer::TestHTTPServer()
    : server_(std::make_unique<httplib::Server>()) {}

TestHTTPServer::~TestHTTPServer() { Stop(); }

bool TestHTTPServer::Start(int port) {
  if (port == 0) {
    // Returns the port chosen, which then goes into port_.
    port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
  } else if (!server_->bind_to_port("127.0.0.1", port)) {
    return false;
  }
  port_ = port;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    loop_ended_ = true;
  });
  // A loop that ends at once (its socket failed) never shows as running.
  while (!server_->is_running() && !loop_ended_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void TestHTTPServer::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string TestHTTPServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace fakes
