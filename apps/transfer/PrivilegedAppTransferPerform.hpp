#pragma once
// The root side of an elevated swap or removal. It trusts nothing the
// unprivileged side wrote: it re-derives every identity from the disk,
// compares each tree with its baseline and its content fingerprint, acts only
// on the record's own source, staged portal or old copy, only inside the
// allowed roots (the Applications folder and the external library), and
// reaches every path through folders opened one by one without following a
// link, so a linked ancestor can never redirect it.
#include "apps/transfer/PrivilegedAppTransferRequest.hpp"

#include <string>
#include <vector>

namespace moorwick::PrivilegedAppTransfer {

// "/Applications" and the volume of the record's external side.
std::vector<std::string> defaultAllowedRoots(const AppTransferRecord& record);

// Throws AppTransferError (or the tree copy's errors) when anything does not
// fit; nothing is changed then.
void perform(const Request& request, const std::vector<std::string>& allowedRoots);

}  // namespace moorwick::PrivilegedAppTransfer
