/*
 * Implements cancellable contexts on a shared State. Each State holds a stop_source and an atomic
 * reason that End sets at most once before requesting the stop. A child registers a stop_callback
 * on its parent's token, so ending a parent ends the child with the same reason, and it holds the
 * parent's State alive through a shared_ptr. Deadlines are inherited and only tighten; each new
 * deadline starts a jthread that ends the context when the time comes. Done and Err read the
 * reason, and SleepFor waits on the token.
 */
#include "base/context.h"

#include <atomic>
#include <functional>
#include <thread>

namespace base {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

namespace {
enum Reason : int { kNone = 0, kCanceled = 1, kDeadline = 2 };
}  // namespace

struct Context::State {
  std::stop_source source;
  std::atomic<int> reason{kNone};
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's signal alive

  std::mutex mu;
  std::condition_variable_any cv;

  // Declared last: destroyed first, so neither can touch a dead member.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  std::jthread timer;

  void End(int why) {
    int expected = kNone;
    // The compare-exchange makes the first reason stick: a Cancel after the deadline still leaves
    // ErrDeadlineExceeded.
    if (reason.compare_exchange_strong(expected, why)) source.request_stop();
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  state->parent = parent.state_;
  state->deadline = parent.state_->deadline;
  State* raw = state.get();
  State* up = parent.state_.get();
  // If the parent has already ended, the callback runs during construction, so the child starts
  // ended with the parent's reason.
  state->parent_link.emplace(parent.state_->source.get_token(),
                             std::function<void()>([raw, up] {
                               int why = up->reason.load();
                               raw->End(why == kNone ? kCanceled : why);
                             }));
  return Context(std::move(state));
}

Context Context::WithDeadline(const Context& parent,
                              Clock::time_point deadline) {
  Context child = WithCancel(parent);
  State* raw = child.state_.get();
  // A parent deadline at or before the requested one already bounds the child, so no timer is
  // started.
  if (raw->deadline && *raw->deadline <= deadline) return child;
  raw->deadline = deadline;
  if (Clock::now() >= deadline) {
    raw->End(kDeadline);
    return child;
  }
  raw->timer = std::jthread([raw, deadline](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    std::stop_token ended = raw->source.get_token();
    while (!stop.stop_requested() && !ended.stop_requested()) {
      if (Clock::now() >= deadline) {
        raw->End(kDeadline);
        return;
      }
      // The predicate is always false, so the wait returns at the deadline or when the jthread is
      // asked to stop, and the loop then checks again.
      cv.wait_until(lock, stop, deadline, [] { return false; });
    }
  });
  return child;
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() const { state_->End(kCanceled); }

bool Context::Done() const { return state_->reason.load() != kNone; }

std::optional<Error> Context::Err() const {
  switch (state_->reason.load()) {
    case kCanceled:
      return ErrCanceled;
    case kDeadline:
      return ErrDeadlineExceeded;
    default:
      return std::nullopt;
  }
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  return state_->deadline;
}

std::stop_token Context::token() const { return state_->source.get_token(); }

bool Context::SleepFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  // Returns true when the whole duration passed and false when the context ended first; the wait
  // wakes early on the context's stop token.
  state_->cv.wait_for(lock, token(), d, [] { return false; });
  return !Done();
}

}  // namespace base
