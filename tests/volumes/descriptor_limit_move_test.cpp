// A move works within the open-file limit a Mac gives a program by default
// (256), and a small application's within half of it: the digests the move
// remembers keep only a small share of the limit as leases and give one back
// whenever the move itself needs a descriptor, so a tree 60 folders deep,
// whose walks hold a descriptor for each level of both trees at once, is
// never refused one.
#include "data/links/DataDirMover.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "tests/apps/transfer/TransferFixture.hpp"
#include "tests/support/FileAge.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/resource.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

namespace fs = std::filesystem;

// The soft open-file limit lowered for one test, put back after.
class OpenFileLimit {
public:
    explicit OpenFileLimit(rlim_t limit) {
        if (::getrlimit(RLIMIT_NOFILE, &original_) != 0) return;
        struct rlimit lowered = original_;
        lowered.rlim_cur = std::min(original_.rlim_cur, limit);
        applied_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~OpenFileLimit() {
        if (applied_) ::setrlimit(RLIMIT_NOFILE, &original_);
    }
    OpenFileLimit(const OpenFileLimit&) = delete;
    OpenFileLimit& operator=(const OpenFileLimit&) = delete;
    bool applied() const { return applied_; }

private:
    struct rlimit original_ {};
    bool applied_ = false;
};

}  // namespace

TEST(DescriptorLimit, ATreeSixtyFoldersDeepMovesWithinTheDefaultLimit) {
    TempDir dir;
    const std::string home = dir / "Home";
    const std::string folder = home + "/Library/Application Support/Deep";
    std::string level = folder;
    for (int depth = 0; depth < 60; ++depth) {
        level += "/level " + std::to_string(depth);
        fs::create_directories(level);
        // Enough files, each worth remembering, to fill every lease the memory may keep.
        for (int file = 0; file < 4; ++file)
            writeFile(level + "/file " + std::to_string(file), std::string(6000 + depth * 10 + file, 'd'));
    }
    letFilesAge();
    const std::string to = dir / "External/Application Support";
    fs::create_directories(to);
    ContainerMountStore store(dir / "journal/container-mounts.plist");
    fs::create_directories(dir / "journal");
    DataDirMover::Configuration c;
    c.homeDir = home;
    c.store = &store;
    DataDirMover mover(c);
    DataDirItem item;
    item.name = "Deep";
    item.path = folder;
    item.type = DataDirType::applicationSupport;

    OpenFileLimit limit(256);
    ASSERT_TRUE(limit.applied());
    DataDirMover::CompletionResult result;
    ASSERT_NO_THROW(result = mover.migrateAndComplete(item, to, std::nullopt, {}));
    EXPECT_FALSE(result.cleanupWarning) << *result.cleanupWarning;
    EXPECT_EQ(fs::read_symlink(folder).string(), to + "/Deep");
    EXPECT_EQ(readFile(to + "/Deep" + level.substr(folder.size()) + "/file 3"), std::string(6000 + 590 + 3, 'd'));
    EXPECT_TRUE(store.transfers().empty()) << "the original was removed and its record closed";
}

TEST(DescriptorLimit, ASmallApplicationMovesWithinHalfTheDefaultLimit) {
    Fixture f;
    // Its resources: a hundred files, each worth remembering.
    for (int file = 0; file < 100; ++file)
        writeFile(f.app + "/Contents/Resources/res" + std::to_string(file) + ".dat", std::string(5000 + file, 'r'));
    codesigning::SigningRequest again;
    again.force = true;
    codesigning::signCode(f.app, again);
    OpenFileLimit limit(128);
    ASSERT_TRUE(limit.applied());
    AppTransferResult result;
    ASSERT_NO_THROW(result = f.transaction().start(f.out()));
    EXPECT_TRUE(result.isSwitchComplete);
    EXPECT_TRUE(result.pendingTasks.empty()) << (result.warnings.empty() ? "" : result.warnings.front());
    f.expectMovedOut();
    EXPECT_EQ(readFile(f.moved + "/Contents/Resources/res99.dat"), std::string(5099, 'r'));
}
