#pragma once
// What the library image controls offer and how they look, and what the
// creation sheet asks for, apart from any widget: the controls' label and
// entries from the controller's state and the host's options, the sheet's
// input with its checks, and the two questions with which the sheet decides
// that a chosen folder needs no image at all.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

namespace AppLibraryImageLocationAdvisory {

struct Probe {
    // The folder exists on a mounted APFS volume other than the root volume.
    std::function<bool(const std::string& folder)> prefersAPFS;
    // The folder lies on a physical external disk.
    std::function<bool(const std::string& folder)> isPhysicalExternalVolume;

    static Probe live();
};

}  // namespace AppLibraryImageLocationAdvisory

struct AppLibraryImageMenu {
    enum class Label { progress, ellipsis, text };
    enum class Action { chooseLocation, create, open, remount };
    struct Entry {
        enum class Kind { action, divider, header };
        Kind kind = Kind::action;
        std::string title;  // translated
        Action action = Action::create;
        bool operator==(const Entry&) const = default;
    };
    struct Inputs {
        bool working = false;         // the controller runs an operation
        bool busy = false;            // any operation of the program runs
        bool hasRecord = false;       // the controller holds a record
        bool offersLocation = false;  // the host offers choosing a plain folder
        bool hasLocation = false;     // a storage target is set
    };

    static Label label(const Inputs& inputs);
    static bool enabled(const Inputs& inputs) { return !inputs.busy; }
    static std::string accessibilityLabel(const Inputs& inputs);
    static std::string tooltip(const Inputs& inputs);
    static std::vector<Entry> entries(const Inputs& inputs);
};

// The creation sheet's input; the sheet reports a valid one and never starts work itself.
class AppLibraryImageCreationModel {
public:
    struct Creation {
        std::string directory;
        std::string name;
        int64_t capacityGiB = 0;
        bool operator==(const Creation&) const = default;
    };

    explicit AppLibraryImageCreationModel(AppLibraryImageLocationAdvisory::Probe probe,
                                          std::optional<std::string> initialDirectory = std::nullopt);

    const std::optional<std::string>& directory() const { return directory_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    bool recommendsDirectDirectory() const { return recommendsDirectDirectory_ && directory_.has_value(); }
    std::string name = "Moorwick";
    std::string capacity = "256";

    // The folder panel ended with OK (`folder` none: it gave no folder).
    void chooseDirectory(const std::optional<std::string>& folder);
    // "创建并使用" is offered once a folder, a name and a capacity are given (as typed).
    bool canCreate() const;
    // The creation to report, or none with the validation message set.
    std::optional<Creation> confirm();

    // The capacity as a decimal integer, an optional sign first; anything
    // else, surrounding blanks or an overflow give 0.
    static int64_t parseCapacity(const std::string& text);
    // The documentation page about library images.
    static std::string documentationURL();

private:
    AppLibraryImageLocationAdvisory::Probe probe_;
    std::optional<std::string> directory_;
    std::optional<std::string> errorMessage_;
    bool recommendsDirectDirectory_ = false;
};

}  // namespace moorwick
