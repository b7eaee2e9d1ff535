#pragma once
// The body of a capture thread: grabs one monitor about fifteen times a
// second into the frame buffer until its run is no longer current.
#include <chrono>
#include <cstdint>

#include "capture/frame_buffer.h"
#include "common/result.h"

namespace palomir::capture {

inline constexpr std::chrono::milliseconds kCaptureInterval{66};
inline constexpr std::chrono::milliseconds kCaptureRetry{200};
inline constexpr uint32_t kRelookupEvery = 20;  // failures in a row

inline constexpr char kPermissionHint[] = "capture: 화면을 못 잡았습니다(화면 기록 권한을 확인하세요).\n";
inline constexpr char kCaptureErrorPrefix[] = "capture error: ";

// Runs one capture run to its end: reports an error that ended it on
// standard error and marks the run inactive if it is still the current one.
void capture_loop(FrameBuffer frames, uint32_t monitor_id, uint64_t generation);

// The grab loop. Success when the run was ended from outside (stop, or a
// newer start); an error text when the monitor cannot be found.
Result<void> run_capture(FrameBuffer& frames, uint32_t monitor_id, uint64_t generation);

}  // namespace palomir::capture
