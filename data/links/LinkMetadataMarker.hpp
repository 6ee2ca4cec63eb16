#pragma once
// The marker a managed link leaves at its target on the external drive: it
// names the link's original path, the target and the folder type, so a later
// operation can prove that an external folder is the target of exactly this
// link and not merely one that looks alike. The format is the one the scanner
// reads (DataDirScanner::ManagedLinkMetadata); it is written only here.
//
// A marker's folder may be read-only for its owner (the data the application
// keeps there decides). Writing then needs the owner-write bit for a moment;
// the change is written to a small journal in the program's data folder
// first, so a crash between adding the bit and taking it away again is undone
// by the next marker operation (or `restoreInterruptedParentModes`), never
// left behind.
#include "data/discovery/DataDirScanner.hpp"
#include "data/model/DataDirType.hpp"

#include <functional>
#include <optional>
#include <string>

namespace moorwick {

class LinkMetadataMarker {
public:
    using WriterRecheck = std::function<void()>;

    // `homeDir` decides the inferred types; `dataDirectory` is the folder of
    // the journal, which also holds the journal of added owner-write bits.
    // `writerRecheck` runs before every change on disk (writer admission of
    // the data folder when none is given).
    LinkMetadataMarker(std::string homeDir, std::string dataDirectory, WriterRecheck writerRecheck = {});

    static constexpr const char* parentModesFileName = "link-marker-parent-modes.plist";

    // Inside a folder target, else a hidden sidecar beside it (also for a
    // target that does not exist yet or is a symbolic link).
    static std::string markerPath(const std::string& target);

    void write(const std::string& sourcePath, const std::string& destinationPath, DataDirType type) const;
    // Removes the target's marker when one exists.
    void remove(const std::string& target) const;
    // Runs `operation` while the marker's folder is writable by its owner and
    // is the same folder throughout; leaves the folder's mode exactly as found.
    void withWritableParent(const std::string& markerPath, const std::function<void()>& operation) const;

    // Proves the target carries no marker, or (with `allowOwned`) exactly the
    // marker of this link. A marker that cannot be proved is a conflict.
    void requireMarker(const std::string& target, const std::string& local, DataDirType type, bool allowOwned) const;
    DataDirType managedType(const std::string& local, const std::string& external,
                            const std::optional<std::string>& indexedType) const;
    DataDirType inferType(const std::string& path) const;
    std::optional<std::string> inferredBundleIdentifier(const std::string& path) const;

    // Takes back every owner-write bit that a marker operation added and did
    // not live to remove, when the folder is still the one it was added to
    // and nobody changed its mode since. Returns how many were taken back.
    int restoreInterruptedParentModes() const;

    const std::string& homeDir() const { return homeDir_; }

private:
    std::string parentModesPath() const;
    void recheckWriter() const;

    std::string homeDir_;
    std::string dataDirectory_;
    WriterRecheck writerRecheck_;
};

// Whether something exists at the path, never following a final link: an
// error other than "no such file" is thrown as the POSIX error.
bool linkEntryExists(const std::string& path);

}  // namespace moorwick
