// A standalone fake server run as a child process, the way demos and
// end-to-end runs start one: its standard input and output are pipes held by
// the test. Destruction closes standard input, gives the child 3 seconds to
// end and then kills it, so no server outlives its test. Use from one thread.
#ifndef ORVIK_TESTS_FAKES_SERVER_PROCESS_H_
#define ORVIK_TESTS_FAKES_SERVER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace fakes {

class ServerProcess {
 public:
  // Starts `program` with `args`; aborts when it cannot be started.
  ServerProcess(const std::string& program, std::vector<std::string> args);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The port the servers print as the first line of their standard output;
  // 0 when none comes within `timeout`.
  int Port(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  void CloseStdin();
  void Signal(int sig);
  // The exit status (128 + signal when a signal ended it), or -1 when the
  // child still runs after `timeout`.
  int Wait(std::chrono::milliseconds timeout);

 private:
  // The first line of standard output, or empty when none comes in time.
  std::string FirstLine(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace fakes

#endif  // ORVIK_TESTS_FAKES_SERVER_PROCESS_H_
