#include "scm/rate_limiter.h"

namespace scm {

namespace {

std::chrono::nanoseconds IntervalFor(int requestsPerMinute) {
  if (requestsPerMinute < 1) requestsPerMinute = 60;
  return std::chrono::nanoseconds(std::chrono::minutes(1)) / requestsPerMinute;
}

}  // namespace

RateLimiter::RateLimiter(int requestsPerMinute)
    : interval_(IntervalFor(requestsPerMinute)) {
  // Ticks are scheduled on a fixed grid from creation so that slow waiters do
  // not stretch the rate; an untaken tick is held, and a second one dropped.
  ticker_ = std::jthread([this](std::stop_token stop) {
    auto next = std::chrono::steady_clock::now() + interval_;
    std::unique_lock lock(mu_);
    while (!done_) {
      cv_.wait_until(lock, stop, next, [this] { return done_; });
      if (done_ || stop.stop_requested()) return;
      if (std::chrono::steady_clock::now() < next) continue;
      tick_held_ = true;
      const auto now = std::chrono::steady_clock::now();
      while (next <= now) next += interval_;
      cv_.notify_all();
    }
  });
}

RateLimiter::~RateLimiter() { Stop(); }

base::Status RateLimiter::Wait(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // An ended context sends nothing, even when a tick is already waiting.
  if (!done_ && ctx.Done()) {
    return base::Fail(ctx.Err().value_or(base::ErrCanceled));
  }
  ctx.Wait(cv_, lock, [this] { return tick_held_ || done_; });
  if (done_) return base::Fail("rate limiter stopped");
  if (!tick_held_) return base::Fail(ctx.Err().value_or(base::ErrCanceled));
  tick_held_ = false;
  return base::Ok();
}

void RateLimiter::Stop() {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    tick_held_ = false;
  }
  cv_.notify_all();
  ticker_.request_stop();
  if (ticker_.joinable() && ticker_.get_id() != std::this_thread::get_id()) {
    ticker_.join();
  }
}

}  // namespace scm
