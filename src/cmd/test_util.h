// Shared by the front end's tests: a stdio stream that writes into memory, to
// capture what the report and posting code print. One thread per object.
#ifndef ORVIK_CMD_TEST_UTIL_H_
#define ORVIK_CMD_TEST_UTIL_H_

#include <cstdio>
#include <cstdlib>
#include <string>

namespace cmd {

class Capture {
 public:
  Capture() : f_(open_memstream(&buf_, &len_)) {}
  ~Capture() {
    if (f_) std::fclose(f_);
    std::free(buf_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::FILE* file() { return f_; }
  // Everything written so far.
  std::string Text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* f_;
};

}  // namespace cmd

#endif  // ORVIK_CMD_TEST_UTIL_H_
