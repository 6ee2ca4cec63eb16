/*
 * Builds real trees in temporary folders, scans them and checks what is recorded, or which error
 * case and path a refusal carries. Most tests go through scanStrict, then look nodes up with
 * entryAt or catch the refusal with treeCopyError; some call TreeScanner directly or slip a change
 * in between two steps of a capture. The reader count, the cancellation, the digest memory and a
 * replaced file system layer are bound to a scope, so they have to be in place before the scan
 * starts and end with their block. Tests that depend on disks, file flags, user namespaces or
 * remembered digests skip where the machine offers none.
 */
#include "core/jobs/CancellationError.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/metadata/linux/SandboxRootService.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "tests/core/treecopy/TreeFixtures.hpp"
#include "tests/support/FolderChain.hpp"
#include "tests/support/ForwardingFileSystem.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Entry = TreeCopySnapshot::Entry;
using Case = TreeCopyError::Case;

namespace {

// Copies the digest into the snapshot's own byte type, so expected content can be compared
// directly with a recorded digest.
TreeCopySnapshot::Bytes sha(const std::string& s) {
    auto d = Sha256::digest(s);
    return {d.begin(), d.end()};
}

// Describes a link itself, not its target. A failed call marks the test as failed but still
// returns, with a zeroed status.
struct stat lstatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

}  // namespace

TEST(TreeCopyScan, AHeldTreeFileSystemAnswersOnlyForItsDeviceAndMountAndOnlyWhileItLives) {
    TreeTempDir dir;
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    NodeStatus root;
    ASSERT_EQ(NodeStatus::ofDescriptor(fd, root), 0);
    // Zero stands for an unknown mount further down, so the root's own mount has to be known for
    // that copy to differ from it.
    ASSERT_NE(root.mountID, 0u);
    {
        // Nothing is remembered: nothing is asked, nothing is known.
        TreeCopyBasics::HeldTreeFileSystem held(fd, root);
        EXPECT_FALSE(TreeCopyBasics::heldFileSystemRemembers(root));
    }
    content_digest_memo::Scope scope;
    {
        TreeCopyBasics::HeldTreeFileSystem held(fd, root);
        // Compared with what the descriptor itself reports rather than with true, because whether
        // digests are remembered depends on the file system the temporary folder lies on.
        EXPECT_EQ(TreeCopyBasics::heldFileSystemRemembers(root), content_digest_memo::remembersOn(fd));
        // Each copy differs from the root in a single field. The one with another mount keeps the
        // device number, so a comparison by device alone would wrongly answer for it.
        NodeStatus otherMount = root, otherDevice = root, unknownMount = root;
        otherMount.mountID += 1;
        otherDevice.device += 1;
        unknownMount.mountID = 0;
        for (const NodeStatus* other : {&otherMount, &otherDevice, &unknownMount})
            EXPECT_FALSE(TreeCopyBasics::heldFileSystemRemembers(*other));
        // A worker started with the task's context knows it as well.
        std::optional<bool> seen;
        // What is held travels in the task context, captured here while the tree is held. The join
        // comes before the result is read, since the worker writes it without a lock.
        std::thread worker = startThread(TaskContext::capture(),
                                         [&] { seen = TreeCopyBasics::heldFileSystemRemembers(root); });
        worker.join();
        EXPECT_EQ(seen, content_digest_memo::remembersOn(fd));
    }
    // The memory scope is still open at this point, so the answer turns false because the holder
    // was destroyed and for no other reason.
    EXPECT_FALSE(TreeCopyBasics::heldFileSystemRemembers(root)) << "known after the tree was let go";
    ::close(fd);
}

TEST(TreeCopyScan, RecordsEveryKindOfObjectOfARichTree) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    buildRichTree(root);
    TreeCopySnapshot s = scanStrict(root);

    ASSERT_FALSE(s.entries.empty());
    EXPECT_EQ(s.entries[0].path, "");
    // A strict comparison of neighbours also rules out duplicates, since a path does not sort
    // before itself.
    for (size_t i = 1; i < s.entries.size(); ++i)
        EXPECT_TRUE(TreeCopyBasics::standardOrderLess(s.entries[i - 1].path, s.entries[i].path))
            << s.entries[i - 1].path << " before " << s.entries[i].path;
    EXPECT_FALSE(s.ownershipCompatibility);
    EXPECT_FALSE(s.externalFileHardlinks);

    auto x = entryAt(s, "a/x");
    auto y = entryAt(s, "b/y");
    ASSERT_TRUE(x && y);
    // Both names of the one inode carry the same group, and the group is spelled as the path of
    // the name that sorts first, a/x before b/y.
    EXPECT_EQ(x->hardlinkGroup, std::optional<std::string>("a/x"));
    EXPECT_EQ(y->hardlinkGroup, std::optional<std::string>("a/x"));
    EXPECT_EQ(x->digest, sha("hard linked content"));

    auto sparse = entryAt(s, "sparse.bin");
    ASSERT_TRUE(sparse);
    // 4 MiB and 4 bytes, that is 4194308: "head", 4194300 zero bytes and "tail". The digest covers
    // the logical content, so a hole counts as the zeros a reader would get from it.
    EXPECT_EQ(sparse->size, 4 * 1048576 + 4);
    std::string content = "head" + std::string(4 * 1048576 - 4, '\0') + "tail";
    EXPECT_EQ(sparse->digest, sha(content));

    auto tagged = entryAt(s, "tagged");
    ASSERT_TRUE(tagged);
    EXPECT_EQ(tagged->extendedAttributes.size(), 1u) << "quarantine and the fork are not recorded as attributes";
    EXPECT_TRUE(tagged->extendedAttributes.count("com.example.tag"));
    ASSERT_TRUE(tagged->resourceFork);
    EXPECT_EQ(tagged->resourceFork->size, 3000);
    EXPECT_EQ(tagged->resourceFork->digest, sha(std::string(3000, 'r')));

    ASSERT_TRUE(entryAt(s, "shared") && entryAt(s, "b"));
    EXPECT_TRUE(entryAt(s, "shared")->acl);
    ASSERT_TRUE(entryAt(s, "b")->acl) << "a folder's default ACL is part of its ACL";
    EXPECT_NE(entryAt(s, "b")->acl->find("default:"), std::string::npos);
    EXPECT_FALSE(entryAt(s, "a/x")->acl);

    EXPECT_EQ(entryAt(s, "pipe")->kind, Entry::Kind::namedPipe);
    EXPECT_EQ(entryAt(s, "absolute")->linkTarget, std::optional<std::string>("/Users/tester/elsewhere"));
    EXPECT_EQ(entryAt(s, "b/relative")->linkTarget, std::optional<std::string>("../a/x"));
    // A link is recorded with size 0 and no digest, although lstat would report 6 here, the length
    // of "../a/x". What identifies the link is its recorded target.
    EXPECT_EQ(entryAt(s, "b/relative")->size, 0);
    EXPECT_FALSE(entryAt(s, "b/relative")->digest);
    // The recorded mode keeps the bits above the permissions: the leading 4 is the setuid bit, and
    // the leading 1 of the next one is the sticky bit.
    EXPECT_EQ(entryAt(s, "setuid")->mode, 04755);
    EXPECT_EQ(entryAt(s, "a/deep")->mode, 01777);
    EXPECT_EQ(entryAt(s, "Résumé 日本")->mode, 0555);
    EXPECT_TRUE(entryAt(s, "Résumé 日本/é.txt"));
    EXPECT_EQ(entryAt(s, "many/f39")->size, 39 * 97);

    // One reader and four readers see the same tree; an unchanged tree scans the same twice.
    TreeCopySnapshot serial;
    {
        // The binding ends with this block, so the later scans run with the usual number of
        // readers again. The comparison covers the whole snapshot, including the order of its
        // entries.
        auto binding = TreeCopyBasics::bindConcurrentScanReads(1);
        serial = scanStrict(root);
    }
    EXPECT_EQ(serial, s);
    TreeCopySnapshot bundle = TreeCopySession::scanContents(root, {}, TreeCopyProfile::appBundle, false, false, 0);
    EXPECT_EQ(entryAt(bundle, "a/x")->digest, entryAt(s, "a/x")->digest) << "bundles are recorded with content digests too";

    // The stored form of a real scan reads back here and in a second, independent parser.
    std::string stored = dir / "snapshot.plist";
    writeFile(stored, s.binaryPropertyList());
    EXPECT_EQ(TreeCopySnapshot::fromPropertyList(readFile(stored)), s);
    std::string summary = dir / "summary.txt";
    // Python's plistlib reads the stored bytes and writes three facts joined by bars: the number
    // of entries, the group of b/y and the kind of the pipe. A format that just our own reader
    // understands would fail here.
    run("python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); e=d['entries']; "
        "open(sys.argv[2],'w').write('%d|%s|%s' % (len(e), e[[x['path'] for x in e].index('b/y')]['hardlinkGroup'], "
        "[x['kind'] for x in e if x['path']=='pipe'][0]))\" " + shq(stored) + " " + shq(summary));
    EXPECT_EQ(readFile(summary), std::to_string(s.entries.size()) + "|a/x|namedPipe");
}

TEST(TreeCopyScan, RootsAndExclusions) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    run("mkdir -p " + shq(root + "/sub"));
    writeFile(root + "/file", "f");
    writeFile(root + "/sub/Cache", "deep cache is scanned");
    run("ln -s file " + shq(root + "/link") + " && ln -s " + shq(root) + " " + shq(dir / "rootlink"));

    // The link leads to a real, readable folder, so the refusal is about the link as a starting
    // point and not about a broken target.
    auto linkRoot = treeCopyError([&] { scanStrict(dir / "rootlink"); });
    ASSERT_TRUE(linkRoot);
    EXPECT_EQ(linkRoot->errorCase(), Case::unsupportedNode);
    EXPECT_EQ(linkRoot->details(), "扫描入口是符号链接，不能作为真实目录读取。");

    // A plain file may be the root as well. It gives one entry, and that entry has the empty path
    // a root folder would have.
    TreeCopySnapshot single = scanStrict(root + "/file");
    ASSERT_EQ(single.entries.size(), 1u);
    EXPECT_EQ(single.entries[0].path, "");

    // The root named here does not exist, yet the error names the bad exclusion. The names are
    // therefore checked before the root is touched, and each must be a single, real component.
    for (const std::string bad : {"", ".", "..", "a/b"}) {
        auto error = treeCopyError([&] { TreeCopySession::scanContents(dir / "missing", {bad}, TreeCopyProfile::strictData, false, false, 0); });
        ASSERT_TRUE(error) << "exclusion '" << bad << "'";
        EXPECT_EQ(error->errorCase(), Case::unsafeLayout);
        EXPECT_EQ(error->path(), bad);
    }

    TreeCopySnapshot excluded = TreeCopySession::scanContents(root, {"Cache", "absent"}, TreeCopyProfile::strictData, false, false, 0);
    // "absent" matches nothing in the tree and is listed all the same: the snapshot keeps the
    // exclusions as they were asked for, not as they were found.
    EXPECT_EQ(excluded.excludedRootEntries, (std::set<std::string>{"Cache", "absent"}));
    EXPECT_TRUE(entryAt(excluded, "sub/Cache")) << "only names directly under the root are excluded";

    // An excluded name is left out of the snapshot but still looked at. It has to lead to a
    // regular file or a folder, so a link is refused even though its content would not be
    // recorded.
    auto excludedLink = treeCopyError([&] { TreeCopySession::scanContents(root, {"link"}, TreeCopyProfile::strictData, false, false, 0); });
    ASSERT_TRUE(excludedLink);
    EXPECT_EQ(excludedLink->errorCase(), Case::unsupportedNode);
    // Searching at position 0 tests for a prefix, so whatever follows the first digits of the mode
    // is left open.
    EXPECT_EQ(excludedLink->details().rfind("检查保留项失败：只允许普通文件或目录，mode=12", 0), 0u) << excludedLink->details();
}

TEST(TreeCopyScan, FinderFilesAndAppleDoubleFiles) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    // The .DS_Store inside a is made as a folder, while the ones at the root and in b are plain
    // files. The same name thus meets both treatments in one scan.
    run("mkdir -p " + shq(root + "/a/.DS_Store") + " " + shq(root + "/b"));
    writeFile(root + "/.DS_Store", "finder");
    writeFile(root + "/b/.DS_Store", "finder");
    writeFile(root + "/b/._Icon", "apple double");
    writeFile(root + "/._Icon", "apple double");

    TreeCopySnapshot plain = scanStrict(root);
    EXPECT_FALSE(entryAt(plain, ".DS_Store"));
    EXPECT_FALSE(entryAt(plain, "b/.DS_Store"));
    EXPECT_TRUE(entryAt(plain, "a/.DS_Store")) << "a folder named .DS_Store is data";
    // The second argument of scanStrict keeps Finder's files in the record.
    EXPECT_TRUE(entryAt(scanStrict(root, true), "b/.DS_Store"));

    TreeCopySnapshot bundle = TreeCopySession::scanContents(root, {}, TreeCopyProfile::appBundle, false, false, 0);
    EXPECT_FALSE(entryAt(bundle, "._Icon"));
    EXPECT_FALSE(entryAt(bundle, "b/._Icon"));
    // Naming ._Icon as an exclusion changes how the bundle profile treats that name. The entry at
    // the root is left out as asked, but the one in b, dropped by the plain bundle scan above, is
    // now recorded.
    TreeCopySnapshot excluding = TreeCopySession::scanContents(root, {"._Icon"}, TreeCopyProfile::appBundle, false, false, 0);
    EXPECT_FALSE(entryAt(excluding, "._Icon"));
    EXPECT_TRUE(entryAt(excluding, "b/._Icon")) << "an excluded name keeps its files below the root";
    EXPECT_TRUE(entryAt(scanStrict(root), "b/._Icon"));
}

TEST(TreeCopyScan, HardLinksInsideAndOutsideTheTree) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    run("mkdir -p " + shq(root + "/a") + " " + shq(root + "/b"));
    writeFile(root + "/a/x", "x");
    // One inode gets three names, two inside the tree and one beside it. Its link count of 3 is
    // then one more than the scan can find, which is how a name outside shows.
    run("ln " + shq(root + "/a/x") + " " + shq(root + "/b/y") + " && ln " + shq(root + "/a/x") + " " + shq(dir / "outside"));

    auto refused = treeCopyError([&] { scanStrict(root); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->errorCase(), Case::hardlinkOutsideSelection);
    EXPECT_EQ(refused->path(), "a/x");

    // With the third argument the scan accepts the outside name and records how many there are: 3
    // links less the 2 found in the tree gives 1, stored under the group's path.
    TreeCopySnapshot permitted = scanStrict(root, false, true);
    ASSERT_TRUE(permitted.externalFileHardlinks);
    EXPECT_EQ(*permitted.externalFileHardlinks, (std::map<std::string, int64_t>{{"a/x", 1}}));
    EXPECT_EQ(entryAt(permitted, "b/y")->hardlinkGroup, std::optional<std::string>("a/x"));

    // The second name is now one the scan leaves out, and the link count is still 3. Permission
    // for outside names does not cover this, because a skipped name inside the tree would be lost
    // from the group.
    run("mv " + shq(root + "/b/y") + " " + shq(root + "/b/.DS_Store"));
    auto finder = treeCopyError([&] { scanStrict(root, false, true); });
    ASSERT_TRUE(finder) << "a hard-linked .DS_Store cannot be separated";
    EXPECT_EQ(finder->errorCase(), Case::hardlinkOutsideSelection);
}

TEST(TreeCopyScan, RefusesNamesThatDifferOnlyInNormalization) {
    // The second pair composes a name that is not plain ASCII (the Kelvin
    // sign) into one that is: a folder is looked at for twins whenever any
    // of its names is not plain ASCII, not only when two of them are not.
    const std::pair<std::string, std::string> twins[] = {
        {"caf\xC3\xA9", "cafe\xCC\x81"},
        {"\xE2\x84\xAA" "elvin", "Kelvin"},
    };
    // Each pair gets a tree of its own, so one refusal cannot hide the other. The Kelvin literal
    // is split in two because a hex escape takes every hex digit after it, and the e of "elvin" is
    // one.
    for (const auto& [one, other] : twins) {
        TreeTempDir dir;
        std::string root = dir / "tree";
        run("mkdir -p " + shq(root));
        writeFile(root + "/" + one, "one");
        writeFile(root + "/" + other, "other");
        auto error = treeCopyError([&] { scanStrict(root); });
        ASSERT_TRUE(error) << other;
        EXPECT_EQ(error->errorCase(), Case::unsafeLayout) << other;
    }
}

TEST(TreeCopyScan, RefusesNamesThatAreNotText) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    run("mkdir -p " + shq(root));
    // The byte FF occurs nowhere in valid UTF-8, so no decoding can rescue the name. The content
    // is ordinary, which leaves the name as the sole reason for the refusal.
    writeFile(root + "/bad\xFF", "x");
    auto error = treeCopyError([&] { scanStrict(root); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), Case::unsupportedMetadata);
    EXPECT_EQ(error->details(), "读取子项名称失败：名称不是有效的 UTF-8 文本。");
}

// A chain of folders as deep as a scan walks is recorded; one level more is
// refused as a layout the move cannot follow, naming the folder past the
// last, and so is a chain deep enough to run the scanning thread's stack out.
TEST(TreeCopyScan, AFolderChainDeeperThanTheWalkFollowsIsRefusedNotFollowed) {
    // The rows are derived from the scanner's own limit, so they follow it when it changes.
    constexpr size_t deepest = TreeScanner::deepestFolderLevel;
    // The walk holds every folder of the chain open.
    if (fs_calls::openFileLimit() < 2 * deepest) GTEST_SKIP() << "too few open files allowed for the chain";
    struct Row {
        size_t folders;  // the root and the folders inside it, one in the other
        bool recorded;
    };
    // The root counts as one of the folders. A row of deepest folders is the longest chain
    // recorded, and deepest + 1 the shortest one refused.
    for (const Row& row : {Row{6 * deepest, false}, Row{deepest + 1, false}, Row{deepest, true}}) {
        SCOPED_TRACE(row.folders);
        TreeTempDir dir;
        const std::string root = dir / "tree";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(test::addFolderChain(root, row.folders - 1));
        std::optional<TreeCopySnapshot> recorded;
        auto error = treeCopyError([&] { recorded = scanStrict(root); });
        if (row.recorded) {
            ASSERT_FALSE(error) << error->errorDescription();
            // The root and the chain make row.folders entries. The one left over is put there by
            // addFolderChain too, since this test itself makes nothing but the root.
            EXPECT_EQ(recorded->entries.size(), row.folders + 1);
            continue;
        }
        ASSERT_TRUE(error) << "a chain deeper than the walk follows was recorded";
        EXPECT_EQ(error->errorCase(), Case::unsafeLayout);
        // The expected path has deepest components. With a limit of 3 the loop gives d/d/d, and as
        // the root is the first folder, that is the fourth. Both refused rows expect the same
        // path, so the walk has to stop there however long the chain goes on.
        std::string past = "d";
        for (size_t level = 1; level < deepest; ++level) past += "/d";
        EXPECT_EQ(error->path(), past);
    }
}

TEST(TreeCopyScan, AMountInsideTheTreeStopsTheScan) {
    if (!insideWorld() || ::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "needs a sandbox world with disks";
    TreeTempDir dir;
    std::string root = "/Users/tester/scan-mount";
    run("mkdir -p " + shq(root + "/inner/mnt"));
    writeFile(root + "/inner/file", "f");
    // Attaching the disk already mounts the volume, so it is unmounted first and then mounted
    // again at the folder inside the tree.
    run(host() + "disk attach ScanStop --size 64M >/dev/null && " + host() + "volume unmount ScanStop >/dev/null && " +
        host() + "volume mount ScanStop --mount-point " + shq(root + "/inner/mnt") + " >/dev/null");
    auto error = treeCopyError([&] { scanStrict(root); });
    // Unmounted before the assertions, because a fatal one returns at once and would leave the
    // volume mounted inside the tree.
    shell(host() + "volume unmount ScanStop >/dev/null 2>&1");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), Case::mountBoundary);
    // The error carries the name of the mount point within its folder, not the path from the root,
    // which would be inner/mnt.
    EXPECT_EQ(error->path(), "mnt");
}

TEST(TreeCopyCapture, AcceptsOnlyObjectsThatDidNotChangeWhileRead) {
    TreeTempDir dir;
    std::string file = dir / "file";
    writeFile(file, std::string(1000, 'a'));
    int parent = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    // Opened once and used for every row. The rows change the same file one after another, so each
    // capture is judged by what moves during it and not by the file's first state.
    auto node = TreeScanner::openNode(parent, "file", std::nullopt);

    // This local type hides the alias Case of the same name, which is why the error case below is
    // spelled out in full.
    struct Case {
        const char* name;
        std::function<void()> change;  // run during the first content read only
        bool accepted;
    } cases[] = {
        {"nothing moves", [] {}, true},
        {"only the change time moves (an attribute rewritten)", [&] { setAttribute(file, "com.example.later", "1"); }, true},
        {"content grows", [&] { run("printf more >> " + shq(file)); }, false},
        {"content rewritten in place", [&] { run("printf b | dd of=" + shq(file) + " conv=notrunc status=none"); }, false},
    };
    for (const auto& c : cases) {
        bool changed = false;
        FileContentHasher hasher([&](int fd, void* b, size_t n, int64_t o) {
            // The flag is reset for each row and lets the change run just once, ahead of the first
            // read. The change therefore falls inside the capture, and later reads go straight to
            // pread. The rewrite with dd keeps the length, so the size alone would not reveal it.
            if (!changed) {
                changed = true;
                c.change();
            }
            return ::pread(fd, b, n, o);
        });
        auto error = treeCopyError([&] {
            TreeScanner::captureStableNode(node.value(), parent, "file", "file", std::nullopt, TreeCopyProfile::strictData, &hasher);
        });
        if (c.accepted) EXPECT_FALSE(error) << c.name;
        else {
            ASSERT_TRUE(error) << c.name;
            EXPECT_EQ(error->errorCase(), TreeCopyError::Case::sourceChanged) << c.name;
        }
    }
    ::close(parent);
}

// A folder's listing is a hint only: the name is opened as what it leads to
// at the open, however the listing named it, with the status of that object.
TEST(TreeCopyScan, AListedNameOpensWhatItLeadsToNow) {
    TreeTempDir dir;
    writeFile(dir / "file", "f");
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
    const int parent = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    NodeStatus root;
    ASSERT_EQ(NodeStatus::ofDescriptor(parent, root), 0);
    const int32_t device = TreeCopyBasics::snapshotDevice(root.device, "");

    struct Case {
        const char* name;
        const char* at;
        unsigned char listedType;
        bool listedInodeIsRight;
        uint32_t opensAs;
    } cases[] = {
        {"a file as listed", "file", DT_REG, true, S_IFREG},
        {"another file in place of the listed one", "file", DT_REG, false, S_IFREG},
        {"a folder where a file was listed", "folder", DT_REG, false, S_IFDIR},
        {"a file where a folder was listed", "file", DT_DIR, false, S_IFREG},
        {"a link where a file was listed", "link", DT_REG, false, S_IFLNK},
    };
    for (const auto& c : cases) {
        NodeStatus now;
        ASSERT_EQ(NodeStatus::ofChild(parent, c.at, now), 0) << c.name;
        // The type and the inode of the listing are falsified independently. The offset makes sure
        // the listed inode differs from the one the name leads to.
        const TreeScanner::ListedNode listed{c.listedInodeIsRight ? now.inode : now.inode + 1000003, c.listedType};
        NodeStatus opened;
        auto node = TreeScanner::openListedNode(parent, c.at, listed, device, opened, std::nullopt);
        NodeStatus held;
        // Asks the descriptor itself, so the check does not rest on the status the call filled in.
        // Both have to name the object found under the name just before.
        ASSERT_EQ(NodeStatus::ofDescriptor(node.value(), held), 0) << c.name;
        EXPECT_EQ(held.inode, now.inode) << c.name;
        EXPECT_EQ(opened.inode, now.inode) << c.name;
        // In the link row the type has to be that of the link, although it leads to a regular
        // file: the name is opened without being followed.
        EXPECT_EQ(opened.mode & S_IFMT, c.opensAs) << c.name;
    }
    NodeStatus ignored;
    // Nothing was ever made under this name, so a listing that claims a regular file is not enough
    // to get a node.
    EXPECT_ANY_THROW(TreeScanner::openListedNode(parent, "gone", {12345, DT_REG}, device, ignored, std::nullopt));
    ::close(parent);
}

// The immutable and the append-only flag are set through the world's root
// service, the way a Mac lets an owner set them; a copy could keep neither.
TEST(TreeCopyCapture, RefusesFlagsACopyCannotKeep) {
    if (!sandbox_root_service::socketPath()) GTEST_SKIP() << "needs the world's root service to set file flags";
    struct Case {
        const char* name;
        bool immutable, append;
        const char* flagText;
    };
    for (const Case& c : {Case{"immutable", true, false, "0x20000（SF_IMMUTABLE）"},
                          Case{"append-only", false, true, "0x40000（SF_APPEND）"}}) {
        SCOPED_TRACE(c.name);
        TreeTempDir dir;
        std::string root = dir / "tree";
        run("mkdir -p " + shq(root));
        writeFile(root + "/locked", "x");
        // With on set to false both flags are cleared whatever the row asks for, so the same call
        // also undoes the first.
        auto setFlags = [&](bool on) {
            return sandbox_root_service::call({{"verb", "set-file-flags"},
                                               {"path", root + "/locked"},
                                               {"immutable", on && c.immutable},
                                               {"append", on && c.append}});
        };
        auto set = setFlags(true);
        // This code means the file system cannot hold the flag and skips the test. Other failures
        // of the service fail it in the next line.
        if (!set.ok && set.code == "not-supported") GTEST_SKIP() << "this file system keeps no file flags";
        ASSERT_TRUE(set.ok) << set.code << ": " << set.message;
        auto error = treeCopyError([&] { scanStrict(root); });
        // The flag is cleared before the error is judged. Neither an immutable nor an append-only
        // file can be deleted, so an early return would leave the temporary folder impossible to
        // remove.
        ASSERT_TRUE(setFlags(false).ok);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), TreeCopyError::Case::unsupportedMetadata);
        EXPECT_NE(error->details().find(c.flagText), std::string::npos) << error->details();
    }
}

TEST(TreeCopyScan, CancellationStopsParallelReaders) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    run("mkdir -p " + shq(root));
    for (int i = 0; i < 64; ++i) writeFile(root + "/f" + std::to_string(i), std::string(4096, 'x'));
    // Starts from a copy of the current context and replaces its cancellation, so the other
    // settings stay as they were. It is cancelled before the scan begins, which makes the result
    // independent of timing.
    TaskContext context = TaskContext::capture();
    context.cancellation = TaskCancellation::make();
    context.cancellation->cancel();
    TaskContextScope scope(context);
    EXPECT_THROW(scanStrict(root), CancellationError);
}

TEST(TreeCopyScan, AVolumeThatIgnoresOwnershipIsRecordedAndRefusedWhereOwnersMatter) {
    if (!insideWorld() || ::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "needs a sandbox world with disks";
    // External volumes come ignoring ownership, as on a Mac; start with owners honoured.
    run(host() + "disk attach Ownerless --size 64M >/dev/null && " + host() + "volume update /Volumes/Ownerless -o owners >/dev/null");
    const std::string root = "/Volumes/Ownerless/tree";
    run("mkdir -p " + shq(root + "/sub"));
    writeFile(root + "/sub/file", "data");
    // Recorded while owners are honoured, and kept for the check further down that sets it against
    // the same tree after the switch.
    TreeCopySnapshot owned = scanStrict(root);
    EXPECT_FALSE(owned.ownershipCompatibility);

    run(host() + "volume update /Volumes/Ownerless -o noowners >/dev/null");
    TreeCopySnapshot ownerless = scanStrict(root);
    ASSERT_TRUE(ownerless.ownershipCompatibility);
    EXPECT_TRUE(ownerless.ownershipCompatibility->sourceIgnoresOwnership);
    EXPECT_TRUE(ownerless.ownershipCompatibility->destinationIgnoresOwnership);
    // With owners ignored, the files are taken to belong to whoever runs the scan, so the
    // projected owner is the effective user and group of this process.
    EXPECT_EQ(ownerless.ownershipCompatibility->projectedSourceOwner,
              (TreeCopySnapshot::Ownership{static_cast<uint32_t>(::geteuid()), static_cast<uint32_t>(::getegid())}));
    EXPECT_TRUE(TreeCopyBasics::ignoresOwnership(root));

    // Nothing in the tree was touched since the first recording; what differs is how the volume
    // treats owners. The same check passes below with the recording made after the switch, because
    // that one says owners were ignored.
    auto refused = treeCopyError([&] {
        TreeCopySession::verifyUnchanged(root, owned, TreeCopyProfile::strictData, DataTransferVerification::sourceUnchanged);
    });
    ASSERT_TRUE(refused) << "the recording does not allow an ownerless volume";
    EXPECT_EQ(refused->errorCase(), Case::ownershipDisabled);
    TreeCopySession::verifyUnchanged(root, ownerless, TreeCopyProfile::strictData, DataTransferVerification::sourceUnchanged);

    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    // The last argument states whether an ownerless volume is acceptable. The same descriptor is
    // refused without it and passes with it.
    auto guard = treeCopyError([&] { TreeCopyBasics::requireOwnership(fd, "tree", false); });
    EXPECT_TRUE(guard && guard->errorCase() == Case::ownershipDisabled);
    EXPECT_FALSE(treeCopyError([&] { TreeCopyBasics::requireOwnership(fd, "tree", true); }));
    ::close(fd);
}

// The copy reads a mount's ownership fact once, not at every node: a volume
// that starts ignoring owners while the copy writes to it must still fail it.
TEST(TreeCopyScan, ACopyOntoAVolumeThatStopsHonouringOwnersMidwayFails) {
    if (!insideWorld() || ::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "needs a sandbox world with disks";
    run(host() + "disk attach Turncoat --size 64M >/dev/null && " + host() + "volume update /Volumes/Turncoat -o owners >/dev/null");
    TreeTempDir dir;
    const std::string source = dir / "tree";
    run("mkdir -p " + shq(source + "/a") + " " + shq(source + "/b"));
    // Four files in two folders leave nodes to be written after the first progress report, when
    // the switch happens.
    for (const char* name : {"a/1", "a/2", "b/1", "b/2"}) writeFile(source + "/" + name, name);

    TreeCopySession::CopyOptions options;
    // The copy's own checks, not the re-check that follows it.
    options.verifyDestinationAfterCopy = false;
    options.verifySourceAfterCopy = false;
    bool switched = false;
    // Waits until some bytes have been copied, so the volume honours owners when the copy starts
    // and stops doing so while it runs. The flag keeps the command from running again at each
    // later report.
    options.progressHandler = [&](const FileCopyProgress& progress) {
        if (switched || progress.copiedBytes == 0) return;
        switched = true;
        run(host() + "volume update /Volumes/Turncoat -o noowners >/dev/null");
    };
    auto failed = treeCopyError(
        [&] { TreeCopySession(TreeCopyProfile::strictData).copy(source, "/Volumes/Turncoat/copy", options); });
    // Without this, a copy that failed before it wrote anything could pass for one that noticed
    // the switch.
    ASSERT_TRUE(switched);
    ASSERT_TRUE(failed) << "the copy went on as if owners were kept";
    EXPECT_EQ(failed->errorCase(), Case::ownershipDisabled);
}

// A bind mount of a folder on the same file system keeps the device number, so comparing devices
// would not notice it; the mount itself has to be told apart. The work is done in a child process,
// which reports through its exit status: 0 for the expected refusal, 77 when no namespace can be
// set up.
TEST(TreeCopyScan, ABindMountOfTheSameFileSystemStopsTheScan) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    run("mkdir -p " + shq(root + "/inner/m") + " " + shq(dir / "elsewhere"));
    writeFile(dir / "elsewhere/file", "reached through a bind mount");
    // The namespaces and the mount belong to the child and vanish with it. It leaves through _exit
    // on each path, so it does not run the parent's cleanup, which would delete the tree under the
    // test.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A private user and mount namespace lets an ordinary user bind-mount.
        const uid_t uid = ::getuid();
        // Both IDs are read before unshare. Inside the new user namespace they show as the
        // overflow ID until a mapping is written, and the mapping needs the outer ones.
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
        auto put = [](const char* file, const std::string& text) {
            int fd = ::open(file, O_WRONLY);
            bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) ::close(fd);
            return ok;
        };
        // The kernel lets an ordinary user write gid_map only after setgroups has been denied, so
        // the order matters. For user 1000 the map reads "0 1000 1": ID 0 inside is 1000 outside,
        // for a range of one.
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            ::_exit(77);
        // The whole mount tree is made private first, so the bind mount that follows does not
        // spread to other namespaces.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((dir / "elsewhere").c_str(), (root + "/inner/m").c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        try {
            scanStrict(root);
            ::_exit(1);
        } catch (const TreeCopyError& e) {
            ::_exit(e.errorCase() == Case::mountBoundary && e.path() == "m" ? 0 : 2);
        } catch (...) {
            ::_exit(3);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status, so a crash during the scan fails here instead
    // of being read as a result.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespaces to bind-mount in";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: scanned across the bind mount; 2: another error";
}

// The readers of one scan serve every batch of every folder: a tree of several
// folders with more files than one batch holds (and one file with a fork, which
// only the scanning thread reads) gives the same snapshot as a single reader.
TEST(TreeCopyScan, ParallelReadersAcrossManyBatchesRecordWhatOneReaderDoes) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    for (int d = 0; d < 3; ++d) {
        run("mkdir -p " + shq(root + "/d" + std::to_string(d)));
        // The sizes depend on the folder: 100 bytes throughout in d0, 100 to 169 in d1 and 100 to
        // 238 in d2. An entry given another file's result would differ from the serial record
        // wherever size or letter differs.
        for (int i = 0; i < 70; ++i)
            writeFile(root + "/d" + std::to_string(d) + "/f" + std::to_string(i), std::string(100 + i * d, 'a' + d));
    }
    setAttribute(root + "/d1/f5", "com.apple.ResourceFork", "fork bytes");
    setAttribute(root + "/d2/f7", "tag", "t");

    TreeCopySnapshot parallel, serial;
    {
        // The binding is read by the scan inside the block and gone at its end, so the second
        // block starts clean with its own count.
        auto readers = TaskBinding<int>(&TaskContext::concurrentScanReads, 4);
        parallel = scanStrict(root);
    }
    {
        auto readers = TaskBinding<int>(&TaskContext::concurrentScanReads, 1);
        serial = scanStrict(root);
    }
    // The root, 3 folders and 3 times 70 files, 214 in all. It is checked first because two equal
    // but incomplete snapshots would satisfy the comparison.
    ASSERT_EQ(parallel.entries.size(), 1u + 3u + 210u);
    EXPECT_EQ(parallel, serial);
    auto forked = entryAt(parallel, "d1/f5");
    ASSERT_TRUE(forked);
    ASSERT_TRUE(forked->resourceFork);
    EXPECT_EQ(forked->resourceFork->size, 10);
}

namespace {

// Listing the folder opens a descriptor that is counted as well. It adds the same one to each
// call, so two counts can be compared but neither is exact on its own.
size_t openDescriptors() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) (void)entry, ++n;
    return n;
}

}  // namespace

// The readers capture the next batch while the scanning thread records the
// one before: a file refused in the first batch ends the scan with its own
// error while later batches are being read, and leaves nothing open behind.
TEST(TreeCopyScan, AFileRefusedInOneBatchEndsTheScanWhileTheNextIsReadAndLeavesNothingOpen) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    run("mkdir -p " + shq(root));
    // The numbers start at 1000 so that all names have the same length and sort as they count.
    // That puts f1002 third of 300, in the first batch.
    for (int i = 0; i < 300; ++i) writeFile(root + "/f" + std::to_string(1000 + i), std::string(50 + i, 'b'));
    auto setImmutable = [&](bool on) {
        return sandbox_root_service::call(
            {{"verb", "set-file-flags"}, {"path", root + "/f1002"}, {"immutable", on}, {"append", false}});
    };
    auto set = setImmutable(true);
    if (!set.ok && set.code == "not-supported") GTEST_SKIP() << "this file system keeps no file flags";
    ASSERT_TRUE(set.ok) << set.code << ": " << set.message;
    auto readers = TaskBinding<int>(&TaskContext::concurrentScanReads, 4);
    const size_t before = openDescriptors();
    auto error = treeCopyError([&] { scanStrict(root); });
    // Counted as soon as the error has arrived and before anything else is opened, so a reader
    // still holding a file at that moment would show up in the number.
    const size_t after = openDescriptors();
    // Cleared ahead of the assertions, since an immutable file would otherwise stay behind and
    // block the removal of the temporary folder.
    ASSERT_TRUE(setImmutable(false).ok);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), Case::unsupportedMetadata);
    EXPECT_NE(error->path().find("f1002"), std::string::npos) << error->path();
    EXPECT_EQ(after, before) << "descriptors of the batches being read were left open";
    // With the flag gone the same tree scans in full, the root and 300 files. The flag was thus
    // the one thing that stood in the way.
    EXPECT_EQ(scanStrict(root).entries.size(), 301u);
}

// The order of a snapshot is the order of its full paths, although a folder
// is listed by its names: "a" with its contents sorts around "a b", "a-c"
// and "a.d" (which come before "a/"), and a decomposed name sorts by its
// composed form.
TEST(TreeCopyScan, PathsComeInStandardOrderWhereNamesArePrefixesOfOthers) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    const std::string decomposed = "e\xCC\x81";  // e + combining acute accent
    run("mkdir -p " + shq(root + "/a/x") + " " + shq(root + "/a-c/y") + " " + shq(root + "/" + decomposed + "/z") + " " +
        shq(root + "/a0"));
    // Space, hyphen and dot sort before the slash, and 0 after it. The paths therefore run a, a b,
    // a-c with its contents, a.d, a/x with what follows it, and then a0, although a listing by
    // name would put everything in a directly after a.
    for (const char* file : {"a b", "a.d", "a/x/1", "a/x/1.0", "a/x.txt", "a-c/y/2", "f", "a0/3"})
        writeFile(root + "/" + file, file);
    writeFile(root + "/" + decomposed + "-", "e");
    for (int readers : {1, 4}) {
        auto binding = TaskBinding<int>(&TaskContext::concurrentScanReads, readers);
        TreeCopySnapshot s = scanStrict(root);
        // The root, 7 folders (a, a/x, a-c, a-c/y, a0, the accented one and its z), the 8 files of
        // the loop and the accented file with the hyphen.
        ASSERT_EQ(s.entries.size(), 17u);
        EXPECT_TRUE(s.entries.isOrdered());
        for (size_t i = 1; i < s.entries.size(); ++i)
            EXPECT_TRUE(TreeCopyBasics::standardOrderLess(s.entries[i - 1].path, s.entries[i].path))
                << s.entries[i - 1].path << " before " << s.entries[i].path;
        // Stored and read back, every path is found again in the same place.
        TreeCopySnapshot stored = TreeCopySnapshot::fromPropertyList(s.binaryPropertyList());
        ASSERT_EQ(stored, s);
        EXPECT_TRUE(stored.entries.isOrdered());
        // The index has to return each path's own position, which also shows that no two stored
        // paths are taken for the same one.
        TreeCopyBasics::SnapshotIndex index(stored.entries);
        for (size_t i = 0; i < stored.entries.size(); ++i)
            EXPECT_EQ(index.find(stored.entries[i].path), std::optional<uint32_t>(i)) << stored.entries[i].path;
    }
}

// A file the digest memory answers, under its lease or by status once the
// lease was given back, is recorded from its status by name before and
// after, without being opened. Whatever the name comes to lead to between
// the two (an attribute added, another file put in its place) is caught by
// the closing status, and the file is then opened and captured as it
// stands; a file changed before the walk is not answered from memory at all.
TEST(TreeCopyScan, AFileRecordedUnopenedIsHeldToItsClosingStatus) {
    TreeTempDir dir;
    const std::string root = dir / "tree";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    const std::string file = root + "/file", other = dir / "other";
    {
        const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const bool remembers = content_digest_memo::remembersOn(fd);
        errno = 0;
        // An error other than ENOSYS still proves that the kernel knows the call. errno is cleared
        // first so that a stale value is not mistaken for the answer.
        const bool listsByName = files::systemCalls().listxattrat(fd, ".", nullptr, 0) >= 0 || errno != ENOSYS;
        ::close(fd);
        if (!remembers) GTEST_SKIP() << "nothing is remembered on this volume";
        if (!listsByName) GTEST_SKIP() << "this kernel lists no attributes by name in a folder";
    }

    // Runs `change` once, right after the first listing of the file's attributes by name.
    struct ListingThenChange : ForwardingFileSystem {
        std::function<void()> change;
        // Readers may list from several threads, so the count is atomic, and fetch_add returning 0
        // picks out exactly one caller to make the change.
        std::atomic<int> listings{0};
        ssize_t listxattrat(int d, const char* n, char* l, size_t size) override {
            // The real listing is taken before the change runs, so the scan receives the old
            // attribute names and has to notice by itself that they are out of date.
            const ssize_t r = s.listxattrat(d, n, l, size);
            if (std::string_view(n) == "file" && listings.fetch_add(1) == 0 && change) change();
            return r;
        }
    };
    // Same size, same modification time: only the change time tells.
    auto rewriteKeepingTimes = [&] {
        const struct stat before = lstatOf(file);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "KEPT", 4, 0), 4);
        ::close(fd);
        // Putting the access and modification times back moves the change time once more, and no
        // call can set that one. It is what gives the rewrite away.
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    using Attributes = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        std::function<void()> before;  // before the walk
        std::function<void()> during;  // between the listing and the closing status
        Attributes attributes;
        const char* content;
        bool sameInode;
        bool unopened;  // the walk lists the file by name
    } cases[] = {
        {"nothing moves", nullptr, nullptr, {{"com.example.tag", "before"}}, "kept", true, true},
        {"an attribute added", nullptr, [&] { setAttribute(file, "com.example.more", "1"); },
         {{"com.example.more", "1"}, {"com.example.tag", "before"}}, "kept", true, true},
        {"another file put in its place", nullptr, [&] { ASSERT_EQ(::rename(other.c_str(), file.c_str()), 0); },
         {{"com.example.tag", "other"}}, "replaced", false, true},
        {"rewritten before the walk, its times put back", rewriteKeepingTimes, nullptr,
         {{"com.example.tag", "before"}}, "KEPT", true, false},
    };
    // Stays open over all rows, since the first scan of a row fills the memory that the second one
    // draws on.
    content_digest_memo::Scope memory;
    for (const bool byStatus : {false, true}) {
        for (const auto& c : cases) {
            const std::string name = std::string(c.name) + (byStatus ? ", kept by status" : ", under its lease");
            ::unlink(file.c_str());
            // Both files are made anew for each row, so neither attributes nor content carry over
            // from the row before, where the file may have been replaced.
            writeFile(file, "kept");
            setAttribute(file, "com.example.tag", "before");
            writeFile(other, "replaced");
            setAttribute(other, "com.example.tag", "other");
            // Noted before the walk, because after the swap the name leads to the other inode and
            // the original can no longer be looked up.
            const uint64_t original = lstatOf(file).st_ino, replacement = lstatOf(other).st_ino;
            // Read once and remembered under its lease; the change time is then
            // behind the coarse clock, as every file of a later walk is.
            scanStrict(root);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            const auto stamp = content_digest_memo::FileStamp::of(lstatOf(file));
            if (byStatus) content_digest_memo::forgetFileSystem(stamp.device);
            // Makes sure the row starts from the intended state: recall answers while the lease is
            // held and gives nothing once the file system was forgotten. In the second case the
            // walk has to fall back on the file's status.
            ASSERT_EQ(content_digest_memo::recall(stamp).has_value(), !byStatus) << name;
            if (c.before) {
                c.before();
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }

            // A new layer for each row starts its count at 0, so the change runs once per walk. It
            // is installed for the block alone, and the lookups after it use the ordinary calls.
            ListingThenChange layer;
            layer.change = c.during;
            std::optional<TreeCopySnapshot> scanned;
            {
                // An application's walk: the strict profile would refuse the
                // folder itself, whose times the swap moves.
                files::ScopedFileSystem installed(layer);
                scanned = TreeCopySession::scanContents(root, {}, TreeCopyProfile::appBundle, false, false, 0);
            }
            // Listing by name happens just on the path that leaves the file unopened. The row
            // rewritten before the walk must show no such listing, because its remembered digest
            // no longer applies.
            EXPECT_EQ(layer.listings.load() > 0, c.unopened) << name;
            const auto entry = entryAt(*scanned, "file");
            ASSERT_TRUE(entry) << name;
            EXPECT_EQ(entry->identity.inode, c.sameInode ? original : replacement) << name;
            Attributes recorded;
            for (const auto& [key, value] : entry->extendedAttributes) recorded[key] = std::string(value.begin(), value.end());
            // Attributes, inode and digest have to describe one and the same state. After the swap
            // all three come from the other file, and a mix of the old digest with the new
            // attributes would fail here or in the next line.
            EXPECT_EQ(recorded, c.attributes) << name;
            EXPECT_EQ(entry->digest, sha(c.content)) << name;
        }
    }
}
