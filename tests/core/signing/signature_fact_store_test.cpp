// The store of signature facts: a fact is written durably under its
// installation's name and replaces every other file of that installation;
// a fact captured before its application moves is bound to the bundle at the
// new place; names and folders that could lead the write elsewhere are refused.
#include "core/signing/SignatureRecordFile.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/signing/SignatureStores.hpp"
#include "core/signing/SigningError.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// In lower case on purpose: the tests expect the fact's file to be named by the same id in upper
// case, so two spellings of one id cannot end up as two files.
constexpr const char* kInstallation = "4d6b5b8e-0f45-4e5c-9b0c-7f3c1a2b3c4d";
constexpr const char* kOther = "9A1B2C3D-0F45-4E5C-9B0C-7F3C1A2B3C4D";

// The store is given `backups`, so that member is declared before it. The fact folder is not made
// here; tests that put files into it by hand must create it first.
struct FactStoreTest : ::testing::Test {
    TempDir dir;
    std::string backups = dir / "signature-backups-test";
    SignatureFactStore store{backups};
    std::string app = dir / "Applications/Notes.app";

    void SetUp() override {
        BundleSpec spec;
        spec.identifier = "com.example.notes";
        makeBundle(app, spec);
    }

    // Identity, version and fingerprint come from the real bundle, since `currentFact` compares
    // them with it. The original developer and fingerprint are made up, and `updatedAt` is left
    // unset for the store to fill in.
    SignatureFact factOf(const std::string& bundle, const std::string& installation) {
        SignatureFact fact;
        fact.installationID = installation;
        fact.applicationPath = bundle;
        fact.applicationIdentity = DataPathIdentity::capture(bundle);
        fact.version = SignatureAppVersion::read(bundle);
        fact.originalDeveloper = OriginalDeveloperIdentity{"Developer ID Application: Example", "MWTEST0001",
                                                           "anchor apple generic", std::string(64, 'a')};
        fact.originalFingerprint = std::string(64, 'b');
        fact.currentFingerprint = SignatureSnapshot::fingerprint(bundle);
        fact.signatureWasReplaced = true;
        return fact;
    }

    // The names in the fact folder, cut after the last slash: `/x/other.plist` becomes
    // `other.plist`. The order is the one `children` returns, and the comparisons below rely on it
    // being sorted.
    std::vector<std::string> files() {
        std::vector<std::string> names;
        for (const auto& path : SignatureRecordFile::children(store.directoryPath))
            names.push_back(path.substr(path.rfind('/') + 1));
        return names;
    }
};

}  // namespace

TEST_F(FactStoreTest, AWriteReplacesOnlyTheFilesOfItsOwnInstallation) {
    makeDirectories(store.directoryPath);
    // A file of the same installation under an older name, another
    // installation's fact and a damaged file.
    writeFile(store.directoryPath + "/legacy.plist", factOf(app, kInstallation).encoded().serialize(plist::Format::xml));
    // The other installation needs a bundle of its own, because its fact is bound to an identity
    // and looked up by application.
    const std::string other = dir / "Applications/Other.app";
    BundleSpec spec;
    spec.identifier = "com.example.other";
    makeBundle(other, spec);
    writeFile(store.directoryPath + "/other.plist", factOf(other, kOther).encoded().serialize(plist::Format::xml));
    // This file cannot tell which installation it belongs to, so the write has to leave it alone.
    writeFile(store.directoryPath + "/damaged.plist", "<plist><dict>");

    SignatureFact fact = factOf(app, kInstallation);
    fact.legacyBackupRecordPath = "/kept/record.plist";
    store.write(fact);

    // `legacy.plist` is gone because its content names the same installation; the file's name
    // plays no part in that choice.
    EXPECT_EQ(files(), (std::vector<std::string>{"4D6B5B8E-0F45-4E5C-9B0C-7F3C1A2B3C4D.plist", "damaged.plist",
                                                 "other.plist"}));
    auto read = store.currentFact(app, true);
    ASSERT_TRUE(read);
    // The id itself keeps the lower-case spelling it was written with; upper case is used for the
    // file name.
    EXPECT_EQ(read->installationID, kInstallation);
    EXPECT_EQ(read->legacyBackupRecordPath, "/kept/record.plist");
    EXPECT_EQ(read->originalDeveloper, fact.originalDeveloper);
    EXPECT_TRUE(read->describesSameInstallation(fact));
    EXPECT_EQ(store.currentFact(other, true)->installationID, kOther) << "another installation's fact is kept";
    struct stat st{};
    ASSERT_EQ(::stat((store.directoryPath + "/4D6B5B8E-0F45-4E5C-9B0C-7F3C1A2B3C4D.plist").c_str(), &st), 0);
    // The mask leaves the permission bits, and 0600 means that the owner alone can read and write
    // the fact.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FactStoreTest, ACapturedFactFollowsItsApplicationToTheNewPlace) {
    store.write(factOf(app, kInstallation));
    // The capture has to come before the move, while the bundle the fact describes is still at its
    // place and can be compared with it.
    auto relocation = store.captureRelocation(app);
    ASSERT_TRUE(relocation);

    const std::string moved = dir / "External/Notes.app";
    makeDirectories(dir / "External");
    // Copying and deleting, unlike a rename, gives the bundle a new inode, as a move to another
    // volume would. The stored identity no longer fits and has to be replaced along with the path.
    ASSERT_EQ(shell("cp -a '" + app + "' '" + moved + "' && rm -rf '" + app + "'"), 0);
    store.commitRelocation(*relocation, moved);

    auto there = store.currentFact(moved, true);
    ASSERT_TRUE(there) << "the fact was not bound to the moved bundle";
    EXPECT_EQ(there->applicationPath, moved);
    EXPECT_TRUE(there->describesSameInstallation(relocation->fact()));
    // `factOf` set no time, so the store must have stamped the fact itself.
    EXPECT_TRUE(there->updatedAt);
    // The file for the old place was replaced and not joined by a second one, as both facts belong
    // to the same installation.
    EXPECT_EQ(files().size(), 1u);

    // Content changed since the fact was taken: the fact no longer describes the bundle.
    writeFile(moved + "/Contents/Resources/added", "changed");
    EXPECT_FALSE(store.currentFact(moved, true));
    // A fact that no longer describes its bundle cannot be carried to a new place either, or the
    // move would vouch for changed content.
    EXPECT_FALSE(store.captureRelocation(moved));
    EXPECT_TRUE(store.currentFact(moved, false)) << "without content verification the fact still answers";
}

TEST_F(FactStoreTest, NamesAndFoldersThatLeadElsewhereAreRefused) {
    const std::string elsewhere = dir / "elsewhere";
    makeDirectories(elsewhere);
    // `installation` would become part of a file name, and `prepare` sets up the fact folder for
    // the round.
    struct Case {
        const char* name;
        std::string installation;
        std::function<void()> prepare;
    };
    const std::vector<Case> cases{
        {"an installation id that is a path", "../../escape", [] {}},
        {"an empty installation id", "", [] {}},
        {"the fact folder is a link", kInstallation, [&] { makeLink(store.directoryPath, elsewhere); }},
        {"the fact folder is a file", kInstallation, [&] { writeFile(store.directoryPath, "not a folder"); }},
    };
    // Each round first takes away the link or file left at the folder's place by the round before.
    // `unlink` removes a link and not what it leads to, and its failure when nothing is there does
    // not matter.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(store.directoryPath.c_str());
        c.prepare();
        EXPECT_THROW(store.write(factOf(app, c.installation)), Error);
        // `ls -A` lists hidden files too, so a temporary file left behind by the refused write
        // would also be noticed.
        EXPECT_EQ(shell("test -z \"$(ls -A '" + elsewhere + "')\""), 0) << "something was written through the link";
    }
    ::unlink(store.directoryPath.c_str());
    store.write(factOf(app, kInstallation));
    EXPECT_TRUE(store.currentFact(app, true)) << "a missing fact folder is made";
}
