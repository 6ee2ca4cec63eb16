// One application moved out and back as a journaled transaction: the copy
// equals its baseline, the portal takes the old place, every hidden stage and
// the record are gone after the commit; an interruption at any checkpoint is
// finished by the next attempt without losing or removing anything it did
// not create; a changed source, a running application and a damaged record
// stop the move before anything is switched.
#include "apps/transfer/AppMigrationStartBlockError.hpp"
#include "apps/transfer/AppTransferTransaction.hpp"
#include "platform/codesigning/CodeSigning.hpp"
#include "platform/codesigning/StaticCode.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using Checkpoint = AppTransferHooks::Checkpoint;
using moorwick::test::readFile;
using moorwick::test::shell;
using moorwick::test::TempDir;
using moorwick::test::writeFile;

namespace {

struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted at a checkpoint") {}
};

std::string linkTarget(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

std::vector<std::string> hiddenItems(const std::string& folder) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        if (n.rfind(".moorwick-", 0) == 0) out.push_back(n);
    }
    ::closedir(dir);
    return out;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Fixture {
    TempDir dir;
    std::string local = dir / "Applications";
    std::string external = dir / "External";
    std::string app = local + "/Sample.app";
    std::string moved = external + "/Sample.app";
    AppTransferStore store{dir / "journal"};
    std::vector<AppRunningState::RunningApplication> running;
    std::optional<Checkpoint> stopAt;
    int stopAtOccurrence = 1;
    int seen = 0;
    std::function<void(Checkpoint)> onCheckpoint;

    Fixture() {
        shell("mkdir -p '" + local + "' '" + external + "' '" + app + "/Contents/MacOS' '" + app +
              "/Contents/Resources/en.lproj'");
        writeFile(app + "/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.example.Sample</string>"
                  "<key>CFBundleExecutable</key><string>Sample</string></dict></plist>");
        writeFile(app + "/Contents/MacOS/Sample", "#!/bin/sh\nexit 0\n", 0755);
        writeFile(app + "/Contents/Resources/en.lproj/Localizable.strings", "\"a\" = \"b\";\n");
        writeFile(app + "/Contents/Resources/large.bin", std::string(3 << 20, 'x'));
        ::symlink("en.lproj", (app + "/Contents/Resources/Base.lproj").c_str());
        codesigning::signCode(app, {});
    }

    AppTransferTransaction transaction() {
        AppTransferTransaction::Configuration c;
        c.store = &store;
        c.buildPortal = [](const AppTransferRecord& record, const std::string& portal) {
            if (::symlink(record.destinationPath.c_str(), portal.c_str()) != 0) throw lastPosixError(portal);
        };
        c.portalMatches = [](const std::string& portal, const std::string& application) {
            return linkTarget(portal) == application;
        };
        c.runningApplications = [this] { return running; };
        c.hooks = AppTransferHooks::defaults();
        c.hooks.checkpoint = [this](Checkpoint point, const AppTransferRecord&) {
            if (onCheckpoint) onCheckpoint(point);
            if (stopAt && point == *stopAt && ++seen == stopAtOccurrence) throw Interrupted();
        };
        return AppTransferTransaction(std::move(c));
    }

    AppTransferRequest out() const {
        AppTransferRequest r;
        r.app.name = "Sample";
        r.app.path = app;
        r.destination = moved;
        r.portalKind = "wholeAppSymlink";
        return r;
    }

    AppTransferRequest back() const {
        AppTransferRequest r;
        r.app.name = "Sample";
        r.app.path = moved;
        r.destination = app;
        r.direction = AppTransferRecord::Direction::restore;
        r.mayReplaceDestination = true;
        return r;
    }

    void expectMovedOut() {
        EXPECT_EQ(linkTarget(app), moved) << "the portal stands in the old place";
        EXPECT_TRUE(isDirectory(moved));
        EXPECT_EQ(readFile(moved + "/Contents/Resources/large.bin").size(), size_t{3} << 20);
        std::optional<codesigning::StaticCode> code;
        ASSERT_EQ(codesigning::StaticCode::create(moved, code), codesigning::status::ok);
        EXPECT_EQ(code->checkValidity(25).status, codesigning::status::ok) << "the copy keeps its valid signature";
        EXPECT_TRUE(store.inventory().records.empty()) << "the record is gone after the commit";
        EXPECT_TRUE(hiddenItems(local).empty());
        EXPECT_TRUE(hiddenItems(external).empty());
    }
};

}  // namespace

TEST(AppTransferTransaction, MovesOutAndBack) {
    Fixture f;
    auto result = f.transaction().start(f.out());
    EXPECT_TRUE(result.isSwitchComplete);
    EXPECT_TRUE(result.pendingTasks.empty()) << result.pendingMessage().value_or("");
    EXPECT_EQ(result.destinationPath, f.moved);
    f.expectMovedOut();

    auto back = f.transaction().start(f.back());
    EXPECT_TRUE(back.isSwitchComplete);
    EXPECT_TRUE(back.pendingTasks.empty()) << back.pendingMessage().value_or("");
    EXPECT_FALSE(back.externalSourceRemains);
    EXPECT_TRUE(isDirectory(f.app)) << "the application is back in its place";
    EXPECT_EQ(readFile(f.app + "/Contents/MacOS/Sample"), "#!/bin/sh\nexit 0\n");
    EXPECT_FALSE(AppTransferStore::exists(f.moved)) << "the external copy is removed";
    EXPECT_TRUE(f.store.inventory().records.empty());
    EXPECT_TRUE(hiddenItems(f.local).empty());
    EXPECT_TRUE(hiddenItems(f.external).empty());
}

TEST(AppTransferTransaction, EveryInterruptionIsFinishedByTheNextAttempt) {
    struct Point {
        Checkpoint checkpoint;
        int occurrence;
        // A folder or copy made but not yet booked cannot be proven the
        // transfer's own: the retry keeps it and asks for the attempt to be ended.
        bool retryRefuses;
    };
    const Point points[] = {
        {Checkpoint::intentSaved, 1, false},          {Checkpoint::stageCreated, 1, true},
        {Checkpoint::candidateCreated, 1, true},      {Checkpoint::copied, 1, false},
        {Checkpoint::verified, 1, false},             {Checkpoint::beforeSwitch, 1, false},
        {Checkpoint::destinationPublished, 1, false}, {Checkpoint::stageCreated, 2, true},
        {Checkpoint::portalPrepared, 1, false},       {Checkpoint::entrySwitched, 1, false},
        {Checkpoint::committed, 1, false},            {Checkpoint::beforeCleanup, 1, false},
        {Checkpoint::afterCleanup, 1, false},
    };
    for (const auto& point : points) {
        const std::string name = std::string(AppTransferHooks::rawValue(point.checkpoint)) + "#" + std::to_string(point.occurrence);
        Fixture f;
        f.stopAt = point.checkpoint;
        f.stopAtOccurrence = point.occurrence;
        bool switched = false;
        try {
            switched = f.transaction().start(f.out()).isSwitchComplete;
        } catch (const Interrupted&) {
        }
        const bool afterSwitch = point.checkpoint >= Checkpoint::entrySwitched;
        EXPECT_EQ(switched, afterSwitch) << name;
        // Content is intact somewhere, and the old path holds the original or the portal.
        if (afterSwitch) {
            EXPECT_EQ(linkTarget(f.app), f.moved) << name << ": nothing undone after the switch";
        } else {
            EXPECT_TRUE(isDirectory(f.app)) << name;
            EXPECT_EQ(readFile(f.app + "/Contents/MacOS/Sample"), "#!/bin/sh\nexit 0\n") << name;
        }
        f.stopAt.reset();
        if (point.retryRefuses) {
            EXPECT_THROW(f.transaction().start(f.out()), AppTransferError) << name;
            EXPECT_TRUE(isDirectory(f.app)) << name << ": the original stays";
            EXPECT_EQ(f.store.inventory().records.size(), 1u) << name;
            continue;
        }
        // Before the switch the same request resumes the record; after it the
        // old place holds the portal, and the pending transfer is retried by its id.
        auto pending = f.store.inventory().records;
        ASSERT_EQ(pending.size(), 1u) << name;
        auto retried = afterSwitch ? f.transaction().resume(pending.front().operationID) : f.transaction().start(f.out());
        EXPECT_TRUE(retried.isSwitchComplete) << name;
        EXPECT_TRUE(retried.pendingTasks.empty()) << name << ": " << retried.pendingMessage().value_or("");
        f.expectMovedOut();
    }
}

TEST(AppTransferTransaction, SourceChangedAfterVerificationKeepsEverything) {
    Fixture f;
    f.onCheckpoint = [&](Checkpoint point) {
        if (point == Checkpoint::beforeSwitch) writeFile(f.app + "/Contents/Resources/en.lproj/Localizable.strings", "changed");
    };
    EXPECT_THROW(f.transaction().start(f.out()), Error);
    EXPECT_TRUE(isDirectory(f.app));
    EXPECT_EQ(readFile(f.app + "/Contents/Resources/en.lproj/Localizable.strings"), "changed") << "the source is kept as changed";
    EXPECT_FALSE(AppTransferStore::exists(f.moved)) << "nothing was published";
    auto inventory = f.store.inventory();
    ASSERT_EQ(inventory.records.size(), 1u);
    const auto& record = inventory.records.front();
    EXPECT_FALSE(record.switchIntentRecorded);
    ASSERT_TRUE(record.recoverableReason);
    EXPECT_NE(record.recoverableReason->find("Localizable.strings"), std::string::npos)
        << "the reason names what changed: " << *record.recoverableReason;
    EXPECT_TRUE(AppTransferStore::exists(record.stagePath)) << "the verified copy is kept in its stage";
}

TEST(AppTransferTransaction, RunningApplicationBlocksTheMove) {
    Fixture f;
    f.running = {{f.app + "/Contents/MacOS/../..", std::string("com.example.Sample")}};
    try {
        f.transaction().start(f.out());
        ADD_FAILURE() << "a running application was moved";
    } catch (const AppMigrationStartBlockError& e) {
        EXPECT_EQ(e.block().source, f.app);
        EXPECT_EQ(e.block().identifiers, std::vector<std::string>{"com.example.Sample"});
    }
    EXPECT_TRUE(f.store.inventory().records.empty()) << "nothing is recorded before the check";
    f.running.clear();
    EXPECT_TRUE(f.transaction().start(f.out()).isSwitchComplete) << "once it quits the move goes ahead";
}

TEST(AppTransferTransaction, DamagedRecordBlocksOnlyOverlappingMoves) {
    Fixture f;
    shell("mkdir -p '" + f.store.directoryPath() + "'");
    plist::Value damaged{plist::Dictionary{{"appName", "Old"}, {"sourcePath", f.app}}};
    std::string file = f.store.directoryPath() + "/D0000000-0000-4000-8000-000000000001.plist";
    writeFile(file, damaged.serialize(plist::Format::binary));
    try {
        f.transaction().start(f.out());
        ADD_FAILURE() << "a damaged record did not block its path";
    } catch (const AppTransferError& e) {
        EXPECT_EQ(e.path(), file);
    }
    EXPECT_TRUE(isDirectory(f.app));
    EXPECT_EQ(f.store.inventory().issues.size(), 1u) << "the damaged record is kept";

    // Another application elsewhere still moves.
    std::string other = f.dir / "Other";
    shell("mkdir -p '" + other + "' && cp -a '" + f.app + "' '" + other + "/Other.app'");
    AppTransferRequest request = f.out();
    request.app.path = other + "/Other.app";
    request.destination = f.external + "/Other.app";
    EXPECT_TRUE(f.transaction().start(request).isSwitchComplete);
}
