#pragma once
// The state of the sheet that adds a custom pair: the carrier, the chosen
// local folder and external parent folder (or, for a volume, the disk the
// new volume goes to), the final place the folder would have, the notice
// for a destination that keeps no file owners, and the confirmation that
// builds the pair and hands it to the screen. The folder choices are
// checked as they are made; the pair as a whole when it is added.
#include "core/volumes/ExternalVolumeCatalog.hpp"
#include "core/volumes/OwnershipStorageAdvisory.hpp"
#include "data/custom/CustomDirValidator.hpp"
#include "ui/kit/MainThreadWork.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class AppOperationState;

class AddCustomDirModel {
public:
    using Carrier = CustomDirConfig::Carrier;
    using Candidate = external_volume_catalog::Candidate;

    struct Services {
        AppOperationState* operationState = nullptr;
        std::string homeDirectory;
        // The storage target chosen in the sidebar ("ExternalDrivePath").
        std::function<std::optional<std::string>()> selectedExternalFolder;
        // Away from the interface thread.
        std::function<std::vector<Candidate>()> listVolumes;
        std::function<std::optional<OwnershipStorageAdvisory::Limitation>(const std::string& destination)> ownership;
        BackgroundRunner run = runInBackground;
        // A folder panel: its message, where it starts, and (for the local
        // folder) the rules of what it lets the user choose. None: cancelled.
        std::function<std::optional<std::string>(const std::string& message, const std::optional<std::string>& start,
                                                 const std::optional<CustomDirLocalOpenPanelGuard>& guard)>
            chooseDirectory;
        // Whether a folder lies on the startup disk (default: the volume's facts).
        std::function<bool(const std::string& folder)> onStartupDisk;
        // A new pair's identity and the current time (defaults: a random UUID, now).
        std::function<std::string()> makeID;
        std::function<double()> now;
    };
    // Stores the pair and starts its migration; none, or the message to show.
    using Migrate = std::function<std::optional<std::string>(const CustomDirConfig&, Carrier)>;

    AddCustomDirModel(std::vector<CustomDirConfig> existingConfigs, Migrate onMigrate, Services services);
    ~AddCustomDirModel();

    std::function<void()> onChange;
    // Called when the sheet should close (a pair was added).
    std::function<void()> onDismiss;

    Carrier carrier() const { return carrier_; }
    void setCarrier(Carrier carrier);
    const std::optional<std::string>& localPath() const { return localPath_; }
    const std::optional<std::string>& externalBasePath() const { return externalBasePath_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    const std::vector<Candidate>& volumeCandidates() const { return volumeCandidates_; }
    const std::optional<std::string>& ownershipNotice() const { return ownershipNotice_; }

    std::optional<std::string> finalDestination() const;
    std::optional<Candidate> volumeTarget() const;
    bool canSubmit() const;
    bool migrateEnabled() const;

    // The volume list's rows: selected, clickable, hovered.
    bool isSelected(const Candidate& candidate) const;
    bool isSelectable(const Candidate& candidate) const;
    bool isHovered(const Candidate& candidate) const;
    void selectVolume(const Candidate& candidate);
    void setHovered(const std::optional<std::string>& deviceIdentifier);

    void appeared();
    void chooseLocalDirectory();
    void chooseExternalBaseDirectory();
    void add();
    // The folders as if chosen and checked in the panels (sample screens).
    void setChosenFolders(std::optional<std::string> local, std::optional<std::string> externalBase);

private:
    struct Alive {
        AddCustomDirModel* model;
    };
    void changed();
    void loadVolumes();
    void refreshOwnershipNotice();
    void refuseOnStartupDisk(const std::string& base);

    std::vector<CustomDirConfig> existingConfigs_;
    Migrate onMigrate_;
    Services services_;
    std::shared_ptr<Alive> alive_;
    Carrier carrier_ = Carrier::link;
    std::optional<std::string> localPath_, externalBasePath_, errorMessage_;
    std::vector<Candidate> volumeCandidates_;
    std::optional<std::string> selectedVolumeUUID_;
    std::optional<std::string> hoveredDeviceID_;
    std::optional<std::string> ownershipNotice_;
    std::optional<std::string> noticeFor_;
};

}  // namespace moorwick
