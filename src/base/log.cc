/*
 * Sends progress lines through one process-wide spdlog logger on standard error, which a
 * LogCapture can swap for an in-memory logger while it lives. LoggerMutex guards only reading and
 * replacing the shared pointer; Log writes through its own copy outside the lock.
 */
#include "base/log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "base/quote.h"

namespace base {
namespace {

constexpr const char* kPattern = "[orvik] %H:%M:%S %v";

class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  // base_sink calls this with mutex_ held, the same lock Lines takes; only the payload is kept, so
  // no pattern text is added.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

std::mutex& LoggerMutex() {
  static std::mutex mu;
  return mu;
}

// Built on first use; flush_on(trace) flushes after every line. Read or replace the pointer only
// while holding LoggerMutex.
std::shared_ptr<spdlog::logger>& CurrentLogger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto l = std::make_shared<spdlog::logger>("orvik", sink);
    l->set_pattern(kPattern, spdlog::pattern_time_type::local);
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return logger;
}

std::shared_ptr<spdlog::logger> Logger() {
  std::lock_guard lock(LoggerMutex());
  return CurrentLogger();
}

}  // namespace

void Log(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // Progress lines quote titles, paths and server or agent text; a CI log or
  // terminal must show their control characters, not obey them.
  Logger()->info("{}", TerminalSafe(message));
}

struct LogCapture::Impl {
  std::shared_ptr<MemorySink> sink;
  std::shared_ptr<spdlog::logger> previous;
};

LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::make_shared<MemorySink>();
  auto l = std::make_shared<spdlog::logger>("orvik-capture", impl_->sink);
  l->set_level(spdlog::level::trace);
  std::lock_guard lock(LoggerMutex());
  // Each capture restores the logger it replaced, so nested captures have to end in reverse order
  // of creation.
  impl_->previous = CurrentLogger();
  CurrentLogger() = l;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(LoggerMutex());
  CurrentLogger() = impl_->previous;
}

std::vector<std::string> LogCapture::Lines() const {
  return impl_->sink->Lines();
}

}  // namespace base
