/*
 * Converts a request to a property-list value and back, and names the paths whose fingerprints
 * belong in it. encoded and decode mirror each other key by key, so a field added to one must be
 * added to the other or it is lost on the way.
 */
#include "apps/transfer/PrivilegedAppTransferRequest.hpp"

#include "core/treecopy/TreeCopySession.hpp"
#include "privileged/exchange/MalformedRequest.hpp"
#include "records/RecordCoding.hpp"

namespace moorwick::PrivilegedAppTransfer {

namespace rc = record_coding;

namespace {

// Read in both directions, by encoded and by decode, so changing a text changes the format on both
// sides.
const std::pair<Request::Action, const char*> kActions[] = {{Request::Action::exchange, "exchange"},
                                                             {Request::Action::remove, "remove"}};

}  // namespace

std::vector<std::string> Request::verificationRoots() const {
    auto staged = record.stagedPortalPath();
    if (!staged) throw malformedRequest();
    if (action == Action::exchange) return {record.sourcePath, record.destinationPath, *staged};
    if (!cleanupItem) throw malformedRequest();
    // Searches from the staged path, not from the cleanup item's own path; perform later insists
    // that the two are equal.
    auto current = TreeCopySession::retainedRemovalPath(*staged, cleanupItem->id);
    if (!current) throw malformedRequest();
    return {*current};
}

plist::Value Request::encoded() const {
    plist::Value v{plist::Dictionary{}};
    v.set("action", rc::rawText(action, kActions));
    v.set("record", record.encoded());
    v.set("sourceBaseline", sourceBaseline.encoded());
    // An absent optional leaves its key out, which decode reads back as no value.
    if (candidateBaseline) v.set("candidateBaseline", candidateBaseline->encoded());
    if (portalBaseline) v.set("portalBaseline", portalBaseline->encoded());
    if (cleanupItem) {
        // The item travels inside a record of its own so that one decoder reads it.
        AppTransferRecord carrier = record;
        // Replacing the copied list leaves exactly one element, so front() below is this item
        // however many the record holds.
        carrier.cleanupItems = {*cleanupItem};
        v.set("cleanupItem", carrier.encoded().find("cleanupItems")->arrayValue()->front());
    }
    plist::Dictionary fingerprints;
    for (const auto& [path, text] : contentFingerprints) fingerprints[path] = text;
    v.set("contentFingerprints", std::move(fingerprints));
    return v;
}

Request Request::decode(const plist::Value& v) {
    if (!v.isDictionary()) throw rc::corrupt("request");
    Request r;
    r.action = rc::enumeration(v, "action", kActions);
    r.record = AppTransferRecord::decode(rc::require(v, "record"));
    r.sourceBaseline = AppTransferBaseline::decode(rc::require(v, "sourceBaseline"));
    if (const auto* c = v.find("candidateBaseline")) r.candidateBaseline = AppTransferBaseline::decode(*c);
    if (const auto* p = v.find("portalBaseline")) r.portalBaseline = AppTransferBaseline::decode(*p);
    if (const auto* item = v.find("cleanupItem")) {
        // Needs the record decoded above: its encoding is the carrier, and the item passes through
        // the same decoding as a record's own items. r.record keeps its own list.
        plist::Value carrier = r.record.encoded();
        carrier.set("cleanupItems", plist::Array{*item});
        r.cleanupItem = AppTransferRecord::decode(carrier).cleanupItems.front();
    }
    const auto* fingerprints = rc::require(v, "contentFingerprints").dictionaryValue();
    if (!fingerprints) throw rc::corrupt("contentFingerprints");
    // One value that is not text rejects the whole request. An empty dictionary is accepted here,
    // but requireObject then refuses any path it looks up.
    for (const auto& [path, text] : *fingerprints) {
        if (!text.stringValue()) throw rc::corrupt("contentFingerprints");
        r.contentFingerprints[path] = *text.stringValue();
    }
    return r;
}

}  // namespace moorwick::PrivilegedAppTransfer
