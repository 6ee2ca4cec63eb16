#pragma once
// A transfer whose drive went away mid-step fails with whatever the system
// said at that instant (an I/O error from a shut-down file system, a missing
// path after the unmount). The person needs to hear that the drive is gone,
// not the system's words, so the failure is restated here.
#include "apps/transfer/AppTransferRecord.hpp"
#include "platform/portable/TextKey.hpp"

#include <exception>

namespace moorwick {

namespace app_transfer_volume_loss {

// The text shown when an end of the transfer is no longer reachable. Nothing
// is to be tried again: the drive's return settles the transfer by itself.
inline constexpr const char* disconnectedText = textKey("外部存储已断开。重新连接后，Moorwick 会自动完成或撤销这次迁移。");

// `error` itself, unless an end of `record` lost its volume (its folder no
// longer answers, or lies on another volume now): then an AppTransferError with the
// disconnected text at that end's path. The system's error and its errno are
// logged. Cancellations pass unchanged.
std::exception_ptr restated(const std::exception_ptr& error, const AppTransferRecord& record);

}  // namespace app_transfer_volume_loss

}  // namespace moorwick
