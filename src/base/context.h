// Cancellation contexts: a stop signal with an optional deadline, passed to
// every blocking call. Copies share one state; all methods are thread-safe.
// A child context ends when its parent ends; ending a child leaves the parent
// alone.
#ifndef ORVIK_BASE_CONTEXT_H_
#define ORVIK_BASE_CONTEXT_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace base {

// The errors a context ends with.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends unless Cancel() is called on it.
  static Context Background();
  // A child that ends when Cancel() is called on it or on the parent.
  static Context WithCancel(const Context& parent);
  // A child that also ends at `deadline` (or the parent's, if earlier).
  static Context WithDeadline(const Context& parent,
                              Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  // Ends this context (and its children) with ErrCanceled, unless already
  // ended.
  void Cancel() const;

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once ended, nothing before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> deadline() const;

  // Requested when the context ends; usable with condition_variable_any and
  // std::stop_callback.
  std::stop_token token() const;

  // Sleeps for `d`; returns false (early) when the context ends first.
  bool SleepFor(Clock::duration d) const;

  // Waits on `cv` until `pred` holds or the context ends; returns pred().
  template <typename Lock, typename Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, token(), std::move(pred));
  }
  // Same, but also gives up at `until`.
  template <typename Lock, typename Pred>
  bool WaitUntil(std::condition_variable_any& cv, Lock& lock,
                 Clock::time_point until, Pred pred) const {
    return cv.wait_until(lock, token(), until, std::move(pred));
  }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace base

#endif  // ORVIK_BASE_CONTEXT_H_
