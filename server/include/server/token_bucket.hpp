// SPDX-License-Identifier: MIT
// A token bucket: `rate` tokens a second, at most `burst` held, full at the start. Bounds how
// often something costly happens while letting a burst through at once.
#pragma once

#include <algorithm>
#include <chrono>

namespace quillon::server {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket() = default;  // empty and never refilled: nothing passes
  TokenBucket(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}

  // Whether a token is there at `now`, after the refill since the last look.
  bool ready(Clock::time_point now) {
    if (last_ != Clock::time_point::min() && now > last_) {
      tokens_ =
          std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    }
    if (last_ == Clock::time_point::min() || now > last_) last_ = now;
    return tokens_ >= 1.0;
  }
  // Takes the token that ready() found.
  void take() { tokens_ -= 1.0; }

 private:
  double rate_ = 0;
  double burst_ = 0;
  double tokens_ = 0;
  Clock::time_point last_ = Clock::time_point::min();
};

}  // namespace quillon::server
