// The mover's face of the link marker: the marker's format, place, proofs and
// the journaled owner-write bit live in LinkMetadataMarker; the mover names
// its home folder and the folder of its journal.
#include "data/links/DataDirMover.hpp"
#include "data/links/LinkMetadataMarker.hpp"
#include "platform/system/UserPaths.hpp"

namespace moorwick {

namespace {

// Forwards the mover's marker calls to a LinkMetadataMarker that is built again for each call from
// the mover's home folder and journal directory, so no marker object is kept between calls.
// markerPath alone needs neither folder and goes to a static function.
LinkMetadataMarker markerOf(const DataDirMover& mover) {
    return LinkMetadataMarker(mover.homeDir(), mover.journalDirectory());
}

}  // namespace

std::string DataDirMover::markerPath(const std::string& target) const { return LinkMetadataMarker::markerPath(target); }

void DataDirMover::writeManagedLinkMetadata(const std::string& sourcePath, const std::string& destinationPath,
                                            DataDirType type) {
    markerOf(*this).write(sourcePath, destinationPath, type);
}

void DataDirMover::removeManagedLinkMetadata(const std::string& target) { markerOf(*this).remove(target); }

void DataDirMover::withWritableMetadataParent(const std::string& marker, const std::function<void()>& operation) {
    markerOf(*this).withWritableParent(marker, operation);
}

// Answers by throwing or returning. Normalization calls it on the current folder before the
// journal record is begun, and on the published copy before its marker is written, both times with
// allowOwned true.
void DataDirMover::requireMarker(const std::string& target, const std::string& source, DataDirType type,
                                 bool allowOwned) {
    markerOf(*this).requireMarker(target, source, type, allowOwned);
}

// normalizeRetainingOriginal passes the type stored with the journal's link as indexedType, or
// nullopt when the journal has no link for the path.
DataDirType DataDirMover::managedType(const std::string& local, const std::string& external,
                                      const std::optional<std::string>& indexedType) {
    return markerOf(*this).managedType(local, external, indexedType);
}

DataDirType DataDirMover::inferType(const std::string& path) const {
    return LinkMetadataMarker(homeDir(), journalDirectory()).inferType(path);
}

std::optional<std::string> DataDirMover::inferredBundleIdentifier(const std::string& path) const {
    return LinkMetadataMarker(homeDir(), journalDirectory()).inferredBundleIdentifier(path);
}

}  // namespace moorwick
