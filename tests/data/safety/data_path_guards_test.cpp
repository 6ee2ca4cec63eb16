/*
 * Exercises the checks that stand before a folder is moved, restored or mounted over: path policy,
 * overlap with the journal, managed links, parent folders and mounted volumes. A check returns
 * normally when the path is free and throws a failure carrying a case and a path when it is not,
 * and the tests turn that into an optional value to compare both. Journal tests write a document
 * first and then hand its store to the guard. File system tests build real folders and links in a
 * temporary directory and change them step by step, so the order of their steps matters. The last
 * test needs real disks and is skipped where there are none.
 */
#include "core/l10n/Localization.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"

#include "core/process/ProcessCommandRunner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

using namespace moorwick;
using Case = DataOperationSafetyFailure::Case;

namespace {

// The refusal of a call, or a test failure when it passed.
template <typename F>
std::optional<DataOperationSafetyFailure> refusal(F&& body) {
    // Only the guards' own failure type is returned. Another exception passes through and fails
    // the test, so an unexpected error is not mistaken for a refusal.
    try {
        body();
    } catch (const DataOperationSafetyFailure& f) {
        return f;
    }
    return std::nullopt;
}

std::string describe(const DataOperationSafetyFailure& f) { return localizedDescription(f); }

// The tests put this file inside a folder to mark the folder as managed. For a single file it lies
// beside it with a dot and the file's name in front, so notes.txt is marked by
// .notes.txt.moorwick-link-metadata.plist.
constexpr const char* marker = ".moorwick-link-metadata.plist";

}  // namespace

TEST(DataPathGuards, EveryRefusalSaysWhatIsInTheWay) {
    WriterProcess a{41, "Editor"};
    // The empty name makes the text fall back to "PID 42", while the named process shows as
    // "Editor (41)".
    WriterProcess b{42, ""};
    struct Row {
        DataOperationSafetyFailure failure;
        std::string text;
    };
    // An absent reason and "systemManagedStructure" give the same general text, while
    // "weChatCompatibility" has its own. An empty writer list still yields the sentence and the
    // path, with nothing after the colon.
    const Row rows[] = {
        {DataOperationSafetyFailure::protectedPath("/p", "weChatCompatibility"),
         "为保证微信数据稳定，不支持直接迁移此目录：/p。请在“应用数据”页选择微信，对账号目录迁移或开启“微信账号拆分迁移”。"},
        {DataOperationSafetyFailure::protectedPath("/p", "systemManagedStructure"), "此目录受迁移策略保护，请选择允许的子目录：/p"},
        {DataOperationSafetyFailure::protectedPath("/p", std::nullopt), "此目录受迁移策略保护，请选择允许的子目录：/p"},
        {DataOperationSafetyFailure::toolDirectoryParent("上级目录 ~/x 是符号链接，无法单独迁移此目录。"),
         "上级目录 ~/x 是符号链接，无法单独迁移此目录。"},
        {DataOperationSafetyFailure::conflict("/p"), "此目录与已有迁移或保留副本重叠，请先处理原迁移：/p"},
        {DataOperationSafetyFailure::accessDenied("/p"), "Moorwick 暂时无法访问这个位置，请在系统设置中检查访问权限，然后继续：/p"},
        {DataOperationSafetyFailure::writers("/p", std::vector<WriterProcess>{a, b}),
         "以下进程正在写入数据，请退出后继续：Editor (41)、PID 42\n/p"},
        {DataOperationSafetyFailure::writers("/p", std::vector<WriterProcess>{}), "以下进程正在写入数据，请退出后继续：\n/p"},
        {DataOperationSafetyFailure::volumeHolders("/p", std::vector<WriterProcess>{a}),
         "以下进程正在使用该卷上的文件，请退出后继续：Editor (41)\n/p"},
    };
    for (const auto& row : rows) EXPECT_EQ(describe(row.failure), row.text);
    // The process list stays available as data, in the order given, apart from the text made from
    // it.
    EXPECT_EQ(DataOperationSafetyFailure::volumeHolders("/p", std::vector<WriterProcess>{a, b}).processes(),
              (std::vector<WriterProcess>{a, b}));
}

TEST(DataPathGuards, ThePolicyProtectsTheContainerRootsAndWhatLiesAbove) {
    test::TempDir home;
    const std::string data = home / "Library/Containers/com.tencent.xinWeChat/Data";
    const std::string account = data + "/Documents/xwechat_files/wxid_a";
    // The folders are created for real beneath a temporary home, which is also the home passed to
    // the guard, so the policy is judged against this tree and not the user's own.
    ASSERT_EQ(test::shell("mkdir -p '" + account + "/msg/file' '" + home.path() + "/Library/Group Containers' '" + data +
                          "/Library/Application Support/com.tencent.xinWeChat'"),
              0);
    ContainerMountStore store(home / "journal.plist");
    const DataOperationSafety safety(home.path(), &store);
    // The home folder, Library and the two container roots are each refused, and the failure must
    // name the very path asked about.
    for (const std::string path : {home.path(), home / "Library", home / "Library/Containers",
                                   home / "Library/Group Containers"}) {
        auto f = refusal([&] { safety.requirePolicy(path); });
        ASSERT_TRUE(f) << path;
        EXPECT_EQ(f->failureCase(), Case::protectedPath);
        EXPECT_EQ(f->path(), path);
    }
    EXPECT_FALSE(refusal([&] { safety.requirePolicy(data + "/Library/Application Support/com.tencent.xinWeChat"); }))
        << "a folder inside a container that the policy allows";

    // A split member of an account: refused with splitting off, passing for
    // an existing migration of that application whatever the setting.
    auto f = refusal([&] { safety.requirePolicy(account + "/msg/file"); });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->protectedReason(), "weChatCompatibility");
    EXPECT_NE(describe(*f).find("为保证微信数据稳定"), std::string::npos);
    // Without an application identifier the existing-migration check refuses the member too. The
    // next call passes for the same path because the identifier is given.
    EXPECT_TRUE(refusal([&] { safety.requireExistingMigrationPolicy(account + "/msg/file", std::nullopt); }));
    EXPECT_FALSE(refusal([&] { safety.requireExistingMigrationPolicy(account + "/msg/file", "com.tencent.xinWeChat"); }));
    EXPECT_TRUE(refusal([&] { safety.requireExistingMigrationPolicy(account + "/msg/attach", "com.tencent.xinWeChat"); }))
        << "what the policy forbids even with splitting on stays refused";
}

TEST(DataPathGuards, AnOverlapWithTheJournalNamesTheRecordedPath) {
    test::JournalFixture f;
    const std::string home = f.dir.path();
    test::Document d;
    // The document holds one record of each of four kinds: a mount, a transfer, a managed link and
    // a cleanup. Each has its own folder under home, so the path in a failure tells which record
    // was hit.
    d.mounts.push_back(test::mountRecord(home + "/Mounted"));
    // Its destination is on a drive that is there: what is in the way is the move itself.
    d.transfers.push_back(test::symlinkMigration(home + "/Moving", home + "/External/Moving"));
    ManagedDataLinkRecord link;
    // Each record has its own operation ID. Owning opA therefore lifts the transfer's claim and
    // leaves those of the link (opB) and the cleanup (opC) in force.
    link.operationID = test::opB;
    link.sourceID = home + "/Linked";
    link.originalPath = home + "/Linked";
    link.destinationPath = "/Volumes/External/Linked";
    link.destinationIdentity = test::identity(300);
    link.appName = "Notes";
    link.dataDirType = "container";
    link.createdAt = test::at(5);
    d.managedLinks.push_back(link);
    // Two different paths belong to this record, the old mount's and home + "/Old". The row for
    // "/Old/x" below tests the second.
    d.cleanups.push_back(ContainerCleanupRecord{test::opC, ContainerCleanupRecord::Kind::migrationBackup,
                                                test::mountRecord(home + "/OldMount", test::volumeY), home + "/Old",
                                                std::nullopt, std::nullopt, std::nullopt});
    f.writeDocument(d);
    const DataOperationSafety safety(home, &f.store);

    struct Row {
        std::string path;
        std::optional<ContainerMountRecord> ownedMount;
        std::set<std::string> ownedTransfers;
        std::optional<std::string> ownedLink;
        std::optional<std::string> conflict;  // absent: passes
    };
    const auto mount = d.mounts.front();
    const std::string backup = *d.transfers.front().backupPath;
    // Ownership frees only the exact path. The owner of "/Mounted" may pass that path but not
    // "/Mounted/inside", and opA may pass "/Moving" but not "/Moving/sub" nor its own backup.
    // "/Mounted-2" passes for everyone, because sharing leading characters is not lying inside.
    // The managed link is freed at both of its ends, its original path and its destination. The
    // cleanup folder is refused even to a caller owning the transfer and the link.
    const Row rows[] = {
        {home + "/Mounted-2", {}, {}, {}, std::nullopt},
        {home + "/Mounted/inside", {}, {}, {}, home + "/Mounted"},
        {home + "/Mounted", mount, {}, {}, std::nullopt},
        {home + "/Mounted/inside", mount, {}, {}, home + "/Mounted"},
        {home + "/Moving", {}, {}, {}, home + "/Moving"},
        {home + "/Moving", {}, {test::opA}, {}, std::nullopt},
        {home + "/Moving/sub", {}, {test::opA}, {}, home + "/Moving"},
        {backup, {}, {test::opA}, {}, backup},
        {home + "/Linked", {}, {}, {}, home + "/Linked"},
        {home + "/Linked", {}, {}, home + "/Linked", std::nullopt},
        {"/Volumes/External/Linked", {}, {}, home + "/Linked", std::nullopt},
        {home + "/Old/x", {}, {test::opA}, home + "/Linked", home + "/Old"},
        // Every record lies inside: the first path in order wins.
        {home, {}, {}, {}, backup},
    };
    for (const auto& row : rows) {
        auto failure = refusal([&] { safety.requireNoOverlap(row.path, row.ownedMount, row.ownedTransfers, row.ownedLink); });
        // Presence is compared first, so a missing or an unexpected refusal is reported with its
        // path. The details are read only when both sides have a conflict.
        EXPECT_EQ(failure.has_value(), row.conflict.has_value()) << row.path;
        if (failure && row.conflict) {
            EXPECT_EQ(failure->failureCase(), Case::conflict);
            EXPECT_EQ(failure->path(), *row.conflict) << row.path;
        }
    }
    // The same backup path conflicted in the table although opA was owned. Here it is also passed
    // as the last argument, and that is what lifts the conflict.
    EXPECT_FALSE(refusal([&] { safety.requireNoOverlap(backup, std::nullopt, {test::opA}, std::nullopt, backup); }))
        << "the caller's own retained copy";
}

// A move cut short whose data is on a drive that is not connected is settled
// by the next start once the drive is back: a new move of its folder asks for
// that drive. A finished move in the way is still a move to resolve first.
TEST(DataPathGuards, AnUnfinishedMoveOnAMissingDriveAsksForTheDrive) {
    test::JournalFixture f;
    const std::string home = f.dir.path();
    // The ending of the temporary folder's path, after its last '-', is added to the name so that
    // it is unlikely to match a volume that is really connected.
    const std::string drive = "Moorwick Absent " + f.dir.path().substr(f.dir.path().rfind('-') + 1);
    test::Document d;
    d.transfers.push_back(test::symlinkMigration(home + "/Cut", "/Volumes/" + drive + "/Cut"));
    ManagedDataLinkRecord done;
    done.operationID = test::opB;
    // Source and original path are the same here, so the finished link claims home + "/Done" and
    // whatever lies inside it.
    done.sourceID = done.originalPath = home + "/Done";
    done.destinationPath = "/Volumes/" + drive + "/Done";
    done.destinationIdentity = test::identity(301);
    done.appName = "Notes";
    done.dataDirType = "container";
    done.createdAt = test::at(5);
    d.managedLinks.push_back(done);
    f.writeDocument(d);
    const DataOperationSafety safety(home, &f.store);

    // The message names the folder by its last path component, "Cut", and the drive by the
    // component after /Volumes.
    const auto cut = refusal([&] { safety.requireNoOverlap(home + "/Cut", std::nullopt, {}, std::nullopt); });
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->failureCase(), Case::driveNotConnected);
    EXPECT_EQ(describe(*cut), "「Cut」在外部存储「" + drive + "」上，它现在没有连接。请连接后重试。");
    // The destination is on the same absent drive, yet the answer is a conflict. A missing drive
    // changes the answer only for the unfinished transfer.
    const auto linked = refusal([&] { safety.requireNoOverlap(home + "/Done/inside", std::nullopt, {}, std::nullopt); });
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->failureCase(), Case::conflict);
}

TEST(DataPathGuards, ManagedLinksAboveOrBelowAPathAreRefused) {
    test::TempDir dir;
    const std::string managed = dir / "external/Managed";
    const std::string plain = dir / "external/Plain";
    const std::string file = dir / "external/notes.txt";
    // After this command "Managed" and notes.txt carry metadata and "Plain" does not. managedLink
    // leads to "Managed", while plainLink and tree/sub/plain lead to "Plain". "marked" is a real
    // folder with the metadata file inside, there to show that the file alone does not count
    // without a link.
    ASSERT_EQ(test::shell("mkdir -p '" + managed + "' '" + plain + "' '" + dir.path() + "/tree/sub' '" + dir.path() +
                          "/marked' && touch '" + managed + "/" + marker + "' '" + dir.path() + "/marked/" + marker +
                          "' '" + file + "' '" + dir.path() + "/external/.notes.txt" + marker + "' '" + dir.path() +
                          "/tree/file' && ln -s '" + plain + "' '" + dir.path() + "/tree/sub/plain' && ln -s '" +
                          managed + "' '" + dir.path() + "/managedLink' && ln -s '" + plain + "' '" + dir.path() +
                          "/plainLink'"),
              0);
    const DataOperationSafety safety(dir.path(), std::make_shared<ProcessCommandRunner>());

    // The folders a/b do not exist below the link. The check still has to walk up and name the
    // link itself.
    auto above = refusal([&] { safety.requireNoManagedFileSystemAncestor(dir / "managedLink/a/b"); });
    ASSERT_TRUE(above);
    EXPECT_EQ(above->path(), dir / "managedLink");
    EXPECT_FALSE(refusal([&] { safety.requireNoManagedFileSystemAncestor(dir / "managedLink"); })) << "the path itself";
    EXPECT_FALSE(refusal([&] { safety.requireNoManagedFileSystemAncestor(dir / "plainLink/a"); }));
    EXPECT_FALSE(refusal([&] { safety.requireNoManagedFileSystemAncestor(dir / "marked/a"); })) << "only links count";

    // None of these has a managed link below it. A missing path and a plain file have nothing to
    // search, managedLink is the starting point and not a descendant, and the tree so far contains
    // only a link to the unmarked folder.
    for (const std::string path : {dir / "missing", dir / "tree/file", dir / "managedLink", dir.path() + "/tree"})
        EXPECT_NO_THROW(safety.requireNoManagedDescendants(path)) << path;
    // Two managed links are added at different depths, one to a folder and one to a file.
    ASSERT_EQ(test::shell("ln -s '" + managed + "' '" + dir.path() + "/tree/sub/deep' && ln -s '" + file + "' '" +
                          dir.path() + "/tree/fileLink'"),
              0);
    auto below = refusal([&] { safety.requireNoManagedDescendants(dir / "tree"); });
    ASSERT_TRUE(below);
    // Either link may be met first, as the check promises no order of search, so both paths are
    // accepted.
    EXPECT_TRUE(below->path() == dir / "tree/sub/deep" || below->path() == dir / "tree/fileLink") << below->path();
    // With the folder link gone, the remaining refusal can only come from the link to the file.
    ASSERT_EQ(::unlink((dir / "tree/sub/deep").c_str()), 0);
    below = refusal([&] { safety.requireNoManagedDescendants(dir / "tree"); });
    ASSERT_TRUE(below) << "a link to a file whose metadata lies beside it";
    EXPECT_EQ(below->path(), dir / "tree/fileLink");

    // An unreadable folder below is no proof of absence.
    ASSERT_EQ(::unlink((dir / "tree/fileLink").c_str()), 0);
    // Both managed links are gone by now, so the closed folder is the only thing left to object
    // to. Mode 0 stops an ordinary user but not root, so this step needs the tests to run as an
    // ordinary user.
    ASSERT_EQ(::chmod((dir / "tree/sub").c_str(), 0), 0);
    EXPECT_THROW(safety.requireNoManagedDescendants(dir / "tree"), Error);
    // Once the folder can be read again the same call passes, which shows that the permission was
    // the whole cause.
    ASSERT_EQ(::chmod((dir / "tree/sub").c_str(), 0755), 0);
    EXPECT_NO_THROW(safety.requireNoManagedDescendants(dir / "tree"));
}

TEST(DataPathGuards, MountPointParentsMustOpenAndRead) {
    test::TempDir dir;
    // "linked" points to "open", whose direct use passes. The refusal of linked/m is therefore due
    // to the link and not to the folder behind it.
    ASSERT_EQ(test::shell("mkdir -p '" + dir.path() + "/open/m' '" + dir.path() + "/closed/m' && ln -s open '" +
                          dir.path() + "/linked'"),
              0);
    const DataOperationSafety safety(dir.path(), std::make_shared<ProcessCommandRunner>());
    EXPECT_FALSE(refusal([&] { safety.requireMountPointParentAccess(dir / "open/m"); }));
    auto linked = refusal([&] { safety.requireMountPointParentAccess(dir / "linked/m"); });
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->failureCase(), Case::inspection) << "a linked parent is not followed";
    EXPECT_EQ(linked->path(), dir / "linked");
    // Mode 0311 lets the owner enter and write but not list the folder. "closed/m" can still be
    // reached, so this shows that the parent itself must be readable.
    ASSERT_EQ(::chmod((dir / "closed").c_str(), 0311), 0);
    // The mode is put back right after the call and before the assertions, since a failed ASSERT
    // leaves the test at once.
    auto closed = refusal([&] { safety.requireMountPointParentAccess(dir / "closed/m"); });
    ::chmod((dir / "closed").c_str(), 0755);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->failureCase(), Case::accessDenied);
    EXPECT_EQ(closed->path(), dir / "closed");
}

TEST(DataPathGuards, ToolFoldersAndRestoreTargetsBelowARedirectedParentAreRefused) {
    test::TempDir dir;
    const std::string home = dir / "home";
    // Both links are relative and point to a folder beside them. One pair lies inside the home
    // folder and one outside it, because restore targets are checked in both places.
    ASSERT_EQ(test::shell("mkdir -p '" + home + "/.real/tool' '" + dir.path() + "/outside/real' && ln -s .real '" + home +
                          "/.link' && ln -s real '" + dir.path() + "/outside/link'"),
              0);
    const DataOperationSafety safety(home, std::make_shared<ProcessCommandRunner>());
    // Stands in for the mount point test and denies every path, so the refusals that use it can
    // only come from links.
    auto never = [](const std::string&) { return false; };
    auto tool = refusal([&] { safety.requireToolDirectoryParent(home + "/.link/tool", DataDirType::dotFolder, never); });
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->failureCase(), Case::toolDirectoryParent);
    EXPECT_EQ(describe(*tool), "上级目录 ~/.link 是符号链接，无法单独迁移此目录。");
    // The linked parent is the same as above, but with a custom type or with none the rule for
    // tool folders does not apply.
    for (auto type : {std::optional<DataDirType>(DataDirType::custom), std::optional<DataDirType>()})
        EXPECT_FALSE(refusal([&] { safety.requireToolDirectoryParent(home + "/.link/tool", type, never); }));
    // Claims that .real is a mount point, which tests the volume branch without a disk. The path
    // given next uses .real directly, so no link can be the reason for the refusal.
    auto mounted = [&](const std::string& p) { return p == home + "/.real"; };
    tool = refusal([&] { safety.requireToolDirectoryParent(home + "/.real/tool", DataDirType::dotFolder, mounted); });
    ASSERT_TRUE(tool);
    EXPECT_EQ(describe(*tool), "上级目录 ~/.real 是卷挂载点，无法单独迁移此目录。");

    struct Row {
        std::string target;
        std::optional<std::string> conflict;
    };
    // The last components of these targets do not exist yet, as with a folder about to be
    // restored. The check has to look at the parents that are there and name the link among them,
    // whether inside or outside the home folder.
    const Row rows[] = {
        {home + "/.real/tool/new", std::nullopt},
        {home + "/.link/tool/new", home + "/.link"},
        {dir / "outside/link/x/y", dir / "outside/link"},
        {dir / "outside/real/x/y", std::nullopt},
    };
    for (const auto& row : rows) {
        auto f = refusal([&] { safety.requireLocalRestoreParent(row.target, never); });
        EXPECT_EQ(f.has_value(), row.conflict.has_value()) << row.target;
        if (f && row.conflict) EXPECT_EQ(f->path(), *row.conflict);
    }
    // The first target of the table, which passed there, is refused once .real counts as a mount
    // point.
    auto f = refusal([&] { safety.requireLocalRestoreParent(home + "/.real/tool/new", mounted); });
    ASSERT_TRUE(f) << "a mount point between the home folder and the target";
    EXPECT_EQ(f->path(), home + "/.real");
}

// Real volumes: one mounted inside a folder, and a restore target on an
// external disk.
TEST(DataPathGuards, VolumesInsideAFolderOrUnderARestoreTargetAreRefused) {
    const char* host = std::getenv("MOORWICK_HOST");
    // Both are needed: the variable gives the program that hostTool runs, and the world must be
    // able to attach disks.
    if (!host || !test::worldCanAttachDisks()) GTEST_SKIP() << "this world has no disks to offer";
    test::TempDir dir;
    const std::string folder = dir / "Data";
    ASSERT_EQ(test::shell("mkdir -p '" + folder + "/inner/mount'"), 0);
    auto runner = std::make_shared<ProcessCommandRunner>();
    // Runs the host program and parses its output as JSON. Empty output gives a null value, which
    // suits the calls whose result is not used. A nonzero status is recorded as a test failure,
    // but the function goes on to parse what was printed.
    auto hostTool = [&](const std::vector<std::string>& args) {
        ShellCommandResult r = runner->run(host, args, 120);
        EXPECT_EQ(r.status, 0) << r.stderrText();
        return r.stdoutText().empty() ? nlohmann::json() : nlohmann::json::parse(r.stdoutText());
    };
    const nlohmann::json disk = hostTool({"disk", "attach", "--size", "128M", "GuardsDisk"});
    const std::string external = "/Volumes/GuardsDisk";
    const DataOperationSafety safety(dir.path(), runner);

    ASSERT_EQ(test::shell("mkdir -p '" + external + "/Restored'"), 0);
    auto target = refusal(
        [&] { safety.requireLocalRestoreParent(external + "/Restored/missing/App", DataOperationSafety::isMountPoint); });
    ASSERT_TRUE(target);
    EXPECT_EQ(target->path(), external + "/Restored") << "the nearest existing folder lies on an external volume";

    // The new volume goes into the container of the disk attached above and is left unmounted, so
    // that the next command can mount it inside the folder.
    const nlohmann::json volume = hostTool({"volume", "add", "--nomount", disk["container"]["identifier"], "Inner"});
    hostTool({"volume", "mount", "--mount-point", folder + "/inner/mount", volume["uuid"]});
    // No links were made in this folder, so the refusal comes from the mounted volume alone and
    // names its mount point, two levels down.
    auto inside = refusal([&] { safety.requireNoManagedDescendants(folder); });
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->path(), folder + "/inner/mount");
    // A folder cannot be removed while a volume is mounted on it, so this comes before the
    // temporary directory is cleaned up.
    hostTool({"volume", "unmount", folder + "/inner/mount"});
}
