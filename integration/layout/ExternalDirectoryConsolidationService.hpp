#pragma once
// Gathering what was left in category folders of earlier names into the
// folders the current names designate. Inspection reads the external root,
// the journal's managed links and the linked tool folders and returns a plan;
// it changes nothing. The run carries out a plan the user confirmed: the
// shortcuts move first, then every linked data folder whose application is
// not running is copied to its new place by the data-folder mover and
// re-linked, then old folders that hold nothing but the program's own
// auxiliary files are removed. Only tool folders and custom folders take
// part; data folders of Library types stay where they are. Neither half
// fails outward: a problem leaves an item out of the plan, or becomes an
// entry of the report.
#include "apps/running/AppRunningState.hpp"
#include "core/jobs/DataTransferStage.hpp"
#include "data/model/CustomDirConfig.hpp"
#include "data/model/DataDirType.hpp"
#include "data/layout/ExternalDirectorySlot.hpp"
#include "platform/portable/TextKey.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class ContainerMountStore;
class DataDirMover;
class UserDefaults;

class ExternalDirectoryConsolidationService {
public:
    // The title of the task-center job that runs a consolidation.
    static constexpr const char* jobTitle = textKey("整理外置目录");

    // A tool folder of the home folder as the data-folder scan reports it.
    struct ToolFolderItem {
        std::string name;
        std::string path;
        std::string status;  // "已链接" when the local folder is a link
        std::optional<std::string> associatedAppName;
        std::optional<std::string> associatedBundleIdentifier;
        std::optional<std::string> linkedDestination;
    };

    struct LinkCandidate {
        std::string id;  // the local path
        std::string displayName;
        ExternalDirectorySlot slot = ExternalDirectorySlot::tools;
        DataDirType type = DataDirType::dotFolder;
        std::string localPath;
        std::string currentExternalPath;
        std::string targetExternalPath;
        std::optional<std::string> associatedAppName;
        std::optional<std::string> bundleIdentifier;
        std::optional<std::string> runningAppName;
        bool operator==(const LinkCandidate&) const = default;
    };

    struct ConsolidationPlan {
        std::string externalRoot;
        std::vector<LinkCandidate> readyLinks;
        std::vector<LinkCandidate> runningLinks;
        int shortcutItemCount = 0;
        std::vector<std::string> legacyDirectories;
        std::vector<std::string> emptyLegacyDirectories;
        bool operator==(const ConsolidationPlan&) const = default;
    };

    // What an inspection depended on: a caller drops a finished inspection
    // whose token no longer equals one captured now.
    struct InspectionToken {
        int64_t generation = 0;
        std::string externalRootPath;
        std::map<ExternalDirectorySlot, std::string> targetNames;
        bool operator==(const InspectionToken&) const = default;
        static InspectionToken capture(int64_t generation, const std::string& externalRootPath,
                                       const UserDefaults& defaults);
    };

    struct ConsolidationReport {
        int consolidatedCount = 0;
        int movedShortcutCount = 0;
        std::vector<LinkCandidate> skippedLinks;
        std::vector<std::string> failures;
        std::vector<std::string> cleanedDirectories;
        std::vector<std::string> keptDirectories;
        // The report for the user, in the selected interface language.
        std::string summaryMessage() const;
    };

    using RunningApplicationsProvider = std::function<std::vector<AppRunningState::RunningApplication>()>;
    using CustomDirConfigsProvider = std::function<std::vector<CustomDirConfig>()>;
    // The tool folders of the home folder with their state against an external root.
    using ToolFolderScan = std::function<std::vector<ToolFolderItem>(const std::string& externalRoot)>;
    using ProgressHandler = std::function<void(const FileCopyProgress&)>;

    // `runningApplications` absent: the workspace's running applications.
    // `toolFolderScan` absent: the data-folder scanner's tool folders of
    // `homeDir`, with `mountStore` as its journal.
    ExternalDirectoryConsolidationService(std::string homeDir, ContainerMountStore& mountStore,
                                          std::shared_ptr<DataDirMover> mover,
                                          RunningApplicationsProvider runningApplications = {},
                                          CustomDirConfigsProvider customDirConfigs = {},
                                          ToolFolderScan toolFolderScan = {});

    ConsolidationPlan inspect(const std::string& externalRoot, const UserDefaults& defaults) const;
    ConsolidationReport consolidate(const ConsolidationPlan& plan, const UserDefaults& defaults,
                                    const ProgressHandler& progressHandler = {}) const;

    // Empty, or only ".DS_Store" entries and the program's own read-me files.
    static bool isOnlyAuxiliaryFilesOrEmpty(const std::string& folder);

private:
    struct Inspection;
    void addManagedLinks(Inspection& inspection, const UserDefaults& defaults) const;
    void addScannedToolFolders(Inspection& inspection, const UserDefaults& defaults) const;
    // Takes in a link whose external copy sits in an old-named folder of its
    // slot, to be moved into the slot's current folder; a copy already there,
    // or outside every folder of the slot, is left alone. The caller has
    // filled in what the link is and where it points.
    void putIfInLegacyFolder(Inspection& inspection, LinkCandidate candidate, const UserDefaults& defaults) const;
    void addEmptyLegacyDirectories(Inspection& inspection, const UserDefaults& defaults) const;
    std::optional<std::string> runningName(const std::optional<std::string>& bundleIdentifier,
                                           const std::optional<std::string>& appName,
                                           const AppRunningState::Snapshot& running) const;
    // False when the job was cancelled during the move: the run stops there.
    bool consolidateLink(const LinkCandidate& candidate, const ConsolidationPlan& plan,
                         const ProgressHandler& progressHandler, ConsolidationReport& report) const;
    void removeOldFolders(const ConsolidationPlan& plan, const UserDefaults& defaults,
                          ConsolidationReport& report) const;

    std::string homeDir_;
    ContainerMountStore& mountStore_;
    std::shared_ptr<DataDirMover> mover_;
    RunningApplicationsProvider runningApplications_;
    CustomDirConfigsProvider customDirConfigs_;
    ToolFolderScan toolFolderScan_;
};

}  // namespace moorwick
