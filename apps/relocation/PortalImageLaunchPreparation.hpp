#pragma once
// What a stub portal's Info.plist must carry so that its launcher can have a
// library image prepared before it starts the real application: the main
// program's path as launch helper and the image record it reads. Library
// images belong to the volume layer above this one, which installs the
// computation (RelocationIntegration); without it no application lives in
// an image, and both keys are absent.
#include "platform/plist/PropertyList.hpp"

#include <functional>
#include <optional>
#include <string>

namespace moorwick {

struct PortalImageLaunchPreparation {
    struct Metadata {
        std::optional<std::string> helperPath;
        // The library-image record, JSON-encoded.
        std::optional<std::string> image;
        bool operator==(const Metadata&) const = default;

        // Sets MoorwickLaunchHelperPath and MoorwickLaunchImageRecord, or
        // removes each whose value is absent.
        void apply(plist::Value& info) const;
        bool matches(const plist::Value& info) const;
    };

    using Computation = std::function<Metadata(const std::string& targetPath, const std::string& identifier,
                                               const plist::Value& previous)>;

    // The metadata a stub of the application at `targetPath` needs now;
    // throws when the records it rests on cannot be read.
    static Metadata metadata(const std::string& targetPath, const std::string& identifier,
                             const plist::Value& previous);
    static void install(Computation computation);

    static constexpr const char* helperPathKey = "MoorwickLaunchHelperPath";
    static constexpr const char* imageRecordKey = "MoorwickLaunchImageRecord";
};

}  // namespace moorwick
