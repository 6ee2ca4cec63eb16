/*
 * Converts a transfer baseline to and from property lists, in a keyed form and a binary one. The
 * binary path handles the tree apart from the other members, writing it straight into the stream
 * and reading it straight from the document, so no keyed value of the whole tree is built. The
 * small members go through the keyed form both ways, which keeps their rules in one place.
 */
#include "apps/transfer/AppTransferBaseline.hpp"

#include "platform/plist/BinaryPropertyList.hpp"
#include "records/RecordCoding.hpp"

#include <utility>
#include <vector>

namespace moorwick {

// An unset member leaves no key, and decoding turns a missing key back into an unset member.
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

std::string AppTransferBaseline::binaryPropertyList() const {
    AppTransferBaseline rest = *this;
    rest.tree.reset();
    const plist::Value others = rest.encoded();
    // Room for a key and a value per member, with one more pair for the tree: two other members
    // and no tree give 2 * 3 + 64 = 70.
    plist::binary::StreamWriter writer(2 * (others.dictionaryValue()->size() + 1) + 64 +
                                       (tree ? tree->binaryObjectBound() : 0));
    std::vector<std::pair<plist::binary::ObjectRef, plist::binary::ObjectRef>> members;
    bool treeWritten = false;
    const auto writeTree = [&] {
        // The key is written in its own statement because C++ leaves the evaluation order of
        // arguments open, and the object order would vary with it.
        const plist::binary::ObjectRef key = writer.string("tree");
        members.emplace_back(key, tree->writeBinary(writer));
        treeWritten = true;
    };
    // Members in the order of the keyed record.
    for (const auto& [key, value] : *others.dictionaryValue()) {
        // The tree goes in before the first key that sorts after it, such as "volumeUUID"; without
        // such a key it is written after the loop.
        if (tree && !treeWritten && std::string("tree") < key) writeTree();
        const plist::binary::ObjectRef keyRef = writer.string(key);
        members.emplace_back(keyRef, writer.value(value));
    }
    if (tree && !treeWritten) writeTree();
    return writer.finish(writer.dictionary(members));
}

AppTransferBaseline AppTransferBaseline::fromPropertyList(const std::string& bytes) {
    if (!plist::binary::looksBinary(bytes.data(), bytes.size())) return decode(plist::Value::parse(bytes));
    plist::binary::Document document(bytes.data(), bytes.size());
    if (!document.isDictionary(document.top())) throw record_coding::corrupt("baseline");
    plist::Value others{plist::Dictionary{}};
    std::optional<plist::binary::ObjectRef> treeRecord;
    for (const auto& [key, ref] : document.dictionaryMembers(document.top())) {
        // A "tree" that is no dictionary stays among the others, so the keyed decoding judges it
        // instead of it being silently dropped.
        if (key == "tree" && document.isDictionary(ref)) {
            treeRecord = ref;
        } else {
            others.set(key, document.value(ref));
        }
    }
    AppTransferBaseline baseline = decode(others);
    if (treeRecord) baseline.tree = TreeCopySnapshot::fromBinary(document, *treeRecord);
    return baseline;
}

}  // namespace moorwick
