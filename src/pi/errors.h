// The fixed errors of the agent bridge, which callers recognise by identity
// (base::Error::Is). Immutable; safe to share between threads.
#ifndef ORVIK_PI_ERRORS_H_
#define ORVIK_PI_ERRORS_H_

#include "base/error.h"

namespace pi {

// "pi rpc client is not started"
extern const base::Error ErrPiNotStarted;
// "pi process exited unexpectedly"
extern const base::Error ErrPiCrashed;
// An output line of the agent over the client's limit ("read rpc stream";
// the error in its place adds the limit).
extern const base::Error ErrLineTooLong;

}  // namespace pi

#endif  // ORVIK_PI_ERRORS_H_
