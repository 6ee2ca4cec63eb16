#pragma once
// The search exclusion of the external folder's applications, apart from any
// widget: their status, and the pass that moves those that wait into the
// non-indexed library, run as the program's one active operation, after
// which the lists are scanned afresh. The sheet asks; each answer comes
// later on the interface thread through `Host::post`.
#include "apps/relocation/AppMigrationService.hpp"
#include "apps/model/AppItem.hpp"
#include "tasks/AppOperationState.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class AppListFlow;

class SearchExclusionFlow {
public:
    using Answer = std::function<void(AppSearchExclusionReport)>;

    struct Host {
        AppOperationState* operationState = nullptr;
        // The options of the relocation service of the pass (its defaults when empty).
        std::function<AppMigrationService::Options()> relocationOptions;
        // The lists: their folders, the records they keep and the scans the pass stops and asks for again.
        AppListFlow* lists = nullptr;
        // The chosen external folder, as it is now.
        std::function<std::optional<std::string>()> externalFolder;
        // Runs work later on the interface thread; callable from any thread.
        std::function<void(std::function<void()>)> post;
        // Runs work off the interface thread, waited for where it runs.
        std::function<void(std::function<void()>)> runInBackground;
        // The pass is over for the folder still chosen: its monitors start again.
        std::function<void()> passEnded;
    };

    explicit SearchExclusionFlow(Host host);
    ~SearchExclusionFlow();
    SearchExclusionFlow(const SearchExclusionFlow&) = delete;
    SearchExclusionFlow& operator=(const SearchExclusionFlow&) = delete;

    void loadStatus(Answer answer);
    // Answers the busy report when another operation runs.
    void exclude(Answer answer);
    static AppSearchExclusionReport busyReport();

private:
    Host host_;
    std::shared_ptr<AppOperationState::Task> task_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace moorwick
