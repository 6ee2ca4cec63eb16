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
#include <vector>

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

    // The places whose content fingerprints the request carries, keyed by
    // their paths: the source, the destination and the staged portal for an
    // exchange; where the old copy lies now (the staged portal's name or its
    // removal name) for a removal. Throws the corrupt-request error when the
    // record has no portal stage, a removal carries no cleanup item or the
    // old copy is under neither name.
    std::vector<std::string> verificationRoots() const;

    plist::Value encoded() const;
    static Request decode(const plist::Value& value);
};

}  // namespace moorwick::PrivilegedAppTransfer
