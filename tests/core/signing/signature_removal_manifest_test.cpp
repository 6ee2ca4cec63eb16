// Removal manifests: a captured tree survives its stored form; a removal
// takes exactly the captured nodes and refuses, before removing anything,
// when any node changed, was replaced or added, or when the manifest names
// paths outside its root; a removal interrupted part-way can be finished;
// locked nodes are removed only when unlocking was asked for.
#include "core/signing/SignatureMaterialTypes.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Case = CodeSigningQueries::SigningError::Case;

namespace {

// Gives nullopt when run ends without a signing error, and since an empty optional equals no Case,
// the EXPECT_EQ calls below also fail when nothing was thrown. An exception of another type passes
// through and fails the test.
std::optional<Case> signingErrorOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const CodeSigningQueries::SigningError& e) {
        return e.errorCase();
    }
    return std::nullopt;
}

// Uses lstat, so a link counts as present even when its target is gone. Every lstat failure, not
// only a missing path, reads as absent.
bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// The members depend on their order: dir has to be built before tree and outside, which take their
// paths from it. Outside lies beside Material, so a removal that strays from the tree would show
// as damage to the file precious.
struct ManifestTest : ::testing::Test {
    TempDir dir;
    std::string tree = dir / "Material/original-1.app";
    std::string outside = dir / "Outside";

    // Also called by hand in the loop of the change test, after the tree was deleted, so it has to
    // be able to run again over an existing outside folder.
    void SetUp() override {
        BundleSpec spec;
        spec.identifier = "com.example.notes";
        makeBundle(tree, spec);
        makeDirectories(tree + "/Contents/Resources/en.lproj");
        writeFile(tree + "/Contents/Resources/en.lproj/Strings", "hello");
        makeLink(tree + "/Contents/Current", "Resources");
        makeDirectories(outside);
        writeFile(outside + "/precious", "must stay");
    }
};

}  // namespace

TEST_F(ManifestTest, ACapturedTreeSurvivesItsStoredFormAndIsRemovedExactly) {
    writeFile(dir / "Material/sibling", "stays");
    const auto manifest = SignatureRemovalManifest::capture(tree);
    // The root, Contents, Resources, en.lproj, Strings and Current already make six, whatever else
    // the bundle holds.
    ASSERT_GE(manifest.entries.size(), 6u);
    EXPECT_EQ(manifest.entries.front().path, "");
    EXPECT_EQ(manifest.entries.front().kind, S_IFDIR);
    for (size_t i = 1; i < manifest.entries.size(); ++i) {
        const auto& e = manifest.entries[i];
        // For Contents/Resources the last slash is at 8, so the parent is Contents. For Contents
        // there is no slash, and the parent is the empty path of the root entry.
        const auto slash = e.path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : e.path.substr(0, slash);
        bool parentBefore = false;
        for (size_t j = 0; j < i; ++j) parentBefore |= manifest.entries[j].path == parent;
        EXPECT_TRUE(parentBefore) << e.path << " listed before its folder";
        // Holds both ways: a regular file or link must carry a fingerprint, and a folder must have
        // none.
        EXPECT_EQ(e.fingerprint.has_value(), e.kind == S_IFREG || e.kind == S_IFLNK) << e.path;
    }
    // Goes through real binary bytes and back, so a field lost or altered in writing or parsing
    // shows in the comparison with the captured manifest.
    const auto stored = SignatureRemovalManifest::decode(
        plist::Value::parse(manifest.encoded().serialize(plist::Format::binary)));
    EXPECT_EQ(stored, manifest);

    EXPECT_NO_THROW(stored.verifyAndSnapshotStats(tree, false));
    stored.remove(tree, false, false);
    EXPECT_FALSE(exists(tree));
    EXPECT_TRUE(exists(dir / "Material/sibling"));
    // The second argument accepts missing nodes, here even the root itself. With false, the same
    // absent tree is an error, as the next check shows.
    EXPECT_NO_THROW(stored.remove(tree, true, false)) << "finishing a removal that is done";
    EXPECT_THROW(stored.verifyAndSnapshotStats(tree, false), Error);
}

TEST_F(ManifestTest, AnyChangeToTheTreeStopsTheRemovalBeforeAnythingIsRemoved) {
    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    const std::string file = tree + "/Contents/Resources/en.lproj/Strings";
    // Each change is applied alone to a fresh tree. HELLO has the same five bytes in length as
    // hello, so a size comparison would not notice the first one.
    const std::vector<Change> changes{
        {"content rewritten in place", [&] { writeFile(file, "HELLO"); }},
        {"a file replaced by another", [&] {
             ::unlink(file.c_str());
             // The text is the same as before, so comparing contents would find nothing; the file
             // must be told apart as a different node.
             writeFile(file, "hello");
         }},
        {"a file added", [&] { writeFile(tree + "/Contents/added", "new"); }},
        {"a mode changed", [&] { ::chmod(file.c_str(), 0600); }},
        {"a link retargeted", [&] {
             ::unlink((tree + "/Contents/Current").c_str());
             makeLink(tree + "/Contents/Current", "MacOS");
         }},
        {"a folder replaced by a link to elsewhere", [&] {
             // An ASSERT inside a lambda leaves only the lambda, so after a failed command the
             // loop still runs the checks below.
             ASSERT_EQ(shell("rm -rf '" + tree + "/Contents/Resources/en.lproj'"), 0);
             // If the removal followed this link, it would reach precious, which is read back
             // after every change.
             makeLink(tree + "/Contents/Resources/en.lproj", outside);
         }},
        {"the root replaced by a copy", [&] {
             // cp -a keeps contents, modes and modification times, so the copy differs from the
             // captured tree in the identity of its nodes.
             ASSERT_EQ(shell("cp -a '" + tree + "' '" + tree + ".copy' && rm -rf '" + tree + "' && mv '" + tree +
                             ".copy' '" + tree + "'"),
                       0);
         }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        // Clears what the previous change left behind. The manifest must then be captured anew,
        // because the rebuilt tree consists of other nodes.
        ASSERT_EQ(shell("rm -rf '" + tree + "'"), 0);
        SetUp();
        const auto manifest = SignatureRemovalManifest::capture(tree);
        change.apply();
        // Missing nodes are tolerated here, yet a changed, replaced or added one must still be
        // refused.
        EXPECT_EQ(signingErrorOf([&] { manifest.verifyAndSnapshotStats(tree, true); }), Case::snapshotInvalid);
        EXPECT_THROW(manifest.remove(tree, true, true), Error);
        EXPECT_TRUE(exists(tree + "/Contents/Info.plist")) << "something was removed";
        EXPECT_EQ(readFile(outside + "/precious"), "must stay");
    }
}

TEST_F(ManifestTest, ARemovalInterruptedPartWayIsFinishedOnlyWhenAskedTo) {
    const auto manifest = SignatureRemovalManifest::capture(tree);
    ASSERT_EQ(shell("rm -rf '" + tree + "/Contents/Resources'"), 0);
    EXPECT_EQ(signingErrorOf([&] { manifest.verifyAndSnapshotStats(tree, false); }), Case::snapshotInvalid);
    EXPECT_EQ(signingErrorOf([&] { manifest.remove(tree, false, false); }), Case::snapshotInvalid);
    EXPECT_TRUE(exists(tree + "/Contents/Info.plist"));
    // Deleting Resources also gave Contents a new modification time, so this can pass only if such
    // a trace of the interrupted removal is not held against the folder.
    EXPECT_NO_THROW(manifest.verifyAndSnapshotStats(tree, true));
    manifest.remove(tree, true, false);
    EXPECT_FALSE(exists(tree));
}

TEST_F(ManifestTest, AStoredManifestCannotReachOutsideItsRoot) {
    auto manifest = SignatureRemovalManifest::capture(tree);
    struct Forgery {
        const char* name;
        std::function<void(SignatureRemovalManifest&)> forge;
    };
    const std::vector<Forgery> forgeries{
        {"a path climbing out", [&](SignatureRemovalManifest& m) {
             auto e = m.entries.back();
             // From Material/original-1.app two steps up lead to the temporary folder, so this
             // path names the real file precious. The rest of the entry is copied from a genuine
             // one.
             e.path = "../../Outside/precious";
             m.entries.push_back(e);
         }},
        {"an absolute path", [&](SignatureRemovalManifest& m) {
             auto e = m.entries.back();
             e.path = "/" + outside + "/precious";
             m.entries.push_back(e);
         }},
        {"no root entry", [](SignatureRemovalManifest& m) { m.entries.erase(m.entries.begin()); }},
        {"a node listed before its folder", [](SignatureRemovalManifest& m) { std::swap(m.entries[1], m.entries.back()); }},
        {"a node twice", [](SignatureRemovalManifest& m) { m.entries.push_back(m.entries.back()); }},
        {"a file without its content", [](SignatureRemovalManifest& m) {
             // Only regular files lose their fingerprint; links keep theirs.
             for (auto& e : m.entries)
                 if (e.kind == S_IFREG) e.fingerprint.reset();
         }},
    };
    for (const auto& f : forgeries) {
        SCOPED_TRACE(f.name);
        // Forges a copy, so each forgery starts from the genuine manifest.
        auto forged = manifest;
        f.forge(forged);
        // Both permissions are granted, so the refusal comes from the manifest itself and not from
        // a partial or locked tree.
        EXPECT_EQ(signingErrorOf([&] { forged.remove(tree, true, true); }), Case::snapshotInvalid);
        EXPECT_EQ(readFile(outside + "/precious"), "must stay");
        EXPECT_TRUE(exists(tree + "/Contents/Info.plist"));
    }
    // A damaged stored form is refused whole.
    auto stored = manifest.encoded();
    // Index 1 is the first entry after the root. An inode number cannot be negative, so decoding
    // must fail instead of converting it.
    stored.mutableDictionary()->at("entries").mutableArray()->at(1).set("inode", -5);
    EXPECT_THROW(SignatureRemovalManifest::decode(stored), Error);
    // Encodes again so that the missing mode is the only damage.
    stored = manifest.encoded();
    stored.mutableDictionary()->at("entries").mutableArray()->at(1).erase("mode");
    EXPECT_THROW(SignatureRemovalManifest::decode(stored), Error);
}

TEST_F(ManifestTest, LockedNodesAreRemovedOnlyWhenUnlockingWasAskedFor) {
    const std::string file = tree + "/Contents/Resources/en.lproj/Strings";
    if (file_flags::setOwnerImmutable(file, true) != 0) GTEST_SKIP() << "this world cannot lock files";
    // Captured after locking, so the lock is no change since the capture and the refusal below is
    // about the lock alone.
    const auto manifest = SignatureRemovalManifest::capture(tree);
    EXPECT_EQ(signingErrorOf([&] { manifest.remove(tree, false, false); }), Case::lockedApplication);
    EXPECT_TRUE(exists(file)) << "nothing is removed while a lock stays";
    EXPECT_TRUE(exists(tree + "/Contents/Info.plist"));
    manifest.remove(tree, false, true);
    EXPECT_FALSE(exists(tree));
}

TEST_F(ManifestTest, ARemovalKilledBetweenTwoNodesIsFinishedFromItsManifest) {
    const auto manifest = SignatureRemovalManifest::capture(tree);
    ASSERT_TRUE(killedAt("signature-manifest-unlink@4", [&] { manifest.remove(tree, false, false); }));
    ASSERT_TRUE(exists(tree)) << "the kill came before the root went";
    // The tree now lacks captured nodes, which without the second argument looks like any other
    // change.
    EXPECT_EQ(signingErrorOf([&] { manifest.remove(tree, false, false); }), Case::snapshotInvalid)
        << "a removal that is not known to have begun may not take a partial tree";
    EXPECT_TRUE(exists(tree + "/Contents/Info.plist"));
    manifest.remove(tree, true, false);
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(readFile(outside + "/precious"), "must stay");
}
