#include "apps/transfer/AppTransferBaseline.hpp"

#include "data/records/RecordCoding.hpp"

namespace moorwick {

plist::Value AppTransferBaseline::encoded() const {
    plist::Value v{plist::Dictionary{}};
    if (tree) v.set("tree", tree->encoded());
    if (linkTarget) v.set("linkTarget", *linkTarget);
    if (linkIdentity) v.set("linkIdentity", linkIdentity->encoded());
    if (volumeUUID) v.set("volumeUUID", *volumeUUID);
    return v;
}

AppTransferBaseline AppTransferBaseline::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw record_coding::corrupt("baseline");
    AppTransferBaseline b;
    if (const auto* t = value.find("tree")) b.tree = TreeCopySnapshot::decoded(*t);
    b.linkTarget = record_coding::optionalString(value, "linkTarget");
    if (const auto* i = value.find("linkIdentity")) b.linkIdentity = DataPathIdentity::decode(*i);
    b.volumeUUID = record_coding::optionalString(value, "volumeUUID");
    return b;
}

}  // namespace moorwick
