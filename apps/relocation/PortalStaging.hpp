#pragma once
// The private work area in which a stub portal is built or rebuilt before it
// takes the application's old place: a hidden folder beside the final place
// that records every object it creates by identity and state. The record
// proves that nothing foreign entered the stage and nothing the stage made
// changed behind its back, that every folder an item is created in is the
// stage's own real folder, and lets clean-up remove exactly the stage's own
// objects and nothing else. No operation follows a link at the last
// component of what it creates, inspects or removes.
#include "platform/portable/Error.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace moorwick {

class PortalStaging {
public:
    struct Entry {
        uint64_t device = 0;
        uint64_t inode = 0;
        uint16_t kind = 0;  // the file-type bits of the mode
        uint16_t links = 0;
        uint32_t flags = 0;
        int64_t size = 0;
        int64_t modifiedSeconds = 0;
        int64_t modifiedNanoseconds = 0;
        bool operator==(const Entry&) const = default;
        // Device, inode and kind: the comparison used for recorded folders.
        bool sameDirectory(const Entry& other) const {
            return device == other.device && inode == other.inode && kind == other.kind;
        }
        bool isDirectory() const;
    };
    // Relative path ("" for the root, "/" between components) to entry.
    using Snapshot = std::map<std::string, Entry>;

    // Creates the stage folder (mode 0700); fails when anything is there.
    explicit PortalStaging(std::string url);
    PortalStaging(const PortalStaging&) = delete;
    PortalStaging& operator=(const PortalStaging&) = delete;

    const std::string& url() const { return url_; }
    // Every object the stage vouches for; the owner may replace it as a whole
    // after an exchange put another tree at the stage path.
    Snapshot owned;
    // While true, cleanup() removes the stage; the owner clears it once installed.
    bool active = true;

    static Snapshot snapshot(const std::string& tree);

    void verifyParents(const std::string& relative) const;
    void createDirectory(const std::string& relative);
    void copyFile(const std::string& source, const std::string& relative, const std::optional<Entry>& expected);
    // Recreates the tree in the stage, except its code signature folder.
    void copyContents(const std::string& source, const Snapshot& sourceSnapshot);
    // Accepts what a step wrote into the stage (below `replacing`), after
    // proving it wrote nowhere else and left `preserving` unchanged.
    void recordGeneratedFiles(const std::set<std::string>& replacing, const std::set<std::string>& preserving);
    void validate() const;
    // Validates and opens the stage folder to 0755, just before installation.
    void prepareForInstall();
    // Removes the stage while active, as far as it is provably the stage's
    // own; anything else stays and is logged. Never throws.
    void cleanup() noexcept;
    // Removes a tree object by object, each only while it matches the snapshot.
    static void removeContents(const std::string& tree, const Snapshot& treeSnapshot);
    static Error posixError(const std::string& url);

private:
    void record(const std::string& relative, const Entry& entry) { owned[relative] = entry; }
    std::string pathOf(const std::string& relative) const;

    std::string url_;
};

}  // namespace moorwick
