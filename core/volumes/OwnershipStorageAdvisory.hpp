#pragma once
// Recognises destinations that keep no file owners, or ignore them, and
// supplies the warning the data screens show before relocating there. It
// changes nothing and never blocks.
#include <functional>
#include <optional>
#include <string>

namespace moorwick {

class OwnershipStorageAdvisory {
public:
    struct VolumeState {
        std::string filesystemType;
        bool ignoresOwnership = false;
        bool operator==(const VolumeState&) const = default;
    };

    struct Probe {
        std::function<std::optional<VolumeState>(const std::string&)> volumeState;
        static Probe live();
        // The path, or its nearest ancestor that exists; "/" at the last.
        static std::optional<std::string> existingAncestor(const std::string& path);
    };

    struct Limitation {
        enum class Kind { noFileOwners, ignoredOwnership };
        Kind kind;
        std::string filesystemType;  // trimmed, lower-cased
        bool operator==(const Limitation&) const = default;
        std::string advisoryMessage(const std::string& driveName) const;
    };

    // A drive of this format (exFAT, MS-DOS) keeps neither a data folder's
    // permissions, owners nor extended attributes: a data folder is never
    // moved there by link, whatever the screens would offer.
    static bool refusesLinkedDataFolders(const std::string& filesystemType);

    explicit OwnershipStorageAdvisory(Probe probe = Probe::live()) : probe_(std::move(probe)) {}
    std::optional<Limitation> limitation(const std::string& destination) const;

private:
    Probe probe_;
};

}  // namespace moorwick
