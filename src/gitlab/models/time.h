// A point in time with the zone offset the server wrote it in, read from
// RFC 3339 text. Plain value; thread-safe.
#ifndef ORVIK_GITLAB_MODELS_TIME_H_
#define ORVIK_GITLAB_MODELS_TIME_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gitlab::models {

struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> UTC{};
  int OffsetSeconds = 0;  // east of UTC, as written ("Z" is 0)
  bool Set = false;       // false: the server sent none (the zero time)

  bool IsZero() const { return !Set; }
  // RFC 3339 with nanoseconds trimmed of trailing zeros, in the written
  // offset; empty for the zero time.
  std::string String() const;

  friend bool operator==(const Time&, const Time&) = default;
};

// "2022-05-13T07:26:38.402Z", "2013-10-02T09:56:03Z",
// "2020-01-01T11:50:22+03:00". Fractional seconds are optional.
base::Result<Time> ParseRFC3339(std::string_view text);

}  // namespace gitlab::models

#endif  // ORVIK_GITLAB_MODELS_TIME_H_
