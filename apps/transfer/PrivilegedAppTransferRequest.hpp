#pragma once
// What the program hands to the privileged helper when a swap or a removal of
// a transfer needs administrator rights: the record with the baselines the
// root side verifies before it acts, and the content fingerprints of every
// path it must verify. The root side trusts none of it beyond what it can
// re-derive itself from the disk.
#include "apps/transfer/AppTransferBaseline.hpp"
#include "apps/transfer/AppTransferRecord.hpp"

#include <map>
#include <optional>
#include <string>

namespace moorwick::PrivilegedAppTransfer {

struct Request {
    enum class Action { exchange, remove };
    Action action = Action::exchange;
    AppTransferRecord record;
    AppTransferBaseline sourceBaseline;
    std::optional<AppTransferBaseline> candidateBaseline;
    std::optional<AppTransferBaseline> portalBaseline;
    std::optional<AppTransferCleanupItem> cleanupItem;
    std::map<std::string, std::string> contentFingerprints;

    bool operator==(const Request&) const = default;
    plist::Value encoded() const;
    static Request decode(const plist::Value& value);
};

}  // namespace moorwick::PrivilegedAppTransfer
