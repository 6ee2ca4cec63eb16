#pragma once
// Which operation controls a data folder row offers, from the folder's
// status and flags alone: view the running task, migrate (by link, onto a
// volume, or a split button offering both), restore, manage or normalize an
// existing link, reconnect external data, mount, unmount, resume automatic
// mounting, restore from a volume, or only an informative icon. A control
// the owner gave no callback for is not offered at all, never shown
// disabled. Pure: the view draws what this decides and calls the owner's
// callback with the row when a control is pressed.
#include "data/model/DataDirItem.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

// The owner's callbacks a control calls (with the row's item).
enum class DataDirOperation {
    none,
    viewTask,
    migrate,
    restore,
    manageExistingLink,
    normalizeManagedLink,
    relinkExternalData,
    mountMigrate,
    mount,
    unmount,
    mountRestore,
};

// The owner's callbacks. The first five are always offered; a volume
// callback left empty removes the controls that would call it.
struct DataDirOperationCallbacks {
    using Action = std::function<void(const DataDirItem&)>;
    Action onMigrate, onRestore, onManageExistingLink, onNormalizeManagedLink, onRelinkExternalData;
    Action onMountMigrate, onMount, onUnmount, onMountRestore;
};

struct DataDirOperationInputs {
    DataDirItem item;
    // The optional callbacks the owner supplies (the five others always exist).
    bool hasMountMigrate = false;
    bool hasMount = false;
    bool hasUnmount = false;
    bool hasMountRestore = false;
    bool hasViewTask = false;
    bool classicModeActive = false;
    bool prefersMountMigration = false;
    // In a browser row rather than a classic row: other paddings, and some titles hidden.
    bool isInline = false;
};

struct DataDirSplitMigration {
    std::string primaryTitle, primarySymbol, primaryHelp;  // translated
    DataDirOperation primaryAction = DataDirOperation::migrate;
    // The one card of the chevron's popup; its subtitle is also the chevron's tooltip.
    std::string alternateSymbol, alternateTitle, alternateSubtitle;
    DataDirOperation alternateAction = DataDirOperation::mountMigrate;
    bool showsTitle = true;
    bool operator==(const DataDirSplitMigration&) const = default;
};

struct DataDirOperationControl {
    enum class Kind { pill, icon, split };
    Kind kind = Kind::pill;
    // A pill's fill (the outlined pill's stroke and text), an icon's colour.
    std::string color;
    double opacity = 1;  // icons only
    bool outlined = false;
    std::string symbol;
    double symbolPointSize = 12;
    std::string title;  // translated
    bool showsTitle = true;
    // Keeps its ideal size and its title on one line (migration and volume restore pills).
    bool keepsIdealSize = false;
    std::string tooltip;             // translated; empty: none
    std::string accessibilityLabel;  // translated; empty: none
    DataDirOperation action = DataDirOperation::none;
    std::optional<DataDirSplitMigration> split;

    bool operator==(const DataDirOperationControl&) const = default;
};

struct DataDirOperationButtonsModel {
    std::vector<DataDirOperationControl> controls;
    // Around each pill's content.
    double horizontalPadding = 10;
    double verticalPadding = 5;

    static DataDirOperationButtonsModel evaluate(const DataDirOperationInputs& inputs);

    // Which migration control a folder with status "本地" gets.
    enum class LocalMigrationControl {
        mountRequired,
        mountRequiredClassic,
        mountUnavailable,
        mountOnly,
        blocked,
        split,
        linkOnly,
        notMigratable,
    };
    // The case and, for mountOnly, blocked and notMigratable, its reason (translated).
    static std::pair<LocalMigrationControl, std::string> localMigrationControl(const DataDirOperationInputs& inputs);
    // Containers and group containers out of classic mode: the existing-link pill restores.
    static bool existingContainerRecovery(const DataDirOperationInputs& inputs);
};

}  // namespace moorwick
