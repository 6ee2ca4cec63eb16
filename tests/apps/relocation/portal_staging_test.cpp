// The tracked stage a stub is built in: it vouches only for what it made,
// refuses to write through a swapped folder, notices anything foreign, and
// clean-up removes exactly its own objects or nothing.
#include "apps/relocation/PortalStaging.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "tests/apps/relocation/PortalFixture.hpp"
#include "tests/support/ForwardingFileSystem.hpp"

#include <fstream>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Exercises PortalStaging, which builds a bundle folder piece by piece and keeps in owned a record
// of what it made. Tests add items through the stage, then alter the disk without its knowledge
// and expect later calls to notice the difference between disk and record. This helper reduces the
// outcome to one number: a cocoa code as it is, a code from another domain negated, and 0 when
// nothing was thrown. Thus 514 is a cocoa error and -EEXIST a system one, and the two cannot be
// confused.
int cocoaCode(const std::function<void()>& step) {
    try {
        step();
    } catch (const Error& e) {
        return e.domain() == error_domain::cocoa ? e.code() : -e.code();
    }
    return 0;
}

}  // namespace

TEST(PortalStaging, BuildsValidatesAndInstallsWhatItRecorded) {
    TempDir dir;
    // The leading 4 is the set-user bit, which the copy must lose: 04755 becomes 0755.
    writeFile(dir / "setuid", "binary", 04755);
    PortalStaging stage(dir / "stage.app");
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "stage.app").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the stage is private until installation";
    stage.createDirectory("Contents");
    stage.createDirectory("Contents/MacOS");
    stage.copyFile(dir / "setuid", "Contents/MacOS/launcher", std::nullopt);
    ASSERT_EQ(::lstat((dir / "stage.app/Contents/MacOS/launcher").c_str(), &st), 0);
    // The mask is 07777 because 0777 would hide the very bit under test.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-user bits are never copied";
    // The folders changed as items were made in them; the record follows.
    stage.recordGeneratedFiles({}, {});
    stage.validate();
    // Comes after validation and opens the stage from 0700 to 0755, the mode an installed bundle
    // needs for other users to enter it.
    stage.prepareForInstall();
    ASSERT_EQ(::lstat((dir / "stage.app").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // A stage must create its own root; adopting an existing folder would mean vouching for
    // contents it never made.
    EXPECT_EQ(cocoaCode([&] { PortalStaging again(dir / "stage.app"); }), -EEXIST);
}

TEST(PortalStaging, NothingIsWrittenThroughAFolderSwappedForALink) {
    TempDir dir;
    makeDirectories(dir / "elsewhere");
    PortalStaging stage(dir / "stage.app");
    stage.createDirectory("Contents");
    ::rename((dir / "stage.app/Contents").c_str(), (dir / "moved").c_str());
    // The link leads to a real, writable folder, so a write that trusted the path would succeed
    // there. The checks at the end look for exactly that.
    makeLink(dir / "stage.app/Contents", dir / "elsewhere");
    writeFile(dir / "source", "data");
    EXPECT_EQ(cocoaCode([&] { stage.createDirectory("Contents/MacOS"); }), 514);
    EXPECT_EQ(cocoaCode([&] { stage.copyFile(dir / "source", "Contents/file", std::nullopt); }), 514);
    EXPECT_FALSE(lexists(dir / "elsewhere/MacOS"));
    EXPECT_FALSE(lexists(dir / "elsewhere/file"));
}

TEST(PortalStaging, CopiesRefuseExistingItemsAndChangedSources) {
    TempDir dir;
    writeFile(dir / "source", "data");
    PortalStaging stage(dir / "stage.app");
    stage.copyFile(dir / "source", "copy", std::nullopt);
    // A copy of the record, taken before the refused call, so that the comparison below can detect
    // a change.
    const auto recorded = stage.owned.at("copy");
    EXPECT_EQ(cocoaCode([&] { stage.copyFile(dir / "source", "copy", std::nullopt); }), -EEXIST);
    EXPECT_EQ(stage.owned.at("copy"), recorded) << "the existing copy keeps its record";
    // Taken before the source is rewritten: the copy is asked for the 4 bytes of "data" but finds
    // the 7 of "changed".
    auto expected = PortalStaging::snapshot(dir / "source")[""];
    writeFile(dir / "source", "changed");
    EXPECT_EQ(cocoaCode([&] { stage.copyFile(dir / "source", "other", expected); }), 258);
    EXPECT_FALSE(lexists(dir / "stage.app/other")) << "nothing is created for a source that differs";
    makeDirectories(dir / "folder");
    EXPECT_EQ(cocoaCode([&] { stage.copyFile(dir / "folder", "dir", std::nullopt); }), 258);
}

TEST(PortalStaging, GeneratedFilesAreAcceptedOnlyWhereTheStepMayWrite) {
    TempDir dir;
    PortalStaging stage(dir / "stage.app");
    stage.createDirectory("Contents");
    stage.createDirectory("Contents/Resources");
    writeFile(dir / "path", "/Volumes/Ext/App.app");
    stage.copyFile(dir / "path", "Contents/Resources/real_app_path.txt", std::nullopt);

    // Written straight to disk, as a generating step would do it, so the stage knows nothing of
    // these items until they are recorded.
    writeFile(dir / "stage.app/Contents/Resources/AppIcon.icns", "icon");
    makeDirectories(dir / "stage.app/Contents/Resources/en.lproj");
    // The first list names where the step may write, the second what must stay as recorded.
    // Resources is in both: new items inside it are accepted while the target file in it remains
    // protected.
    stage.recordGeneratedFiles({"Contents/Resources"}, {"Contents/Resources", "Contents/Resources/real_app_path.txt"});
    EXPECT_TRUE(stage.owned.count("Contents/Resources/en.lproj"));

    // The file lies in a permitted folder, so this shows that preservation outranks permission.
    writeFile(dir / "stage.app/Contents/Resources/real_app_path.txt", "/elsewhere");
    EXPECT_EQ(cocoaCode([&] {
                  stage.recordGeneratedFiles({"Contents/Resources"},
                                             {"Contents/Resources", "Contents/Resources/real_app_path.txt"});
              }),
              514)
        << "a preserved file must stay as it was";
    writeFile(dir / "stage.app/Contents/stray", "x");
    // With Contents/Info.plist alone permitted, neither the stray file nor the rewritten target
    // file lies where the step may write.
    EXPECT_EQ(cocoaCode([&] { stage.recordGeneratedFiles({"Contents/Info.plist"}, {}); }), 514);
}

TEST(PortalStaging, CopyingATreeLeavesOutItsSignatureOnly) {
    TempDir dir;
    const std::string tree = dir / "Stub.app";
    makeDirectories(tree + "/Contents/_CodeSignature");
    // Shares its opening letters with the signature folder, so leaving items out by plain text
    // prefix would wrongly drop it too.
    makeDirectories(tree + "/Contents/_CodeSignatureNotes");
    writeFile(tree + "/Contents/_CodeSignature/CodeResources", "seal");
    writeFile(tree + "/Contents/_CodeSignatureNotes/n", "kept");
    makeLink(tree + "/Contents/link", "_CodeSignatureNotes/n");
    PortalStaging stage(dir / "stage.app");
    stage.copyContents(tree, PortalStaging::snapshot(tree));
    EXPECT_FALSE(lexists(dir / "stage.app/Contents/_CodeSignature"));
    EXPECT_EQ(readFile(dir / "stage.app/Contents/_CodeSignatureNotes/n"), "kept");
    EXPECT_EQ(linkTarget(dir / "stage.app/Contents/link"), "_CodeSignatureNotes/n");

    ::mkfifo((tree + "/Contents/pipe").c_str(), 0600);
    PortalStaging second(dir / "second.app");
    // A named pipe is neither file, folder nor link. The snapshot is taken anew inside the step,
    // so a refusal by either call is caught.
    EXPECT_EQ(cocoaCode([&] { second.copyContents(tree, PortalStaging::snapshot(tree)); }), 262);
}

TEST(PortalStaging, CleanupRemovesItsOwnStageButNeverAForeignFile) {
    TempDir dir;
    writeFile(dir / "source", "data");
    {
        PortalStaging stage(dir / "stage.app");
        stage.createDirectory("Contents");
        stage.copyFile(dir / "source", "Contents/file", std::nullopt);
        stage.cleanup();
        EXPECT_FALSE(lexists(dir / "stage.app"));
        // Also rules out a stage that was merely renamed aside and left there.
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
    PortalStaging stage(dir / "kept.app");
    stage.createDirectory("Contents");
    writeFile(dir / "kept.app/Contents/user file", "someone's");
    EXPECT_EQ(cocoaCode([&] { stage.validate(); }), 514);
    EXPECT_EQ(cocoaCode([&] { stage.prepareForInstall(); }), 514);
    // The call is not wrapped, so it must not throw even though it cannot remove the stage.
    stage.cleanup();
    EXPECT_EQ(readFile(dir / "kept.app/Contents/user file"), "someone's") << "a foreign file is never removed";

    PortalStaging inactive(dir / "installed.app");
    // An inactive stage no longer owns its folder, so cleanup leaves the folder in place even
    // though it would match the record.
    inactive.active = false;
    inactive.cleanup();
    EXPECT_TRUE(isDirectory(dir / "installed.app"));
}

TEST(PortalStaging, APartlyWrittenCopyIsStillRemovedByCleanup) {
    TempDir dir;
    const std::string source = dir / "growing";
    writeFile(source, std::string(8 << 20, 'a'));
    // The source grows while it is copied: after the copy's first read.
    struct GrowsWhileRead final : ForwardingFileSystem {
        std::string path;
        bool grown = false;
        ssize_t read(int fd, void* b, size_t l) override {
            const ssize_t n = s.read(fd, b, l);
            if (!grown && n > 0) {
                // The flag makes the source grow just once. The stream is a temporary, closed at
                // the end of its statement, so the 4 extra bytes are in the file before this read
                // returns.
                grown = true;
                std::ofstream(path, std::ios::app) << "more";
            }
            return n;
        }
    } growing;
    growing.path = source;
    PortalStaging stage(dir / "stage.app");
    int code = 0;
    {
        // The replacement lasts for the copy alone; cleanup below runs on the ordinary file
        // system.
        files::ScopedFileSystem scoped(growing);
        code = cocoaCode([&] { stage.copyFile(source, "copy", std::nullopt); });
    }
    // Proves that the copy read through the replacement; otherwise the expected error would say
    // nothing about a growing source.
    ASSERT_TRUE(growing.grown);
    EXPECT_EQ(code, 259);
    // Without a record of the unfinished file, cleanup would take it for a foreign one and leave
    // the stage behind.
    EXPECT_TRUE(stage.owned.count("copy")) << "the partial copy is recorded";
    stage.cleanup();
    EXPECT_FALSE(lexists(dir / "stage.app"));
}

TEST(PortalStaging, AnImmutableFileIsUnlockedAndRemovedUnlessHardLinked) {
    TempDir dir;
    writeFile(dir / "source", "data");
    PortalStaging stage(dir / "stage.app");
    stage.copyFile(dir / "source", "locked", std::nullopt);
    if (file_flags::setOwnerImmutable(dir / "stage.app/locked", true) != 0)
        GTEST_SKIP() << "this world cannot lock files";
    // The lock was set after the copy was recorded, so the record is taken again to describe the
    // file as it now is.
    stage.owned = PortalStaging::snapshot(dir / "stage.app");
    stage.cleanup();
    EXPECT_FALSE(lexists(dir / "stage.app"));

    PortalStaging second(dir / "second.app");
    second.copyFile(dir / "source", "locked", std::nullopt);
    // The second name has to be made before locking, since an immutable file accepts no new links.
    ASSERT_EQ(::link((dir / "second.app/locked").c_str(), (dir / "other-name").c_str()), 0);
    ASSERT_EQ(file_flags::setOwnerImmutable(dir / "second.app/locked", true), 0);
    auto snapshot = PortalStaging::snapshot(dir / "second.app");
    // The snapshot already includes the link and the lock, so the refusal is not for a mismatch.
    // Both names share one inode, and unlocking it here would also unlock the name outside the
    // stage.
    EXPECT_EQ(cocoaCode([&] { PortalStaging::removeContents(dir / "second.app", snapshot); }), 513);
    EXPECT_TRUE(lexists(dir / "second.app/locked"));
    // Unlocked again so that the temporary folder can be deleted.
    file_flags::setOwnerImmutable(dir / "second.app/locked", false);
}
