// What a job claims and what the task views show of it.
#include "core/l10n/Localization.hpp"
#include "tasks/MigrationJob.hpp"
#include "tasks/MigrationResources.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Status = MigrationJob::Status;

// The rule is containment in either direction: two sets overlap when a path of one equals,
// contains or lies inside a path of the other. /a/b and /a/bc share their text but differ in the
// second component, so they stay apart, while the root meets every path.
TEST(MigrationResources, OverlapIsByWholePathComponents) {
    struct Case {
        std::set<std::string> a, b;
        bool overlaps;
    } cases[] = {
        {{"/a/b"}, {"/a/bc"}, false},
        {{"/a/b"}, {"/a/b/c"}, true},
        {{"/a/b/c"}, {"/a/b"}, true},
        {{"/a/b"}, {"/a/b"}, true},
        {{"/"}, {"/anything/at/all"}, true},
        {{"/x"}, {"/"}, true},
        {{}, {"/a"}, false},
        // Composed and decomposed forms of one name are one path.
        {{"/Users/t/Caf\xC3\xA9"}, {"/Users/t/Cafe\xCC\x81/x"}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MigrationResources::overlapsSubject(c.a, c.b), c.overlaps)
            << *c.a.begin() << " / " << (c.b.empty() ? "" : *c.b.begin());
}

TEST(MigrationResources, APlaceNamedThroughALinkMeetsItsTarget) {
    TempDir dir;
    ::mkdir((dir / "real").c_str(), 0755);
    ::symlink("real", (dir / "link").c_str());
    // The claim goes through the real directory and the query through the link. link/data/../data
    // first loses its detour and becomes link/data, then the link resolves to real, so both sides
    // end at real/data. The last component does not exist, so normalizing must not depend on that.
    MigrationResources claimed({dir / "real/data"});
    auto query = MigrationResources::normalizedPathSet({dir / "link/data/../data"});
    EXPECT_TRUE(MigrationResources::overlapsSubject(claimed.paths, query));
    EXPECT_EQ(claimed.subjectPaths, claimed.paths) << "without subject paths every path is the subject";
    // The third argument narrows the subject to a, while b stays a claimed path. A question about
    // the subject therefore misses b even though the job holds it.
    MigrationResources withSubject({dir / "a", dir / "b"}, {}, std::vector<std::string>{dir / "a"});
    EXPECT_FALSE(MigrationResources::overlapsSubject(withSubject.subjectPaths, {dir / "b"}));
}

TEST(MigrationResources, ApplicationJobsClaimTheRecordsAndTheirIdentifier) {
    TempDir dir;
    ::mkdir((dir / "Sample.app").c_str(), 0755);
    // The bundle has no information file yet, so no identifier can be read and the claim falls
    // back to the key shared by application jobs.
    EXPECT_EQ(MigrationResources::application({dir / "Sample.app"}, dir / "Sample.app").keys,
              (std::set<std::string>{"application-records"}));
    ::mkdir((dir / "Sample.app/Contents").c_str(), 0755);
    writeFile(dir / "Sample.app/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
              "<string>com.example.sample</string></dict></plist>");
    auto r = MigrationResources::application({dir / "Sample.app"}, dir / "Sample.app");
    EXPECT_EQ(r.keys, (std::set<std::string>{"application-records", "application:com.example.sample"}));
    // This compares an optional with a set, so it holds just when the value is present and empty,
    // which is a different state from absent.
    EXPECT_EQ(r.dataOperationIDs, std::set<std::string>{});
    // A FIFO in place of the information file is not waited on.
    ::unlink((dir / "Sample.app/Contents/Info.plist").c_str());
    ::mkfifo((dir / "Sample.app/Contents/Info.plist").c_str(), 0644);
    // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would
    // hang here. One key left means the identifier was given up and the records key stayed.
    EXPECT_EQ(MigrationResources::application({dir / "Sample.app"}, dir / "Sample.app").keys.size(), 1u);
}

TEST(MigrationResources, StoredFormReadsOlderRecords) {
    // The record has neither subject paths nor operation identifiers and carries an unknown field.
    // The subject falls back to all paths and the unknown field is ignored.
    auto r = MigrationResources::decode(nlohmann::json::parse(R"({"paths":["/a","/b"],"keys":["k"],"extra":1})"));
    EXPECT_EQ(r.subjectPaths, r.paths);
    EXPECT_FALSE(r.dataOperationIDs) << "absent, not empty";
    MigrationResources withIDs({"/a"}, {}, std::nullopt, std::set<std::string>{});
    EXPECT_EQ(MigrationResources::decode(withIDs.encoded()), withIDs) << "an empty set is written too";
    // The keys are required, unlike the fields that older records may lack, so a record without
    // them is refused with an exception.
    EXPECT_THROW(MigrationResources::decode(nlohmann::json::parse(R"({"paths":["/a"]})")), nlohmann::json::exception);
}

TEST(MigrationJob, ElapsedTimeLeavesOutPausesAndStopsAtTheFinish) {
    MigrationJob job("11111111-1111-1111-1111-111111111111", "t", MigrationCategory::apps, MigrationResources(), {});
    EXPECT_EQ(job.elapsed(1e9), 0) << "never started";
    EXPECT_EQ(job.fraction(), 0);
    job.markStarted();
    // The expected values are built from the job's own recorded times and not from a clock read
    // here, so the comparisons do not depend on how fast the test runs.
    const double start = *job.state().startedUptime;
    job.control->requestPause();
    // A request alone does not pause. This is the call the work makes at a checkpoint, and the
    // paused time read next is set once it has answered yes.
    ASSERT_TRUE(job.control->shouldWaitForPause());
    const double pausedAt = *job.control->pausedSinceUptime();
    EXPECT_NEAR(job.elapsed(pausedAt + 100), pausedAt - start, 1e-6) << "an open pause counts until the argument";
    EXPECT_EQ(job.elapsed(start - 10), 0) << "never negative";
    job.control->resume(pausedAt + 5);
    // The pause lasted 5 seconds and the question comes 7 seconds after it began, so 2 seconds of
    // running are added to the time before the pause.
    EXPECT_NEAR(job.elapsed(pausedAt + 7), pausedAt + 7 - start - 5, 1e-6);
}

TEST(MigrationJob, StateLines) {
    auto make = [](std::optional<std::string> observedKey = std::nullopt) {
        return std::make_unique<MigrationJob>("11111111-1111-1111-1111-111111111111", "t", MigrationCategory::apps,
                                              MigrationResources(), observedKey);
    };
    auto queued = make();
    EXPECT_EQ(queued->stateTitle(), localized("等待中"));
    // The badge is compared with the plain source text while the title is compared with its
    // localized form, so the two are not interchangeable.
    EXPECT_EQ(queued->badgeStatus(), "等待中");
    queued->control->requestPause();
    EXPECT_EQ(queued->stateTitle(), localized("已暂停（尚未开始）"));
    EXPECT_EQ(queued->badgeStatus(), "已暂停");
    queued->control->cancel(0);
    EXPECT_EQ(queued->stateTitle(), localized("正在取消，等待安全收尾")) << "a cancel wins over pause texts";

    auto running = make();
    running->markStarted();
    running->control->requestPause();
    // The request is in but no checkpoint has been reached: the title still speaks of waiting for
    // a place to stop, while the badge already says paused.
    EXPECT_EQ(running->stateTitle(), localized("正在等待可暂停的位置"));
    EXPECT_EQ(running->badgeStatus(), "已暂停");
    running->control->shouldWaitForPause();
    EXPECT_EQ(running->stateTitle(), localized("已暂停"));
    EXPECT_EQ(make()->badgeStatus(), "等待中");

    for (auto status : {Status::queued, Status::running, Status::completed, Status::attention, Status::cancelled,
                        Status::incomplete}) {
        EXPECT_EQ(MigrationJob::statusFromRawValue(MigrationJob::rawValue(status)), status);
        EXPECT_EQ(MigrationJob::isFinished(status), status != Status::queued && status != Status::running);
    }
    // Reading is exact. A text that no status writes gives no value and is not mapped to a default
    // status.
    EXPECT_FALSE(MigrationJob::statusFromRawValue("Running"));
}
