/*
 * Checks how a recorded tree snapshot is compared with a tree on disk or with another snapshot.
 * Most tests build a real tree, scan it into a recording, change the tree or a `cp -a` copy of it,
 * and look at the TreeCopyError that comes back: its case, its path and sometimes the difference
 * entry in the log. The entry and ownership tests compare hand-made values instead. The log
 * belongs to the whole process, so a test must read the last entry right after the failure it
 * caused, before another comparison fails.
 */
#include "core/log/AppLogger.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "core/treecopy/SnapshotComparison.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tests/core/treecopy/TreeFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

using namespace moorwick;
using namespace moorwick::test;
using Entry = TreeCopySnapshot::Entry;
using Case = TreeCopyError::Case;
using Role = TreeCopySession::OwnershipRole;

namespace {

// Passed wherever a tree is checked against its own recording; checks of a copy name a purpose of
// their own.
constexpr auto kPurpose = DataTransferVerification::sourceUnchanged;

// drain() has to come first, so that entries still waiting to be written are in the file when it
// is read.
std::string logText() {
    AppLogger::shared().drain();
    std::ifstream in(AppLogger::shared().logFilePath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The last "文件校验不一致" entry of the log with its ten detail lines (one
// line each, as "key: value" after the line prefix).
std::string lastDifferenceEntry() {
    std::string text = logText();
    auto at = text.rfind("文件校验不一致，保留副本");
    // With no entry the result is empty, and a caller's search in it finds nothing, so the
    // expectation fails instead of matching older text.
    if (at == std::string::npos) return {};
    size_t end = at;
    // The first step finds the end of the heading line and the other ten the ends of the detail
    // lines. If the log stops sooner, end becomes npos and the rest of the text is returned. The
    // last newline is kept, so a caller can match a value up to its line end.
    for (int line = 0; line < 11 && end != std::string::npos; ++line) end = text.find('\n', end + 1);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
}

// Path, owner and identity are fixed, so two entries made here differ only in kind and mode until
// a test changes more.
Entry entry(Entry::Kind kind, uint16_t mode) {
    Entry e;
    e.path = "p";
    e.kind = kind;
    e.mode = mode;
    e.uid = 501;
    e.gid = 20;
    e.identity = {1, 2};
    return e;
}

}  // namespace

TEST(TreeCopyVerification, AnUnchangedTreeVerifiesAndOneChangedByteFailsWithTheDifferenceLogged) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    buildRichTree(root);
    TreeCopySnapshot recorded = scanStrict(root);
    // The baseline: without a pass on the untouched tree, the failure further down would not prove
    // that the flipped byte caused it.
    TreeCopySession::verifyUnchanged(root, recorded, TreeCopyProfile::strictData, kPurpose);

    // Finder may drop its file into any folder; a time change alone is no change.
    writeFile(root + "/a/.DS_Store", "finder");
    // a/x and b/y are two names of one inode, so this changes the time seen at both paths.
    run("touch -d '2001-01-01' " + shq(root + "/a/x"));
    TreeCopySession::verifyUnchanged(root, recorded, TreeCopyProfile::strictData, kPurpose);

    // f7 holds 7 × 97 = 679 times 'h', and the flip turns the first into 'i'. Size and
    // modification time are as before, so the content has to be read to notice. The file chosen
    // must not be empty; f0 is.
    flipFirstByte(root + "/many/f7");
    auto error = treeCopyError([&] { TreeCopySession::verifyUnchanged(root, recorded, TreeCopyProfile::strictData, kPurpose); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), Case::verificationFailed);
    EXPECT_EQ(error->path(), "many/f7");
    std::string logged = lastDifferenceEntry();
    EXPECT_NE(logged.find("relative_path: many/f7"), std::string::npos) << logged;
    EXPECT_NE(logged.find("differences: content_digest"), std::string::npos) << logged;
}

TEST(TreeCopyVerification, ACopyMatchesItsRecordingAndAFlippedByteInTheCopyFails) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    buildRichTree(root);
    TreeCopySnapshot recorded = scanStrict(root);
    std::string copy = dir / "copy";
    run("cp -a " + shq(root) + " " + shq(copy));

    // Scans the copy, compares it with the recording without asking for equal identities, and
    // returns the copy's own snapshot, which the identity check below uses.
    TreeCopySnapshot copied = TreeCopySession::verifiedCopySnapshot(copy, recorded, TreeCopyProfile::strictData,
                                                                    DataTransferVerification::copyResult);
    EXPECT_EQ(copied.entries.size(), recorded.entries.size());
    // `cp -a` creates new inodes, so an equal identity here would mean that the recording had been
    // handed back.
    EXPECT_NE(copied.entries[1].identity, recorded.entries[1].identity) << "the copy's own snapshot comes back";

    // The same two snapshots that just passed as a copy: with true as the third argument, compare
    // also wants the identities to be equal.
    auto identities = treeCopyError([&] { TreeCopySession::compare(copied, recorded, true, Role::source, copy, TreeCopyProfile::strictData); });
    ASSERT_TRUE(identities) << "a copy is not the recorded tree itself";
    EXPECT_NE(lastDifferenceEntry().find("differences: identity"), std::string::npos);

    flipFirstByte(copy + "/sparse.bin");
    auto error = treeCopyError([&] {
        TreeCopySession::verifiedCopySnapshot(copy, recorded, TreeCopyProfile::strictData, DataTransferVerification::copyResult);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->path(), "sparse.bin");
    EXPECT_NE(lastDifferenceEntry().find("relative_path: sparse.bin"), std::string::npos);

    // The flipped byte in sparse.bin is still there, so the copy now has two faults. The missing
    // object is the one reported, because paths only one side has come before differing entries.
    run("rm -rf " + shq(copy + "/many/f3"));
    auto missing = treeCopyError([&] {
        TreeCopySession::verifiedCopySnapshot(copy, recorded, TreeCopyProfile::strictData, DataTransferVerification::copyResult);
    });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->errorCase(), Case::verificationFailed);
    EXPECT_EQ(missing->path(), "many/f3") << "the error names the object only one side has";
}

// A file called .DS_Store may appear without counting as a change, but the name alone is not
// enough: a folder of that name is an added object and is reported by its path.
TEST(TreeCopyVerification, FinderFolderIsNotFinderMetadata) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    run("mkdir -p " + shq(root + "/sub"));
    TreeCopySnapshot recorded = scanStrict(root);
    run("mkdir " + shq(root + "/sub/.DS_Store"));
    auto error = treeCopyError([&] { TreeCopySession::verifyUnchanged(root, recorded, TreeCopyProfile::strictData, kPurpose); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), Case::verificationFailed);
    EXPECT_EQ(error->path(), "sub/.DS_Store");
}

TEST(TreeCopyComparison, EntryAspectsUnderBothProfiles) {
    const auto strict = TreeCopyProfile::strictData;
    const auto bundle = TreeCopyProfile::appBundle;
    // These helpers take the entry by value and return the changed copy, so dir and file stay as
    // the common starting point of the rows.
    auto withAcl = [](Entry e) { e.acl = "access:\nuser:0:r--\n"; return e; };
    auto withFork = [](Entry e) { e.resourceFork = TreeCopySnapshot::ResourceFork{1, TreeCopySnapshot::Bytes(32, 7)}; return e; };
    auto withGroup = [](Entry e) { e.hardlinkGroup = "p"; return e; };
    auto withTime = [](Entry e) { e.modificationTime = {5, 5}; e.birthTime = {6, 6}; return e; };
    auto withQuarantine = [](Entry e) { e.extendedAttributes["com.apple.quarantine"] = {1}; return e; };
    const Entry dir = entry(Entry::Kind::directory, 0555);
    const Entry file = entry(Entry::Kind::file, 0600);
    // The observed entry stands before the recorded one, as in compareEntry. "Lost" therefore
    // means that only the recorded side has the item, "gained" that only the observed side has it.
    // The bundle profile lets an ACL or a fork go missing but not appear, and lets a hard link
    // come apart; strict data refuses the lost ACL and the separated link.
    struct Row {
        const char* name;
        Entry observed, recorded;
        TreeCopyProfile profile;
        bool matches;
    } rows[] = {
        {"directory gained owner bits", entry(Entry::Kind::directory, 0755), dir, strict, true},
        {"file gained owner bits", entry(Entry::Kind::file, 0700), file, strict, false},
        {"file gained owner bits in a bundle", entry(Entry::Kind::file, 0700), file, bundle, false},
        {"bundle copy lost its ACL", file, withAcl(file), bundle, true},
        {"bundle copy gained an ACL", withAcl(file), file, bundle, false},
        {"data copy lost its ACL", file, withAcl(file), strict, false},
        {"bundle copy lost its fork", file, withFork(file), bundle, true},
        {"bundle copy gained a fork", withFork(file), file, bundle, false},
        {"bundle copy separated a hard link", file, withGroup(file), bundle, true},
        {"data copy separated a hard link", file, withGroup(file), strict, false},
        {"only times differ", withTime(file), file, strict, true},
        {"only a system-managed attribute differs", withQuarantine(file), file, strict, true},
    };
    for (const auto& r : rows) {
        auto error = treeCopyError([&] { SnapshotComparison::compareEntry(r.observed, r.recorded, true, true, r.profile); });
        // No error means the entries matched, hence the negation; EXPECT lets the remaining rows
        // run after a mismatch.
        EXPECT_EQ(!error, r.matches) << r.name;
    }

    // 0644 against the recorded 0600, to pin how a mode difference is logged.
    Entry observed = entry(Entry::Kind::file, 0644);
    auto error = treeCopyError([&] { SnapshotComparison::compareEntry(observed, file, false, true, strict); });
    ASSERT_TRUE(error);
    std::string logged = lastDifferenceEntry();
    // The newline right after "mode" shows that no second difference is listed.
    EXPECT_NE(logged.find("differences: mode\n"), std::string::npos) << logged;
    // In this call the log gives the observed entry as the source and the recorded one as the
    // target, both modes in four octal digits.
    EXPECT_NE(logged.find("source_mode: 0644"), std::string::npos) << logged;
    EXPECT_NE(logged.find("target_mode: 0600"), std::string::npos) << logged;
}

TEST(TreeCopyComparison, OwnershipRecordsMustBeConsistent) {
    TreeCopySnapshot s;
    Entry root = entry(Entry::Kind::directory, 0755);
    root.path = "";
    s.entries = {root};
    // Contradicts itself: the first field is true, yet no ownership is given. The consistent form
    // used below is {true, true, 501:20}.
    s.ownershipCompatibility = TreeCopySnapshot::OwnershipCompatibility{true, false, std::nullopt};
    // Both sides are the same snapshot, so no difference can cause the refusal; the record itself
    // is checked.
    auto error = treeCopyError([&] { TreeCopySession::compare(s, s, false, Role::source, "/r", TreeCopyProfile::strictData); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), Case::unsupportedMetadata);
    EXPECT_EQ(error->details(), "检查所有权记录失败：忽略所有权状态与记录的用户信息不一致。");

    // A tree that now lies on an ownerless volume is refused unless the recording allows it.
    TreeCopySnapshot plain = s;
    // plain carries no ownership record at all, so as the recording it gives no permission for an
    // ownerless volume.
    plain.ownershipCompatibility.reset();
    TreeCopySnapshot ownerless = s;
    ownerless.ownershipCompatibility = TreeCopySnapshot::OwnershipCompatibility{true, true, TreeCopySnapshot::Ownership{501, 20}};
    auto disabled = treeCopyError([&] { TreeCopySession::compare(ownerless, plain, false, Role::source, "/r", TreeCopyProfile::strictData); });
    ASSERT_TRUE(disabled);
    EXPECT_EQ(disabled->errorCase(), Case::ownershipDisabled);
    // The same ownerless tree passes once the recording carries the same record.
    EXPECT_FALSE(treeCopyError([&] { TreeCopySession::compare(ownerless, ownerless, false, Role::source, "/r", TreeCopyProfile::strictData); }));
}

TEST(TreeCopyVerification, VolumeVariantRequiresTheVolumeAndTheSameInodes) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    run("mkdir -p " + shq(root + "/sub"));
    writeFile(root + "/sub/file", "data");
    auto uuid = volume_facts::volumeUUID(dir.path());
    // Without a UUID for the temporary folder's volume there is nothing to compare with, so the
    // test is skipped, not failed.
    if (!uuid) GTEST_SKIP() << "the temporary folder's volume has no UUID here";
    TreeCopySnapshot recorded = scanStrict(root);
    std::string lower = *uuid;
    // The UUID must be accepted in lower case too, whichever case volumeUUID returns; the value as
    // returned is used further down.
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    TreeCopySession::verifyUnchanged(root, recorded, lower, TreeCopyProfile::strictData, kPurpose);

    // Both the UUID and the path are bad. The answer must still be a TreeCopyError: another
    // exception would pass through treeCopyError and fail the test.
    auto notUUID = treeCopyError([&] { TreeCopySession::verifyUnchanged(dir / "missing", recorded, "not-a-uuid", TreeCopyProfile::strictData, kPurpose); });
    ASSERT_TRUE(notUUID);
    EXPECT_EQ(notUUID->errorCase(), Case::verificationFailed);
    // The tree itself is unchanged here, so the refusal can only come from the volume.
    auto otherVolume = treeCopyError([&] {
        TreeCopySession::verifyUnchanged(root, recorded, "00000000-0000-0000-0000-000000000000", TreeCopyProfile::strictData, kPurpose);
    });
    ASSERT_TRUE(otherVolume);
    EXPECT_EQ(otherVolume->errorCase(), Case::verificationFailed);

    // Restored from a copy: same content, new inodes.
    run("cp -a " + shq(root) + " " + shq(dir / "copy") + " && rm -rf " + shq(root) + " && mv " + shq(dir / "copy") + " " + shq(root));
    // Content, modes and times came through `cp -a`, so only the inodes tell. With a volume given,
    // that is reported as sourceChanged and not as the verificationFailed of a wrong volume.
    auto restored = treeCopyError([&] { TreeCopySession::verifyUnchanged(root, recorded, *uuid, TreeCopyProfile::strictData, kPurpose); });
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->errorCase(), Case::sourceChanged);
    // The check without a volume refuses the restored tree as well, and its log entry names the
    // identity.
    auto plain = treeCopyError([&] { TreeCopySession::verifyUnchanged(root, recorded, TreeCopyProfile::strictData, kPurpose); });
    ASSERT_TRUE(plain);
    EXPECT_NE(lastDifferenceEntry().find("differences: identity"), std::string::npos);
}

// The re-check of a copy compares each object as the scan reaches it and
// keeps no snapshot of the copy; it must report what the comparison of the
// copy's whole snapshot reports, the first path only one side has before the
// first differing entry, in standard order whatever order the scan met them.
TEST(TreeCopyVerification, TheReCheckAsTheScanGoesReportsWhatTheWholeComparisonReports) {
    TreeTempDir dir;
    std::string root = dir / "tree";
    buildRichTree(root);
    TreeCopySnapshot recorded = scanStrict(root);
    struct Row {
        const char* name;
        std::string change;  // shell command run in the copy
        std::optional<std::pair<Case, std::string>> expected;
    };
    // Some expected paths are not the one the command touched. setuid2 sorts after many/f7 but
    // wins because only the copy has it. many/f3 is a prefix of many/f30x and so sorts first.
    // Linking f2 to f1 gives both a link group, and f1 is the first of the two; replacing b/y
    // likewise changes the group of a/x, which comes before it.
    const std::vector<Row> rows = {
        {"unchanged", "true", std::nullopt},
        {"a Finder file appears", "echo f > b/.DS_Store", std::nullopt},
        {"one byte", "printf x | dd of=many/f7 bs=1 seek=3 conv=notrunc status=none && touch -r many/f6 many/f7",
         std::pair{Case::verificationFailed, "many/f7"}},
        {"an added file comes before a changed one",
         "printf x | dd of=many/f7 bs=1 seek=3 conv=notrunc status=none && echo n > setuid2",
         std::pair{Case::verificationFailed, "setuid2"}},
        {"gone and added: the smaller path", "rm many/f3 && echo n > many/f30x", std::pair{Case::verificationFailed, "many/f3"}},
        {"gone folder", "rm -r a/deep", std::pair{Case::verificationFailed, "a/deep"}},
        {"a hard link formed after the recording", "ln -f many/f1 many/f2", std::pair{Case::verificationFailed, "many/f1"}},
        {"a hard link broken after the recording", "cp -p b/y b/y2 && mv b/y2 b/y",
         std::pair{Case::verificationFailed, "a/x"}},
        {"a mode", "chmod 0600 many/f20", std::pair{Case::verificationFailed, "many/f20"}},
    };
    int n = 0;
    for (const auto& row : rows) {
        // A new copy for each row (copy0, copy1, ...), so one row's change cannot show up in the
        // next.
        const std::string copy = dir / ("copy" + std::to_string(n++));
        // The change runs after the cd, so its relative paths fall inside the copy. A failing
        // command marks the test as failed but does not end it, because the ASSERT in run returns
        // only from run.
        run("cp -a " + shq(root) + " " + shq(copy) + " && cd " + shq(copy) + " && (" + row.change + ")");
        auto streamed = treeCopyError([&] {
            SnapshotComparison::verifyCopy(copy, recorded, TreeCopyProfile::strictData, DataTransferVerification::copyResult);
        });
        auto whole = treeCopyError([&] {
            TreeCopySession::verifiedCopySnapshot(copy, recorded, TreeCopyProfile::strictData,
                                                  DataTransferVerification::copyResult);
        });
        // Must be ASSERT: the lines below dereference both errors, which is allowed only when they
        // are present.
        ASSERT_EQ(streamed.has_value(), row.expected.has_value()) << row.name << (streamed ? ": " + streamed->path() : "");
        ASSERT_EQ(whole.has_value(), row.expected.has_value()) << row.name;
        if (!row.expected) continue;
        EXPECT_EQ(streamed->errorCase(), row.expected->first) << row.name;
        EXPECT_EQ(streamed->path(), row.expected->second) << row.name;
        EXPECT_EQ(whole->errorCase(), row.expected->first) << row.name;
        EXPECT_EQ(whole->path(), row.expected->second) << row.name;
    }
}

TEST(TreeCopyVerification, ARecordingWithItsDigestsPendingProvesTheTreesStatusButNoCopy) {
    // What a copy that hashes its source as it reads it records before its
    // first node: every file's status, no content.
    const auto pendingScan = [](const std::string& root) {
        // The deferral must live until scanStrict returns; while it does, files are recorded
        // without digests. The pending mark is then set by hand.
        TreeScanner::ContentDeferral deferral(true);
        TreeCopySnapshot scanned = scanStrict(root);
        scanned.contentDigestsPending = true;
        return scanned;
    };
    struct Change {
        const char* name;
        std::function<void(const std::string&)> change;  // none: the tree stays as recorded
        const char* path;                                 // the path the refusal names
    };
    const std::vector<Change> cases = {
        {"unchanged", {}, ""},
        {"a file grows", [](const std::string& root) { run("printf more >> " + shq(root + "/many/f7")); }, "many/f7"},
        {"a file replaced by a rename",
         [](const std::string& root) {
             // Same size, content and times as the old f8, 8 × 97 = 776 times 'i'. What remains
             // different is the inode, and that has to be enough.
             writeFile(root + "/many/f8.new", std::string(8 * 97, 'a' + 8));
             run("touch -r " + shq(root + "/many/f8") + " " + shq(root + "/many/f8.new") + " && mv " +
                 shq(root + "/many/f8.new") + " " + shq(root + "/many/f8"));
         },
         "many/f8"},
        {"a mode", [](const std::string& root) { run("chmod 0600 " + shq(root + "/a/deep/notes.txt")); }, "a/deep/notes.txt"},
        {"a new file", [](const std::string& root) { writeFile(root + "/b/new", "n"); }, "b/new"},
    };
    TreeTempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = dir / std::to_string(n++);
        buildRichTree(root);
        const TreeCopySnapshot recorded = pendingScan(root);
        // Guards the test itself: with a digest in the recording, the cases below would prove
        // nothing about pending ones.
        for (size_t i = 0; i < recorded.entries.size(); ++i) EXPECT_FALSE(recorded.entries.hasDigest(i));
        const TreeCopySnapshot stored = TreeCopySnapshot::fromPropertyList(recorded.binaryPropertyList());
        EXPECT_EQ(stored, recorded) << "the journal keeps it pending";

        // A faithful copy is not proven by a recording without content.
        const std::string copy = root + " copy";
        run("cp -a " + shq(root) + " " + shq(copy));
        // Two ways to prove a copy: one returns its snapshot, the other compares during the scan
        // and keeps none. Both must refuse, since without recorded digests equal content cannot be
        // shown.
        for (const bool keeps : {true, false}) {
            auto refused = treeCopyError([&] {
                if (keeps)
                    TreeCopySession::verifiedCopySnapshot(copy, recorded, TreeCopyProfile::strictData,
                                                          DataTransferVerification::copyResult);
                else
                    SnapshotComparison::verifyCopy(copy, recorded, TreeCopyProfile::strictData,
                                                DataTransferVerification::copyResult);
            });
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->errorCase(), Case::verificationFailed);
        }

        // An empty std::function tests as false, which marks the unchanged case. That tree still
        // passes: its status is enough to show that it is the recorded one.
        if (!c.change) {
            EXPECT_NO_THROW(TreeCopySession::verifyUnchanged(root, recorded, TreeCopyProfile::strictData, kPurpose));
            continue;
        }
        c.change(root);
        auto error = treeCopyError(
            [&] { TreeCopySession::verifyUnchanged(root, recorded, TreeCopyProfile::strictData, kPurpose); });
        ASSERT_TRUE(error) << "the change is caught without the digests";
        EXPECT_EQ(error->path(), c.path);
    }
}

// A recorded tree and a copy of it made by hand.
struct RecordedTreeAndCopy {
    // Must stay the first member: root and copy are initialised from it, in order of declaration,
    // and it is destroyed after them.
    TreeTempDir dir;
    const std::string root = dir / "tree";
    const std::string copy = dir / "copy";
    TreeCopySnapshot recorded;
    RecordedTreeAndCopy() {
        buildRichTree(root);
        recorded = scanStrict(root);
        run("cp -a " + shq(root) + " " + shq(copy));
    }
};

// The check of the unchanged source and the proof of its copy before a switch
// run side by side: a change on either side is caught, and with both changed
// the source's is the one reported, as when the source was checked first.
TEST(TreeCopyVerification, TheSourceAndItsCopyCheckedSideBySideReportTheSourcesChangeFirst) {
    struct Row {
        bool sourceChanged;
        bool copyChanged;
        std::optional<std::string> reported;
    };
    const Row rows[] = {
        {false, false, std::nullopt},
        {true, false, "many/f7"},
        {false, true, "many/f9"},
        {true, true, "many/f7"},
    };
    for (const auto& row : rows) {
        // The trace reads as two digits, source then copy: "10" is the row where only the source
        // changed.
        SCOPED_TRACE(std::to_string(row.sourceChanged) + std::to_string(row.copyChanged));
        // Made anew for each row, because the flips below change files on disk and would otherwise
        // carry over.
        const RecordedTreeAndCopy trees;
        const std::string& root = trees.root;
        const std::string& copy = trees.copy;
        const TreeCopySnapshot& recorded = trees.recorded;
        if (row.sourceChanged) flipFirstByte(root + "/many/f7");
        if (row.copyChanged) flipFirstByte(copy + "/many/f9");
        auto error = treeCopyError(
            [&] { TreeCopySession::verifySourceAndCopy(root, copy, recorded, TreeCopyProfile::strictData); });
        ASSERT_EQ(error.has_value(), row.reported.has_value());
        if (!error) continue;
        EXPECT_EQ(error->errorCase(), Case::verificationFailed);
        EXPECT_EQ(error->path(), *row.reported);
    }
}

// What must hold of the source before its check (its writers, its identity)
// is asked on the source's side, before the source is read: its refusal is
// the one reported, whatever the source and the copy show.
TEST(TreeCopyVerification, TheSourcesOwnChecksRunBeforeItsCheckAndTheirRefusalComesFirst) {
    // One pair serves both halves of the test, so the flipped f9 is still in place when the
    // refusal is tested.
    const RecordedTreeAndCopy trees;
    const std::string& root = trees.root;
    const std::string& copy = trees.copy;
    const TreeCopySnapshot& recorded = trees.recorded;
    flipFirstByte(copy + "/many/f9");

    // Passing: the copy's change is still caught.
    std::atomic<int> asked{0};
    // Atomic above, because the two checks run side by side and the callback need not run on this
    // thread.
    auto error = treeCopyError([&] {
        TreeCopySession::verifySourceAndCopy(root, copy, recorded, TreeCopyProfile::strictData, [&] { ++asked; });
    });
    EXPECT_EQ(asked.load(), 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->path(), "many/f9");

    // Refusing, with the source changed as well: the refusal is reported.
    flipFirstByte(root + "/many/f7");
    // Source and copy are both changed by now. treeCopyError catches only TreeCopyError, so the
    // callback's runtime_error is caught here, and its text shows that it arrived unaltered.
    try {
        TreeCopySession::verifySourceAndCopy(root, copy, recorded, TreeCopyProfile::strictData,
                                             [] { throw std::runtime_error("a writer has the source open"); });
        ADD_FAILURE() << "the refusal was not reported";
    } catch (const std::runtime_error& refusal) {
        EXPECT_STREQ(refusal.what(), "a writer has the source open");
    }
}

// Before a data folder's switch the copy is read for the last time in the
// move: a file the memory knows nothing of is read and compared as ever, but
// leaves no digest behind; one it knows is still answered from memory, and
// a change made since it was kept is still caught.
TEST(TreeCopyVerification, TheCopysCheckBeforeTheSwitchKeepsNoDigestOfWhatItReadsFirst) {
    // Looks the file up by device and inode, as the memory does, not by path or content.
    auto kept = [](const std::string& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
        return content_digest_memo::keepsDigestFor(static_cast<uint64_t>(st.st_dev), st.st_ino);
    };
    {
        // Has to cover both checks of this block, because the second is expected to leave its
        // digests in the same memory. The scan made while the trees are built reads the source
        // only; `cp -a` gives the copy inodes the memory has not met.
        content_digest_memo::Scope memory;
        const RecordedTreeAndCopy trees;
        SnapshotComparison::verifyCopy(trees.copy, trees.recorded, TreeCopyProfile::strictData,
                                       DataTransferVerification::dataBeforeSwitch);
        // To be asked before the next check, which does keep the digest of this file.
        EXPECT_FALSE(kept(trees.copy + "/many/f9"));
        // Any other proof of a copy keeps what it read, for the checks after it.
        SnapshotComparison::verifyCopy(trees.copy, trees.recorded, TreeCopyProfile::strictData,
                                       DataTransferVerification::copyResult);
        EXPECT_TRUE(kept(trees.copy + "/many/f9"));
    }
    {
        content_digest_memo::Scope memory;
        const RecordedTreeAndCopy trees;
        // Fills the memory with the copy's digests, so that the check before the switch has
        // something to recall.
        SnapshotComparison::verifyCopy(trees.copy, trees.recorded, TreeCopyProfile::strictData,
                                       DataTransferVerification::copyResult);
        // Written in place, so the inode stays, and size and modification time are put back; those
        // three cannot show that the kept digest is stale.
        flipFirstByte(trees.copy + "/many/f9");
        // Read just before the check, so that the growth measured below comes from that check
        // alone.
        const int64_t recalledBefore = content_digest_memo::recalledBytes();
        auto error = treeCopyError([&] {
            SnapshotComparison::verifyCopy(trees.copy, trees.recorded, TreeCopyProfile::strictData,
                                           DataTransferVerification::dataBeforeSwitch);
        });
        ASSERT_TRUE(error) << "the file changed since its digest was kept is read again";
        EXPECT_EQ(error->path(), "many/f9");
        EXPECT_GT(content_digest_memo::recalledBytes(), recalledBefore) << "the unchanged files were answered";
        // The check before the switch adds no digests but leaves those kept earlier in place.
        EXPECT_TRUE(kept(trees.copy + "/many/f3"));
    }
}
