// An application is never moved from under a process that can still write
// one of its files or runs from it, whatever application that process
// belongs to: the move refuses before anything is made, naming it, on ext4
// and on btrfs, and the holder's later write is in the application still in
// its place. A descriptor in flight between two processes, in no process's
// table, keeps its file when the old copy goes, as the system's lease tells.
#include "tests/apps/transfer/TransferFixture.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "tests/support/FileHolder.hpp"

using namespace moorwick;
using namespace moorwick::test;
using Kind = FileHolder::Kind;

TEST(AppTransferHolders, AnApplicationIsNeverMovedFromUnderAWriterOrAProgramRunningFromIt) {
    const auto btrfs = attachDisk("Holders Apps", "btrfs");
    if (!btrfs) GTEST_SKIP() << "external disks need a sandbox world";
    TempDir ext4;
    const struct {
        Kind kind;
        const char* held;  // below Contents/Resources
        bool seen;         // by the look; else only by the lease before the old copy goes
    } trials[] = {
        {Kind::descriptor, "data.bin", true},
        {Kind::mapping, "data.bin", true},
        {Kind::boundDescriptor, "data.bin", true},
        {Kind::boundMapping, "data.bin", true},
        {Kind::descriptor, "session (deleted)", true},
        {Kind::mapping, "session (deleted)", true},
        {Kind::runs, "helper", true},
        {Kind::inFlight, "data.bin", false},
    };
    int n = 0;
    for (const auto& [fileSystem, place] : {std::pair<std::string, std::string>{"ext4", ext4.path()}, {"btrfs", *btrfs}}) {
        for (const auto& trial : trials) {
            SCOPED_TRACE(fileSystem + ": " + FileHolder::name(trial.kind) + " on " + trial.held);
            const std::string root = place + "/trial " + std::to_string(++n);
            Fixture f(root + "/External");
            // The application where this file system keeps it.
            f.local = root + "/Applications";
            f.app = f.local + "/Sample.app";
            ASSERT_EQ(shell("mkdir -p '" + f.local + "' && cp -a '" + f.dir.path() + "/Applications/Sample.app' '" + f.app +
                            "' && head -c 8192 /dev/zero > '" + f.app + "/Contents/Resources/data.bin' && head -c 8192 /dev/zero > '" +
                            f.app + "/Contents/Resources/session (deleted)' && cp /bin/sleep '" + f.app +
                            "/Contents/Resources/helper' && mkdir -p '" + root + "/bind'"),
                      0);
            codesigning::SigningRequest again;
            again.force = true;
            codesigning::signCode(f.app, again);
            const std::string held = f.app + "/Contents/Resources/" + trial.held;
            FileHolder holder(trial.kind, held, f.app, root + "/bind");
            ASSERT_TRUE(holder.valid());

            std::optional<AppTransferResult> result;
            std::optional<DataOperationSafetyFailure> refusal;
            try {
                result = f.transaction().start(f.out());
            } catch (const DataOperationSafetyFailure& e) {
                refusal = e;
            }
            const std::string marker = "written after the move " + std::to_string(n) + "\n";
            if (trial.seen) {
                ASSERT_TRUE(refusal) << "the move went on";
                EXPECT_EQ(refusal->failureCase(), DataOperationSafetyFailure::Case::writers);
                ASSERT_EQ(refusal->processes().size(), 1u);
                EXPECT_EQ(refusal->processes()[0].pid, holder.pid()) << "the holder is named";
                EXPECT_EQ(refusal->processes()[0].paths, (std::vector<std::string>{held}));
                EXPECT_TRUE(isDirectory(f.app)) << "the application stays in its place";
                EXPECT_TRUE(f.store.inventory().records.empty()) << "nothing is left to finish";
                EXPECT_TRUE(hiddenItems(f.local).empty());
                EXPECT_TRUE(hiddenItems(f.external).empty());
                if (trial.kind != Kind::runs) {
                    EXPECT_TRUE(holder.write(marker));
                    EXPECT_NE(readFile(held).find(marker.substr(0, 8)), std::string::npos) << "the write is in the application";
                }
            } else {
                ASSERT_TRUE(result && result->isSwitchComplete);
                EXPECT_FALSE(result->warnings.empty()) << "the kept file is told of";
                EXPECT_TRUE(holder.write(marker));
                EXPECT_TRUE(fileBelowHolds(f.local, marker)) << "the old copy's file went with the write";
            }
            holder.release();
        }
    }
}
