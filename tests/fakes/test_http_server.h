// A cpp-httplib server for tests: listens on 127.0.0.1 (a free port unless
// one is given) and serves on a thread of its own until Stop() or
// destruction. Start() returns only once the accept loop runs: httplib drops
// a stop() that comes earlier, and joining the thread would then hang.
// Register handlers through server(), before Start() or from a test while it
// serves; Start() and Stop() belong to the owning thread, port() and URL()
// may be read from any.
#ifndef ORVIK_TESTS_FAKES_TEST_HTTP_SERVER_H_
#define ORVIK_TESTS_FAKES_TEST_HTTP_SERVER_H_

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace httplib {
class Server;
}

namespace fakes {

class TestHTTPServer {
 public:
  TestHTTPServer();
  ~TestHTTPServer();  // Stop()
  TestHTTPServer(const TestHTTPServer&) = delete;
  TestHTTPServer& operator=(const TestHTTPServer&) = delete;

  httplib::Server& server() { return *server_; }

  // Binds 127.0.0.1:`port` (0: any free port) and starts serving. False when
  // the address cannot be bound; nothing runs then.
  [[nodiscard]] bool Start(int port = 0);
  // Stops listening and waits for running handlers. Idempotent; a server
  // that never started is left alone.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path = "") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<int> port_{0};
  std::atomic<bool> loop_ended_{false};
};

}  // namespace fakes

#endif  // ORVIK_TESTS_FAKES_TEST_HTTP_SERVER_H_
