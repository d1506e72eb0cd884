// Request pacer: one tick every 60s/rate, at most one tick held, each tick
// admits one waiter. Wait may be called from several threads; Stop is
// idempotent and wakes every waiter.
#ifndef ORVIK_SCM_RATE_LIMITER_H_
#define ORVIK_SCM_RATE_LIMITER_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace scm {

class RateLimiter {
 public:
  // A rate below 1 is taken as 60 per minute. The first tick comes one
  // interval after creation.
  explicit RateLimiter(int requestsPerMinute);
  ~RateLimiter();

  // Takes a tick. Fails with "rate limiter stopped" once stopped, or with
  // the context's own error when it ends first.
  base::Status Wait(const base::Context& ctx);
  // True when a tick was taken, false once stopped.
  bool Wait() { return Wait(base::Context::Background()).has_value(); }
  void Stop();

  std::chrono::nanoseconds interval() const { return interval_; }

 private:
  std::chrono::nanoseconds interval_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool tick_held_ = false;
  bool done_ = false;
  std::jthread ticker_;
};

}  // namespace scm

#endif  // ORVIK_SCM_RATE_LIMITER_H_
