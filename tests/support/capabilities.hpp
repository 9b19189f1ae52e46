// SPDX-License-Identifier: MIT
// Tests that need the system to refuse a firewall mark.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdint>

namespace quillon::test {

// The capabilities that allow setting a firewall mark: CAP_NET_ADMIN, and since Linux 5.17
// also CAP_NET_RAW.
// Takes CAP_NET_ADMIN and CAP_NET_RAW out of the calling thread's effective set for its
// lifetime (they stay permitted, so the destructor puts them back). Without them a mark is
// refused with EPERM.
class WithoutMarkCapabilities {
 public:
  static constexpr std::uint32_t MASK = (1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW);

  WithoutMarkCapabilities() {
    if (!get(data_)) return;
    if ((data_[0].effective & MASK) == 0) return;
    auto reduced = data_;
    reduced[0].effective &= ~MASK;
    dropped_ = set(reduced);
  }
  ~WithoutMarkCapabilities() {
    if (dropped_) set(data_);
  }
  WithoutMarkCapabilities(const WithoutMarkCapabilities&) = delete;
  WithoutMarkCapabilities& operator=(const WithoutMarkCapabilities&) = delete;

 private:
  using Data = std::array<__user_cap_data_struct, 2>;
  static bool get(Data& data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data.data()) == 0;
  }
  static bool set(const Data& data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data.data()) == 0;
  }
  Data data_{};
  bool dropped_ = false;
};

}  // namespace quillon::test
