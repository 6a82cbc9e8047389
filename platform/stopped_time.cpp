/*
 * Subtracts the announced waits from a turn's length: after asking 1 s, 5 s returns 4 s and 3 s
 * returns zero.
 */
#include "platform/stopped_time.h"

namespace korvel::platform {

StoppedTime::Clock::duration StoppedTime::next_turn() {
  const Clock::time_point now = Clock::now();
  const Clock::duration over = now - turn_ - asked_;
  turn_ = now;
  asked_ = Clock::duration::zero();
  return over > kStoppedOverrun ? over : Clock::duration::zero();
}

}  // namespace korvel::platform
