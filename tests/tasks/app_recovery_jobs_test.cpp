// The application task recovery sheet's jobs without the sheet: an
// application whose move to the external library was cut short once its
// verified copy was published there, and the three ways out of its record (resumed, forced
// back, archived as unfinished), each handed to a task center of the
// test's own through the relocation service. Each is refused once first
// while the application runs, with the application, its copy, the journal
// and the ended job left as they were, and then runs to its end.
#include "apps/relocation/AppMigrationService.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "apps/transfer/AppTransferForceRecovery.hpp"
#include "tasks/AppRecoveryJobs.hpp"
#include "tests/apps/relocation/PortalFixture.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/tasks/OwnTaskCenter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace moorwick;
using namespace moorwick::test;

namespace {

class AppRecoveryJobs : public ::testing::Test {
protected:
    void SetUp() override {
        app = f.makeApp(f.local, "Editor.app", "com.example.editor");
        auto options = f.options();
        options.transferHooks = AppTransferHooks::defaults();
        options.transferHooks->checkpoint = [](AppTransferHooks::Checkpoint point, const AppTransferRecord&) {
            if (point == AppTransferHooks::Checkpoint::destinationPublished) throw std::runtime_error("interrupted");
        };
        ASSERT_THROW(AppMigrationService(options).moveAndLink(appItem(app), copy, {}), std::exception);
        const auto records = f.store.inventory().records;
        ASSERT_EQ(records.size(), 1u) << "the cut move is left in the journal";
        operationID = records[0].operationID;
        ended = endedJob();
    }
    void TearDown() override { tasks.center.waitForWorkers(); }

    // The relocation service, with the application running or not.
    app_recovery_jobs::MakeService service(bool applicationRuns) {
        return [this, applicationRuns] {
            auto options = f.options();
            if (applicationRuns) options.runningApplications = running();
            return AppMigrationService(options);
        };
    }
    AppMigrationService::RunningApplications running() const {
        return [app = app] { return std::vector<AppRunningState::RunningApplication>{{app, "com.example.editor"}}; };
    }
    // The application job the move was, ended for attention, claiming both places.
    MigrationTaskCenter::JobPointer endedJob() {
        const std::string id = tasks.center.submit(
            DisplayText("迁移应用 · Editor"), MigrationCategory::apps, claims(), false, std::nullopt, {},
            [](DataTransferProgress&) -> std::optional<std::string> { throw Error("Test.Move", 1, "复制被中断"); });
        auto job = tasks.center.job(id);
        EXPECT_TRUE(eventually([&] { return MigrationJob::isFinished(job->status()); })) << "the move never ended";
        return job;
    }
    // The sheet's forced end of `record`, through the service.
    MigrationTaskCenter::JobPointer force(bool restore, bool applicationRuns, const std::string& record) {
        app_recovery_jobs::ForcedEnd end;
        end.operationID = record;
        end.appName = "Editor";
        end.restore = restore;
        end.endedJob = ended->id;
        end.resources = claims();
        // The service marks the shared portal records after a forced return:
        // that one runs the same recovery with the test's own.
        app_recovery_jobs::Recover recover = app_recovery_jobs::serviceRecovery(service(applicationRuns));
        if (restore)
            recover = [this, applicationRuns](const std::string& id, bool back, DataTransferProgress&) {
                return AppTransferForceRecovery(f.store, applicationRuns ? running() : f.options().runningApplications,
                                                &portals)
                    .run(id, back);
            };
        return finished(app_recovery_jobs::submitForcedEnd(tasks.center, end, recover));
    }
    MigrationResources claims() const { return MigrationResources::application({app, copy}, app); }
    // The job of `id` once it has ended.
    MigrationTaskCenter::JobPointer finished(const std::string& id) {
        auto job = tasks.center.job(id);
        EXPECT_TRUE(job && eventually([&] { return MigrationJob::isFinished(job->status()); }))
            << "the recovery job did not end";
        return job;
    }
    // What a refusal must leave as it was: both places' files with their
    // bytes, whether the local one is a link, and the journal's records.
    std::string stateOf() {
        std::string text = lexists(app) && !isDirectory(app) ? "local is a link to " + linkTarget(app) + "\n" : "";
        for (const auto& place : {app, copy}) {
            std::error_code error;
            for (auto it = std::filesystem::recursive_directory_iterator(place, error);
                 !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
                text += it->path().string() + (it->is_regular_file() ? ": " + readFile(it->path().string()) : "") + "\n";
        }
        for (const auto& record : f.store.inventory().records) text += "record " + record.operationID + "\n";
        return text;
    }

    PortalFixture f;
    std::string app;
    std::string copy = f.external + "/Editor.app";
    std::string operationID;
    AppSearchRecordStore portals{f.dir / "app-search-records.json"};
    OwnTaskCenter tasks{f.dir.path(), f.dir / "operation.lock"};
    MigrationTaskCenter::JobPointer ended;
};

}  // namespace

TEST_F(AppRecoveryJobs, AResumptionIsRefusedWhileTheApplicationRunsAndThenFinishesTheMove) {
    const std::string arranged = stateOf();
    auto resume = [&](bool applicationRuns) {
        app_recovery_jobs::Resumption resumption;
        resumption.title = DisplayText::translated("重试处理") + DisplayText(" · Editor");
        resumption.resources = claims();
        resumption.operationID = operationID;
        resumption.sourcePath = app;
        return finished(app_recovery_jobs::submitResumption(tasks.center, resumption,
                                                            app_recovery_jobs::serviceRetry(service(applicationRuns))));
    };

    const auto refused = resume(true);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status(), MigrationJob::Status::attention) << refused->message();
    EXPECT_EQ(stateOf(), arranged) << "a refused resumption changes nothing";

    const auto done = resume(false);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status(), MigrationJob::Status::completed) << done->message();
    EXPECT_EQ(AppMigrationService::localPortalKind(app, copy), AppMigrationService::LocalPortalKind::stubPortal);
    EXPECT_TRUE(f.store.inventory().records.empty()) << "the move is finished";
    EXPECT_EQ(ended->status(), MigrationJob::Status::attention) << "a resumption leaves the ended job as it was";
}

TEST_F(AppRecoveryJobs, AForcedReturnIsRefusedWhileTheApplicationRunsAndThenArchivesTheEndedJob) {
    const std::string arranged = stateOf();
    const auto refused = force(true, true, operationID);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->title(), "强制回迁 · Editor");
    EXPECT_EQ(refused->status(), MigrationJob::Status::attention) << refused->message();
    EXPECT_EQ(stateOf(), arranged) << "a refused forced return changes nothing";
    EXPECT_EQ(ended->status(), MigrationJob::Status::attention) << "only a forced end that succeeded archives";

    const auto done = force(true, false, operationID);
    ASSERT_TRUE(done);
    // Its outcome is its result, which the person reads.
    EXPECT_EQ(done->status(), MigrationJob::Status::attention);
    EXPECT_TRUE(f.store.inventory().records.empty()) << "the record is archived";
    EXPECT_EQ(ended->status(), MigrationJob::Status::incomplete);
    EXPECT_FALSE(ended->message().empty());
    EXPECT_EQ(done->message(), ended->message()) << "the ended job says what became of it";
    EXPECT_TRUE(isDirectory(app + "/Contents")) << "the application is back in its local place";
    EXPECT_EQ(readPlist(app + "/Contents/Info.plist").string("CFBundleIdentifier"), "com.example.editor");
    EXPECT_TRUE(isDirectory(copy + "/Contents")) << "the external copy is kept";
}

TEST_F(AppRecoveryJobs, AnArchiveOfNoRecordIsRefusedAndTheRecordsArchiveEndsTheEndedJob) {
    const std::string arranged = stateOf();
    const auto refused = force(false, false, "0C7D3E9A-51B2-4F68-9A0D-2E4B6C8F1A3D");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->title(), "归档未完成任务 · Editor");
    EXPECT_EQ(refused->status(), MigrationJob::Status::attention) << refused->message();
    EXPECT_EQ(stateOf(), arranged) << "a refused archive changes nothing";
    EXPECT_EQ(ended->status(), MigrationJob::Status::attention);

    const auto done = force(false, false, operationID);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status(), MigrationJob::Status::completed) << done->message();
    EXPECT_EQ(done->message(), "") << "an archive alone leaves the new job without a message";
    EXPECT_TRUE(f.store.inventory().records.empty()) << "the record is archived";
    EXPECT_EQ(ended->status(), MigrationJob::Status::incomplete);
    EXPECT_FALSE(ended->message().empty()) << "the ended job says what became of it";
    EXPECT_TRUE(isDirectory(app + "/Contents")) << "every file stays where it was";
    EXPECT_TRUE(isDirectory(copy + "/Contents"));
}
