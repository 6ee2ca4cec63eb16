// A WeChat account split onto member volumes of a real drive of the world and
// brought back: the account comes back identical, contents and metadata,
// with no volume, mount or record left. A kill at each journaled step of the
// split migration and of the split restore (and a power cut of the drive
// after the durable ones) is finished or put back by the next start's data
// stage: every member is whole, on its volume or in its place, nothing
// unfinished remains, and the interrupted operation then completes.
#include "apps/model/AppItem.hpp"
#include "core/l10n/Localization.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/treecopy/TreeScanner.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/discovery/DataDirScanner.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/model/ManualMountPauseError.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "data/wechat/WeChatAccountMigrationService.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/system/UserPaths.hpp"
#include "tasks/DataTransferMaintenance.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TreeCopyFixture.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"
#include "volumes/WeChatAccountVolumeDriver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Migrator = ContainerVolumeMigrator;
using Service = WeChatAccountMigrationService;
using Mode = Service::Mode;
using State = Service::State;

namespace {

const std::string kContainer = "Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files";

class WeChatAccountVolumes : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
        diskName = attachNumberedWorldDisk("WeChat Disk", "512M");
        ASSERT_NO_FATAL_FAILURE(makeMigratorFolders(dir.path()));
        ASSERT_EQ(shell("mkdir -p '" + files + "'"), 0);
        services.store = &store;
        services.operationLockFile = dir / "support/operation.lock";
        services.writerAdmissionCheck = [] {};
        services.collectVolumeStates = [](ContainerMountStore&) {};
        // The next start's migrator: the program's defaults, split switch off.
        services.makeMigrator = [this](bool) {
            return std::make_unique<Migrator>(worldMigratorConfiguration(disk, store, dir.path()));
        };
    }

    Service service() {
        Migrator::Configuration c = worldMigratorConfiguration(disk, store, dir.path());
        c.partialWeChatMigrationEnabled = true;
        Service s;
        s.policy = PartialWeChatMigrationPolicy(home);
        s.store = &store;
        s.migrator = std::make_shared<WeChatAccountVolumeDriver>(std::make_shared<Migrator>(c));
        s.enabled = true;
        return s;
    }
    std::vector<std::string> migrate(Mode mode) {
        return service().migrate(account, mode, externalRoot(), "WeChat", {}, {});
    }
    std::string externalRoot() const { return "/Volumes/" + diskName; }
    std::string member(const std::string& relative) const { return account + "/" + relative; }

    // An account as WeChat leaves it after some weeks: databases, received
    // images with thumbnails over several months, files, videos, favourites
    // and stickers, private modes, a hard-linked and a linked attachment,
    // names beyond ASCII, and every time in the past.
    void buildAccount(size_t attachments = 24) const {
        const std::vector<std::pair<std::string, size_t>> content = {
            {"db_storage/message/message_0.db", 96 * 1024},    {"db_storage/message/message_fts.db", 24 * 1024},
            {"db_storage/contact/contact.db", 16 * 1024},      {"config/account_config", 700},
            {"msg/file/2026-11/Quarterly Report.pdf", 40000},  {"msg/file/2026-11/预算 v2.xlsx", 12000},
            {"msg/file/2026-12/notes.txt", 900},               {"msg/video/2026-11/3a9d1e.mp4", 120000},
            {"msg/video/2026-11/3a9d1e_thumb.jpg", 6000},      {"msg/video/2026-12/7f0c2b.mp4", 60000},
            {"business/favorite/fav.db", 8192},                {"business/emoticon/stickers/6b0e.gif", 3000},
            {"business/emoticon/stickers/91aa.gif", 2500},
        };
        for (const auto& [relative, size] : content) write(relative, size);
        for (size_t i = 0; i < attachments; ++i) {
            const std::string month = "msg/attach/9b2e4f0c1d7a8e63/2026-1" + std::to_string(i % 3) + "/Img/";
            write(month + std::to_string(1000 + i) + ".dat", 1500 + 97 * i);
            write(month + std::to_string(1000 + i) + "_t.dat", 300 + i);
        }
        ASSERT_EQ(shell("chmod 600 '" + account + "'/db_storage/*/*.db && chmod 700 '" + account + "/db_storage' && ln '" +
                        member("msg/file/2026-11/Quarterly Report.pdf") + "' '" + member("msg/file/2026-11/report copy.pdf") +
                        "' && ln -s '../2026-11/Quarterly Report.pdf' '" + member("msg/file/2026-12/report link") +
                        "' && find '" + account + "' -depth -exec touch -h -d '2026-11-03 10:00:00' {} +"),
                  0);
    }
    void write(const std::string& relative, size_t size) const {
        const std::string path = member(relative);
        ASSERT_EQ(shell("mkdir -p \"$(dirname '" + path + "')\""), 0);
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + relative.size()) & 0xff);
        writeFile(path, bytes, 0644);
    }

    // What a member holds, readable also where its volume ignores ownership
    // (and the copy's permissions cannot be proved): every entry with its
    // kind and mode, a file's bytes and a link's target; the volume's own
    // system entries at its root left out.
    std::map<std::string, std::string> contentsOf(const std::string& root) const {
        namespace fs = std::filesystem;
        std::map<std::string, std::string> contents;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            const std::string relative = it->path().lexically_relative(root).string();
            if (it.depth() == 0 && ContainerVolumeMigrator::volumeSystemArtifacts().count(relative)) {
                it.disable_recursion_pending();
                continue;
            }
            struct stat st{};
            EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
            std::string facts = std::to_string(st.st_mode) + ":";
            if (S_ISREG(st.st_mode)) facts += readFile(it->path());
            else if (S_ISLNK(st.st_mode)) facts += fs::read_symlink(it->path()).string();
            contents.emplace(relative, std::move(facts));
        }
        return contents;
    }
    // Each member of the mode's split (and business beside msg/file and
    // msg/video), read at its own root.
    std::map<std::string, std::map<std::string, std::string>> memberContents(Mode mode = Mode::split) const {
        std::map<std::string, std::map<std::string, std::string>> contents;
        const std::vector<const char*> members = mode == Mode::filesAndVideos
                                                     ? std::vector<const char*>{"msg/file", "msg/video", "business"}
                                                     : std::vector<const char*>{"msg", "business"};
        for (const char* relative : members) contents.emplace(relative, contentsOf(member(relative)));
        return contents;
    }

    // The pulled drive plugged back in and the next start's pass: its warnings, one a line.
    std::string driveBackAndNextStart() {
        host({"disk", "attach", diskName});
        std::string all;
        for (const auto& w : DataTransferMaintenance::finishDataOperations(services, false, std::nullopt)) all += w + "\n";
        return all;
    }

    // Every volume the journal names now, so that its end can be proved later.
    void noteVolumes() {
        for (const auto& record : store.records()) volumes.insert(ascii_case::uppercased(record.volumeUUID));
        for (const auto& transfer : store.transfers()) {
            if (transfer.createdVolumeUUID) volumes.insert(ascii_case::uppercased(*transfer.createdVolumeUUID));
            // A restore's source is the member's volume (a migration's is the local disk).
            if (transfer.direction == DataTransferRecord::Direction::restore && transfer.sourceIdentity.volumeUUID)
                volumes.insert(ascii_case::uppercased(*transfer.sourceIdentity.volumeUUID));
        }
    }

    // Nothing of the account is left on the drive or in the journal.
    void expectNothingLeft(const std::string& what) {
        for (const auto& t : store.transfers())
            EXPECT_TRUE(t.originalPath.find(account) != 0) << what << ": a record of " << t.originalPath << " remains";
        EXPECT_TRUE(store.records().empty()) << what;
        for (const auto& uuid : volumes) EXPECT_ANY_THROW(disk->volumeInfo(uuid)) << what << ": volume " << uuid << " remains";
        for (const char* relative : {"msg", "business", "msg/file", "msg/video"})
            EXPECT_FALSE(isMountPoint(member(relative))) << what << ": " << relative;
        expectNoStagingMount(what);
        EXPECT_TRUE(listedNamesStartingWith(account, ".moorwick-").empty()) << what;
        EXPECT_TRUE(listedNamesStartingWith(member("msg"), ".moorwick-").empty()) << what;
    }
    void expectNoStagingMount(const std::string& what) const {
        if (::access((dir / "support/mounts").c_str(), F_OK) != 0) return;
        for (const auto& name : listedNames(dir / "support/mounts"))
            EXPECT_FALSE(isMountPoint(dir / ("support/mounts/" + name))) << what << ": a staging mount is left";
    }

    TempDir dir;
    std::string home = dir / "home";
    std::string files = home + "/" + kContainer;
    std::string account = files + "/wxid_k3m9p2x7q1ab_5c1d";
    std::shared_ptr<DiskUtility> disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    DataTransferMaintenance::Services services;
    std::string diskName;
    std::set<std::string> volumes;
};

}  // namespace

TEST_F(WeChatAccountVolumes, ASplitAccountMovesOntoMemberVolumesAndComesBackIdentical) {
    struct Case {
        Mode mode;
        std::vector<std::string> members;
        State state;
    };
    const std::vector<Case> cases = {
        {Mode::split, {"msg", "business"}, State::split},
        {Mode::filesAndVideos, {"msg/file", "msg/video"}, State::filesAndVideos},
    };
    buildAccount();
    // Every kind of object and metadata a copy must carry, among the files.
    TreeCopyFixture::build(member("msg/file/2026-12/shared"));
    const TreeCopySnapshot before = scan(account);
    const Service::Sizing local = service().measure(account);
    ASSERT_TRUE(local.total.readIssues.empty());

    for (const auto& c : cases) {
        SCOPED_TRACE(Service::rawValue(c.mode));
        EXPECT_TRUE(migrate(c.mode).empty()) << "the originals are removed";
        noteVolumes();
        std::set<std::string> seen;
        for (const auto& relative : c.members) {
            const auto record = store.record(member(relative));
            ASSERT_TRUE(record) << relative;
            EXPECT_EQ(ascii_case::uppercased(DiskUtility::mountedVolumeUUID(member(relative)).value_or("")),
                      ascii_case::uppercased(record->volumeUUID))
                << relative << " is its own volume";
            EXPECT_TRUE(seen.insert(record->volumeUUID).second) << "one volume per member";
        }
        EXPECT_EQ(service().state(account), c.state);
        // A member on its own volume is measured there; the account's walk
        // stays on the local disk (and so does msg's, around the volumes of
        // msg/file and msg/video).
        const Service::Sizing moved = service().measure(account);
        const int64_t away = c.mode == Mode::split ? local.media.bytes : local.filesAndVideos.bytes;
        EXPECT_EQ(moved.filesAndVideos.bytes, local.filesAndVideos.bytes);
        EXPECT_EQ(moved.media.bytes, c.mode == Mode::split ? local.media.bytes : local.media.bytes - away);
        EXPECT_EQ(moved.total.bytes, local.total.bytes - away);
        EXPECT_TRUE(moved.media.readIssues.empty() && moved.filesAndVideos.readIssues.empty());
        EXPECT_EQ(readFile(member("db_storage/contact/contact.db")).size(), 16u * 1024) << "the databases stay";

        // A second run in the same mode only mounts what is there, and stops
        // at a member whose mounting the user paused.
        EXPECT_TRUE(migrate(c.mode).empty());
        EXPECT_EQ(service().state(account), c.state);
        const ContainerMountRecord first = *store.record(member(c.members.front()));
        store.setManuallyUnmounted(true, first);
        EXPECT_THROW(migrate(c.mode), ManualMountPauseError);
        store.setManuallyUnmounted(false, first);

        EXPECT_TRUE(service().restoreSplit(account, {}).empty()) << "the volumes are removed";
        EXPECT_EQ(service().state(account), State::local);
        expectCopyOf(account, before, "the account after its round trip");
        expectNothingLeft("after the restore");
    }
    // A folder that came back may move again, whole this time.
    EXPECT_TRUE(migrate(Mode::whole).empty());
    noteVolumes();
    EXPECT_EQ(service().state(account), State::whole);
}

// The folders that hold the members keep their times through a round trip
// in each mode, as every folder of the account does: the members' places
// are set aside, mounted over, copied into and cleared, none of it anything
// the person changed there.
TEST_F(WeChatAccountVolumes, TheFoldersHoldingTheMembersKeepTheirTimesThroughARoundTrip) {
    struct Case {
        Mode mode;
        std::string holding;  // the folder whose entries the move changes
    };
    buildAccount(6);
    ASSERT_EQ(shell("touch -h -d '2026-10-20 08:00:00' '" + files + "' '" + account + "'"), 0);
    const std::vector<Case> cases = {
        {Mode::whole, files}, {Mode::split, account}, {Mode::filesAndVideos, member("msg")}};
    const auto modified = [](const std::string& path) {
        struct stat st{};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Service::rawValue(c.mode));
        const std::string before = modified(c.holding);
        ASSERT_TRUE(migrate(c.mode).empty()) << "the originals are removed";
        noteVolumes();
        EXPECT_EQ(modified(c.holding), before) << "after the move onto the volumes";
        if (c.mode == Mode::whole) {
            const auto record = store.record(account);
            ASSERT_TRUE(record);
            ASSERT_NO_THROW(Migrator(worldMigratorConfiguration(disk, store, dir.path())).restoreAndComplete(*record, 0, {}));
        } else {
            ASSERT_TRUE(service().restoreSplit(account, {}).empty()) << "the volumes are removed";
        }
        EXPECT_EQ(modified(c.holding), before) << "after the way back";
        expectNothingLeft("after the round trip");
    }
}

namespace {

// The driver of a person who pulls the drive the moment the first member is
// on its volume, before the next one starts.
class DrivePulledAfterFirstMember : public WeChatAccountVolumeDriver {
public:
    DrivePulledAfterFirstMember(std::shared_ptr<Migrator> migrator, std::string diskName)
        : WeChatAccountVolumeDriver(std::move(migrator)), diskName_(std::move(diskName)) {}
    MigrationResult migrateAndComplete(const DataDirItem& item, const std::string& externalRootPath,
                                       const std::string& appName, const std::optional<std::string>& bundleIdentifier,
                                       const ProgressHandler& progressHandler) override {
        auto result =
            WeChatAccountVolumeDriver::migrateAndComplete(item, externalRootPath, appName, bundleIdentifier, progressHandler);
        if (!pulled_) host({"disk", "detach", diskName_});
        pulled_ = true;
        return result;
    }

private:
    std::string diskName_;
    bool pulled_ = false;
};

}  // namespace

// The second member finds no drive: the person is asked to connect it, in
// the words the program uses for a drive that is not there, not in the disk
// tool's; once it is back, the next start and a second run finish the move.
TEST_F(WeChatAccountVolumes, ADrivePulledBetweenTwoMembersAsksToConnectTheDrive) {
    buildAccount(6);
    const TreeCopySnapshot before = scan(account);
    Service pulling = service();
    Migrator::Configuration c = worldMigratorConfiguration(disk, store, dir.path());
    c.partialWeChatMigrationEnabled = true;
    pulling.migrator = std::make_shared<DrivePulledAfterFirstMember>(std::make_shared<Migrator>(c), diskName);
    std::string shown;
    try {
        pulling.migrate(account, Mode::filesAndVideos, externalRoot(), "WeChat", {}, {});
        ADD_FAILURE() << "the second member moved without its drive";
    } catch (const Migrator::MigrationError& error) {
        EXPECT_EQ(error.errorCase(), Migrator::MigrationError::Case::volumeUnavailable) << localizedDescription(error);
        shown = localizedDescription(error);
    } catch (const Error& error) {
        ADD_FAILURE() << "not the missing drive's error: " << localizedDescription(error);
    }
    EXPECT_EQ(shown, localizedFormat("找不到外置卷「%@」，请确认外部存储已连接", {diskName}));
    EXPECT_EQ(shown.find("Could not find"), std::string::npos) << shown;
    EXPECT_TRUE(store.record(member("msg/file"))) << "the first member stays on its volume";
    EXPECT_FALSE(store.record(member("msg/video")));
    EXPECT_FALSE(isMountPoint(member("msg/video"))) << "the second member was not touched";
    noteVolumes();

    const std::string all = driveBackAndNextStart();
    ASSERT_NO_THROW(migrate(Mode::filesAndVideos)) << all;
    noteVolumes();
    for (const char* relative : {"msg/file", "msg/video"}) EXPECT_TRUE(isMountPoint(member(relative))) << relative;
    ASSERT_NO_THROW(service().restoreSplit(account, {}));
    expectCopyOf(account, before, "the account at the end");
    expectNothingLeft("at the end");
}

namespace {

// The driver of a person who pulls the drive while the first member is being
// copied: onto its volume, or back from it.
class DrivePulledDuringFirstMember : public WeChatAccountVolumeDriver {
public:
    DrivePulledDuringFirstMember(std::shared_ptr<Migrator> migrator, std::string diskName)
        : WeChatAccountVolumeDriver(std::move(migrator)), diskName_(std::move(diskName)) {}
    MigrationResult migrateAndComplete(const DataDirItem& item, const std::string& externalRootPath,
                                       const std::string& appName, const std::optional<std::string>& bundleIdentifier,
                                       const ProgressHandler& progressHandler) override {
        return WeChatAccountVolumeDriver::migrateAndComplete(item, externalRootPath, appName, bundleIdentifier,
                                                             pulling(progressHandler));
    }
    std::optional<std::string> restoreAndComplete(const ContainerMountRecord& record, int64_t estimatedTotalBytes,
                                                  const ProgressHandler& progressHandler) override {
        return WeChatAccountVolumeDriver::restoreAndComplete(record, estimatedTotalBytes, pulling(progressHandler));
    }
    bool pulled() const { return pulled_; }

private:
    ProgressHandler pulling(const ProgressHandler& progressHandler) {
        return [this, progressHandler](const FileCopyProgress& progress) {
            if (!pulled_) {
                pulled_ = true;
                host({"disk", "detach", diskName_});
            }
            if (progressHandler) progressHandler(progress);
        };
    }
    std::string diskName_;
    bool pulled_ = false;
};

}  // namespace

// A drive pulled while a member is copied, either way, ends the run with the
// drive named, never with the disk tool's own words; once it is back, the
// next start and a second run finish the operation.
TEST_F(WeChatAccountVolumes, ADrivePulledDuringAMembersCopyNamesTheDriveNotTheDiskTool) {
    for (const bool restoring : {false, true}) {
        SCOPED_TRACE(restoring ? "the split restore" : "the split migration");
        buildAccount(6);
        const TreeCopySnapshot before = scan(account);
        if (restoring) ASSERT_NO_THROW(migrate(Mode::filesAndVideos));
        noteVolumes();
        Service pulling = service();
        Migrator::Configuration c = worldMigratorConfiguration(disk, store, dir.path());
        c.partialWeChatMigrationEnabled = true;
        auto driver = std::make_shared<DrivePulledDuringFirstMember>(std::make_shared<Migrator>(c), diskName);
        pulling.migrator = driver;
        std::string shown;
        try {
            if (restoring) pulling.restoreSplit(account, {});
            else pulling.migrate(account, Mode::filesAndVideos, externalRoot(), "WeChat", {}, {});
            ADD_FAILURE() << "the member was copied without its drive";
        } catch (const Error& error) {
            shown = localizedDescription(error);
        }
        ASSERT_TRUE(driver->pulled()) << "the copy reported no progress to pull the drive at";
        EXPECT_EQ(shown.find("diskutil"), std::string::npos) << shown;
        EXPECT_NE(shown.find(localizedFormat("找不到外置卷「%@」，请确认外部存储已连接", {diskName})), std::string::npos)
            << "the drive is not named as missing: " << shown;

        const std::string all = driveBackAndNextStart();
        if (!restoring) ASSERT_NO_THROW(migrate(Mode::filesAndVideos)) << all;
        noteVolumes();
        ASSERT_NO_THROW(service().restoreSplit(account, {})) << all;
        expectCopyOf(account, before, "the account at the end");
        expectNothingLeft("at the end");
        ASSERT_EQ(shell("rm -rf '" + account + "'"), 0);
    }
}

namespace {

// The world's sample Library, laid out by its tool: WeChat's accounts as
// they stand in the user's real home folder.
class SampleWeChatAccounts : public WeChatAccountVolumes {
protected:
    void SetUp() override {
        if (!std::getenv("MOORWICK_BENCH_FD")) GTEST_SKIP() << "this world has no test bench";
        WeChatAccountVolumes::SetUp();
        if (IsSkipped()) return;
        host({"populate"});
        home = user_paths::home();
        files = home + "/" + kContainer;
    }
    Service sampleService() {
        Migrator::Configuration c = worldMigratorConfiguration(disk, store, dir.path());
        c.homeDirectory = home;
        c.partialWeChatMigrationEnabled = true;
        Service s = service();
        s.policy = PartialWeChatMigrationPolicy(home);
        s.migrator = std::make_shared<WeChatAccountVolumeDriver>(std::make_shared<Migrator>(c));
        return s;
    }
    // The WeChat rows as the data list shows them with split migration on.
    std::vector<DataDirItem> rows() {
        DataDirScanner::Options options;
        options.homeDir = home;
        options.mountStore = &store;
        options.partialWeChatMigrationEnabled = true;
        DataDirScanner scanner(options);
        AppItem weChat;
        weChat.name = "WeChat";
        weChat.path = "/Applications/WeChat.app";
        weChat.bundlePath = weChat.path;
        const auto scanned = scanner.scanLibraryDirsWithDiagnostics(weChat, std::nullopt);
        return Service::groupedItems(scanned.items, home, true, std::nullopt, "com.tencent.xinWeChat");
    }
    std::optional<DataDirItem> row(const std::string& path) {
        for (const auto& item : rows())
            if (item.path == path) return item;
        return std::nullopt;
    }
};

}  // namespace

TEST_F(SampleWeChatAccounts, EveryAccountWithBothMediaMembersIsOneRowThatSplitsOntoVolumesAndBack) {
    int split = 0;
    for (const auto& name : listedNamesStartingWith(files, "wxid_")) {
        SCOPED_TRACE(name);
        account = files + "/" + name;
        const auto before = row(account);
        ASSERT_TRUE(before) << "the account is listed";
        if (::access(member("business").c_str(), F_OK) != 0) {
            // One media member alone is no split the list offers.
            EXPECT_TRUE(before->weChatSplitMembers.empty());
            continue;
        }
        EXPECT_EQ(before->status, DataDirStatus::local);
        EXPECT_TRUE(before->isMigratable);
        ASSERT_EQ(before->weChatSplitMembers.size(), 2u);
        const TreeCopySnapshot tree = scan(account);

        EXPECT_TRUE(sampleService().migrate(account, Mode::split, externalRoot(), "WeChat", {}, {}).empty());
        noteVolumes();
        const auto moved = row(account);
        ASSERT_TRUE(moved);
        EXPECT_EQ(moved->status, DataDirStatus::mounted);
        EXPECT_TRUE(moved->hasMountTransferRecord);
        EXPECT_TRUE(moved->canRestore());

        EXPECT_TRUE(sampleService().restoreSplit(account, {}).empty());
        expectCopyOf(account, tree, "the sample account after its round trip");
        expectNothingLeft("after the restore");
        EXPECT_EQ(row(account)->status, DataDirStatus::local);
        ++split;
    }
    EXPECT_GE(split, 2) << "the sample has accounts to split";
}

namespace {

struct KillCase {
    const char* fault;
    bool duringRestore;
    bool powerCut;
    // The members: msg and business, or msg/file and msg/video inside msg.
    Mode mode = Mode::split;
};

std::string killCaseName(const ::testing::TestParamInfo<KillCase>& info) {
    std::string name = std::string(info.param.duringRestore ? "restore_" : "migrate_") + info.param.fault;
    if (info.param.powerCut) name += "_powerCut";
    if (info.param.mode != Mode::split) name += "_" + Service::rawValue(info.param.mode);
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

class WeChatAccountKilled : public WeChatAccountVolumes, public ::testing::WithParamInterface<KillCase> {};

}  // namespace

TEST_P(WeChatAccountKilled, TheNextStartRecoversAndTheOperationThenCompletes) {
    const KillCase& c = GetParam();
    buildAccount(12);
    const TreeCopySnapshot before = scan(account);
    const auto members = memberContents(c.mode);
    if (c.duringRestore) {
        ASSERT_TRUE(migrate(c.mode).empty());
        noteVolumes();
    }

    ASSERT_TRUE(killedAt(c.fault, [&] {
        if (c.duringRestore) service().restoreSplit(account, {});
        else migrate(c.mode);
    })) << "the operation never reached " << c.fault;
    noteVolumes();
    if (c.powerCut) host({"disk", "power-cut", diskName});

    // The next start.
    const auto warnings = DataTransferMaintenance::finishDataOperations(services, false, std::nullopt);
    std::string all;
    for (const auto& w : warnings) all += w + "\n";
    for (const auto& t : store.transfers())
        EXPECT_TRUE(t.isDataSwitchComplete() || t.rollbackCompletedAt)
            << "an unfinished record of " << t.originalPath << " remains\n" << all;
    for (const auto& [relative, contents] : members) {
        const std::string path = member(relative);
        if (const auto record = store.record(path)) {
            EXPECT_EQ(ascii_case::uppercased(DiskUtility::mountedVolumeUUID(path).value_or("")),
                      ascii_case::uppercased(record->volumeUUID))
                << relative << " is recorded on a volume it is not on\n" << all;
        } else {
            EXPECT_FALSE(isMountPoint(path)) << relative << "\n" << all;
        }
        const auto now = contentsOf(path);
        std::string changes;
        for (const auto& [entry, facts] : contents) {
            const auto found = now.find(entry);
            if (found == now.end()) changes += "  lost " + entry + "\n";
            else if (found->second != facts)
                changes += "  changed " + entry + " (" + facts.substr(0, facts.find(':')) + "/" +
                           std::to_string(facts.size()) + " -> " + found->second.substr(0, found->second.find(':')) +
                           "/" + std::to_string(found->second.size()) + ")\n";
        }
        for (const auto& [entry, facts] : now)
            if (!contents.count(entry)) changes += "  added " + entry + "\n";
        EXPECT_EQ(changes, "") << relative << " after the next start\n" << all;
    }
    expectNoStagingMount("after the next start");
    EXPECT_EQ(readFile(member("db_storage/contact/contact.db")).size(), 16u * 1024);
    // What the pass could not remove while the drive was away (a kept
    // original whose volume it had not mounted yet) waits for its retry
    // time; a person's retry takes it up at once and leaves nothing behind.
    const auto retried = DataTransferMaintenance::finishDataOperations(services, true, std::nullopt);
    std::string again;
    for (const auto& w : retried) again += w + "\n";
    EXPECT_TRUE(retried.empty()) << again;
    EXPECT_TRUE(listedNamesStartingWith(account, ".moorwick-").empty()) << all << again;

    // The person finishes what was interrupted; the account ends where it
    // was before, and the next start after that has nothing to do.
    if (!c.duringRestore) {
        ASSERT_NO_THROW(migrate(c.mode)) << all;
        noteVolumes();
        for (const char* relative : c.mode == Mode::split ? std::vector<const char*>{"msg", "business"}
                                                          : std::vector<const char*>{"msg/file", "msg/video"})
            EXPECT_TRUE(isMountPoint(member(relative))) << relative;
    }
    const State state = service().state(account);
    if (state != State::local || !c.duringRestore) {
        ASSERT_NO_THROW(service().restoreSplit(account, {})) << all;
    }
    noteVolumes();
    EXPECT_EQ(service().state(account), State::local);
    expectCopyOf(account, before, "the account at the end");
    EXPECT_TRUE(DataTransferMaintenance::finishDataOperations(services, false, std::nullopt).empty())
        << "the next start after that has nothing left to do";
    expectNothingLeft("at the end");
}

// The journaled steps of each member's volume migration and restore, the
// first member's and (@2) the second's (a restore also as its copy's root
// appears, before the journal knows it, of msg and business and of msg/file
// and msg/video inside msg); a power cut follows the steps after which the
// drive holds something the journal relies on.
const KillCase killCases[] = {
    {"volume-migrate.begun", false, false},
    {"volume-migrate.stagingMounted", false, true},
    {"volume-migrate.copied", false, true},
    {"volume-migrate.verified", false, false},
    {"volume-migrate.movedAside", false, true},
    {"volume-migrate.mounted", false, true},
    {"volume-migrate.committed", false, false},
    {"volume-migrate.committed", false, true},
    {"volume-cleanup.folderRemoved", false, false},
    {"volume-migrate.copied@2", false, true},
    {"volume-migrate.committed@2", false, true},
    {"volume-restore.begun", true, false},
    {"volume-restore.copied", true, true},
    {"treecopy.root-created", true, false},
    {"treecopy.root-created@2", true, true},
    {"treecopy.root-created", true, false, Mode::filesAndVideos},
    {"treecopy.root-created@2", true, false, Mode::filesAndVideos},
    {"volume-restore.verified", true, false},
    {"volume-restore.switching", true, true},
    {"volume-restore.moved", true, false},
    {"volume-restore.finalized", true, true},
    {"volume-cleanup.volumeDeleted", true, false},
    {"volume-restore.copied@2", true, true},
    {"volume-restore.finalized@2", true, true},
};

INSTANTIATE_TEST_SUITE_P(AtEachJournaledStep, WeChatAccountKilled, ::testing::ValuesIn(killCases),
                         [](const auto& info) { return killCaseName(info); });
