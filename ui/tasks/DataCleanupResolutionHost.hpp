#pragma once
// The sheet that shows pending data records and acts on them belongs to the
// data screen; the task views hand it their own lists, title and actions
// through this seam. Until the data screen installs its sheet, a plain
// list of the records with their retry stands in.
#include "records/ContainerCleanupRecord.hpp"
#include "records/DataTransferMaterial.hpp"
#include "tasks/PendingItems.hpp"

#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace moorwick {

struct DataCleanupResolutionContent {
    std::vector<DataTransferRecord> transfers;
    // Operation id → where that transfer's data lives now.
    std::map<std::string, std::string> currentDataPaths;
    std::vector<ContainerCleanupRecord> pendingCleanups;
    std::vector<DataTransferMaterial> preservedMaterials;
    std::vector<std::string> remountInterventions;
    // The copies each listed record keeps and its allowed actions; the
    // application transfers among them are listed after the data records,
    // then the folders whose pair was removed; the records of the journal
    // that cannot be read last, each offering to read the journal again and
    // to be forgotten.
    std::vector<PendingItem> items;
    std::string title;  // translated
    // Offered only when set.
    std::function<void()> onShowAll;
    std::function<void()> onRetryAll;
    std::function<void(const std::string& operationID)> onRetry;
    std::function<void(const std::string& operationID)> onRetryApplication;
    std::function<void(const std::string& operationID)> onKeep;
    std::function<void(const std::string& operationID)> onRemove;
    std::function<void(const std::string& operationID)> onRestorePair;
    std::function<void(const std::string& operationID)> onCloseLink;
    std::function<void(const std::string& key)> onForget;
    std::function<void()> onChanged;
    std::function<void()> onPermissions;
    std::function<void()> onClose;
};

namespace data_cleanup_resolution {

using Factory = std::function<QWidget*(DataCleanupResolutionContent content, QWidget* parent)>;
// Installed once at start-up (the program's composition); empty restores the stand-in.
void setFactory(Factory factory);
QWidget* make(DataCleanupResolutionContent content, QWidget* parent);

}  // namespace data_cleanup_resolution

// The stand-in: every record with what it waits for and its retry.
class PendingRecordsList : public QWidget {
public:
    PendingRecordsList(DataCleanupResolutionContent content, QWidget* parent = nullptr);
    // The lines shown, one per record (tests).
    QStringList recordLines() const { return lines_; }

private:
    QStringList lines_;
};

}  // namespace moorwick
