#pragma once
// What a stub portal's Info.plist must carry so that its launcher can have a
// library image prepared before it starts the real application: the main
// program's path as launch helper and the image record it reads. Library
// images belong to the volume layer above this one, which installs the
// computation (the program does so at start-up); without it no application
// lives in an image, and both keys are absent.
#include "core/volumes/LibraryImageRecord.hpp"
#include "platform/plist/PropertyList.hpp"

#include <functional>
#include <optional>
#include <string>

namespace moorwick {

struct PortalImageLaunchMetadata {
    struct Metadata {
        // The executable the launcher runs with --prepare-image-launch;
        // absent: the stub needs no preparation.
        std::optional<std::string> helperPath;
        // The library image the stub names for its target; absent also when
        // only the target's data lies in the configured image.
        std::optional<LibraryImageRecord> image;
        bool operator==(const Metadata&) const = default;

        // Sets MoorwickLaunchHelperPath and MoorwickLaunchImageRecord (the
        // record's JSON), or removes each whose value is absent.
        void apply(plist::Value& info) const;
        // Whether the dictionary already carries exactly this metadata; a
        // stored value of another type, or a record that does not decode,
        // counts as absent.
        bool matches(const plist::Value& info) const;
    };

    using Computation = std::function<Metadata(const std::string& targetPath, const std::string& identifier,
                                               const plist::Value& previous)>;

    // The metadata a stub of the application at `targetPath` needs now;
    // throws when the records it rests on cannot be read.
    static Metadata metadata(const std::string& targetPath, const std::string& identifier,
                             const plist::Value& previous);
    static void install(Computation computation);

    // Whether `path` is `directory` or lies below it, by the components of
    // both standardized paths (links are not resolved). Nothing lies in the
    // root folder: a directory of fewer than two components contains nothing.
    static bool contains(const std::string& path, const std::string& directory);

    // The record a dictionary stores, none when the key is absent or holds
    // no data; throws when its data does not decode.
    static std::optional<LibraryImageRecord> storedRecord(const plist::Value& info);

    static constexpr const char* helperPathKey = "MoorwickLaunchHelperPath";
    static constexpr const char* imageRecordKey = "MoorwickLaunchImageRecord";
};

}  // namespace moorwick
