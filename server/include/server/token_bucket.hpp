// SPDX-License-Identifier: MIT
// Token buckets: `rate` tokens a second, at most `burst` held, full when first looked at. They
// bound how often something costly happens while letting a burst through at once. The rate is
// kept apart from the bucket, so that an array of buckets under one rate holds their state only.
#pragma once

#include <algorithm>
#include <chrono>

namespace quillon::server {

struct TokenRate {
  double per_second = 0;
  double burst = 0;
};

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether a token is there at `now`, after the refill since the last look.
  bool ready(Clock::time_point now, const TokenRate& rate) {
    if (last_ == Clock::time_point::min()) {
      tokens_ = rate.burst;
      last_ = now;
    } else if (now > last_) {
      const double elapsed = std::chrono::duration<double>(now - last_).count();
      tokens_ = std::min(rate.burst, tokens_ + rate.per_second * elapsed);
      last_ = now;
    }
    return tokens_ >= 1.0;
  }
  // Takes the token that ready() found.
  void take() { tokens_ -= 1.0; }

 private:
  double tokens_ = 0;
  Clock::time_point last_ = Clock::time_point::min();
};

}  // namespace quillon::server
