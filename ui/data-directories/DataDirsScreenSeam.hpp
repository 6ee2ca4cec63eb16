#pragma once
// The data screen's steps beyond its face, for its tests and the sample
// screens: a scan or a reload started by hand, the caches emptied, the
// journal's revision changed, a job submitted with an operation of the
// caller's, the checks (a folder's writers, a running application) and
// sheets between a request and its job, the destinations the screen
// suggests and the passwords it keeps. The program reaches none of them
// but through the screen's own members.
#include "ui/data-directories/DataDirsScreen.hpp"

namespace moorwick {

class DataDirsScreenSeam {
public:
    explicit DataDirsScreenSeam(DataDirsScreen& screen) : s_(screen) {}

    void reloadCurrentTab(bool forceToolSizeRefresh, bool useCachedAppData) {
        s_.reloadCurrentTab(forceToolSizeRefresh, useCachedAppData);
    }
    void recordsRevisionChanged() { s_.recordsRevisionChanged(); }
    void invalidateAppDataCaches() { s_.invalidateAppDataCaches(); }
    void scanLibraryDirs(const AppItem& app, bool useCachedResult, bool forceSizeRefresh,
                         DataDirsScreen::Completion completion) {
        s_.scanLibraryDirs(app, useCachedResult, forceSizeRefresh, std::move(completion));
    }
    void scanDotFolders(bool forceSizeRefresh) { s_.scanDotFolders(forceSizeRefresh); }
    void scanAppListSizes(bool forceSizeRefresh) { s_.scanAppListSizes(forceSizeRefresh); }
    void submitDataTask(const DataDirItem& item, const DisplayText& title, const std::vector<std::string>& destinations,
                        const std::optional<AppItem>& associatedApp, bool mount, bool requireAppStopped,
                        const std::optional<MigrationJob::RetryToken>& retrying, DataDirsScreen::Recovery recovery,
                        DataDirsScreen::Operation operation) {
        s_.submitDataTask(item, title, destinations, associatedApp, mount, requireAppStopped, retrying,
                          std::move(recovery), std::move(operation));
    }
    bool requestAssociatedAppExit(const DataDirItem& item, const std::optional<AppItem>& associatedApp,
                                  bool useSelectedApp, const std::optional<MigrationJob::RetryToken>& retrying,
                                  std::function<void()> continuing) {
        return s_.requestAssociatedAppExit(item, associatedApp, useSelectedApp, retrying, std::move(continuing));
    }
    void guardNoWriters(const std::string& path, std::function<void()> proceed,
                        const std::optional<std::string>& outside = std::nullopt) {
        s_.guardNoWriters(path, std::move(proceed), outside);
    }
    std::string suggestedDestinationPath(const DataDirItem& item, const std::string& root) const {
        return s_.suggestedDestinationPath(item, root);
    }
    std::string normalizedManagementDestination(const DataDirItem& item, const std::string& currentTarget) const {
        return s_.normalizedManagementDestination(item, currentTarget);
    }
    void checkMountMigrationDestination(const DataDirItem& item, const std::optional<std::string>& destination) {
        s_.checkMountMigrationDestination(item, destination);
    }
    void performMountMigrate(const DataDirItem& item, const std::optional<std::string>& credentials,
                             const std::optional<MigrationJob::RetryToken>& retrying) {
        s_.performMountMigrate(item, credentials, retrying);
    }
    void performMountMigrateNow(const DataDirItem& item, const std::optional<std::string>& credentials,
                                const std::optional<MigrationJob::RetryToken>& retrying) {
        s_.performMountMigrateNow(item, credentials, retrying);
    }
    void presentAPFSFailure(const Error& error, const DataDirItem& item,
                            const std::optional<MigrationJob::RetryToken>& retryToken, std::function<void()> retry) {
        s_.presentAPFSFailure(error, item, retryToken, std::move(retry));
    }
    DataDirItem configuredWeChatMigrationItem(const DataDirItem& item, WeChatAccountMigrationService::Mode mode,
                                              const std::optional<WeChatAccountMigrationService::Sizing>& sizing) const {
        return s_.configuredWeChatMigrationItem(item, mode, sizing);
    }
    DataDirsScreen::Credentials& credentials() { return s_.credentials(); }

private:
    DataDirsScreen& s_;
};

}  // namespace moorwick
