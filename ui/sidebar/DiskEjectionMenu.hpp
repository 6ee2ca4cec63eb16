#pragma once
// What the sidebar's eject control offers and how it reads, apart from any
// widget: from the storage target, the library image record and the
// ejection controller's published state, the control's symbol, tooltip and
// whether it is enabled, and its menu: what runs now, the first eject (of
// the drive, or the unmount of the library image the target lies in), and
// one section per paused drive with a retry while the drive is still there.
// And the title the target section gives the chosen folder.
#include "core/volumes/LibraryImageRecord.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct DiskEjectionMenu {
    struct Entry {
        enum class Kind { text, eject, divider, header, retry };
        Kind kind = Kind::text;
        std::string title;  // translated
        std::optional<std::string> pauseID;  // retry: the pause asked again
        bool operator==(const Entry&) const = default;
    };
    struct Inputs {
        std::optional<std::string> externalPath;
        std::optional<LibraryImageRecord> record;
        bool busy = false;  // another operation of the program runs
    };

    // The record when the folder lies in its library folder (by components).
    static std::optional<LibraryImageRecord> selectedImage(const Inputs& inputs);
    static std::string actionTitle(const Inputs& inputs);
    static bool imagePaused(const Inputs& inputs, const DiskEjectionController& controller);
    // "pause.circle" while something is paused, else "eject".
    static std::string symbol(const Inputs& inputs, const DiskEjectionController& controller);
    static std::string tooltip(const Inputs& inputs, const DiskEjectionController& controller);
    static bool enabled(const Inputs& inputs, const DiskEjectionController& controller);
    static std::vector<Entry> entries(const Inputs& inputs, const DiskEjectionController& controller);

    // The image's file name without its extension.
    static std::string imageName(const LibraryImageRecord& record);
    // The target section's title: the image's name when the folder is its
    // library folder (plain text compared), else the folder's own name.
    static std::string targetTitle(const std::string& directory, const std::optional<LibraryImageRecord>& record);
};

}  // namespace moorwick
