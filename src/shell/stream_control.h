#pragma once
// Control block of the stream thread; lock-free, shared by reference count
// between the managed instance and each stream thread.
#include <atomic>
#include <cstdint>
#include <memory>

namespace palomir::shell {

struct StreamControl {
  std::atomic<uint64_t> generation{0};
  std::atomic<int64_t> in_flight{0};
  std::atomic<bool> congested{false};
  std::atomic<bool> keyframe_requested{false};
};

}  // namespace palomir::shell
