#pragma once
// A transfer whose drive went away mid-step fails with whatever the system
// said at that instant (an I/O error from a shut-down file system, a missing
// path after the unmount). The person needs to hear that the drive is gone,
// not the system's words, so the failure is restated here.
#include "apps/transfer/AppTransferRecord.hpp"

#include <exception>

namespace moorwick {

namespace app_transfer_volume_loss {

// The text shown when an end of the transfer is no longer reachable.
inline constexpr const char* disconnectedText = "外部存储未连接，请连接后重试。";

// `error` itself, unless an end of `record` lost its volume (its folder no
// longer answers, or lies on another volume now): then an AppTransferError with the
// disconnected text at that end's path. The system's error and its errno are
// logged. Cancellations pass unchanged.
std::exception_ptr restated(const std::exception_ptr& error, const AppTransferRecord& record);

}  // namespace app_transfer_volume_loss

}  // namespace moorwick
