// The owner's lock flag and the Finder attributes around the signing tool:
// what is unlocked, what is locked again, and what refuses.
#include "signing/CodeSigner.hpp"

#include "core/signing/SigningError.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <ftw.h>
#include <unistd.h>

namespace moorwick::signing {
namespace {

test::BundleSpec specOf(const std::string& identifier) {
    test::BundleSpec spec;
    spec.identifier = identifier;
    return spec;
}

using test::TempDir;
using Case = moorwick::CodeSigningQueries::SigningError::Case;

bool locked(const std::string& path) {
    uint32_t flags = 0;
    EXPECT_EQ(file_flags::getAt(path, flags), 0) << path;
    return file_flags::isImmutable(flags);
}

void lock(const std::string& path) { ASSERT_EQ(file_flags::setOwnerImmutable(path, true), 0) << path << ": " << errno; }

// A candidate bundle; every lock is lifted again at the end so the folder can go.
struct Candidate {
    TempDir dir;
    std::string root = dir / "Tool.app";
    std::string resources = root + "/Contents/Resources";
    std::string file = resources + "/data.txt";
    std::string plain = resources + "/plain.txt";
    std::string link = resources + "/link";
    std::unique_ptr<CodeSigner> signer;

    Candidate() {
        test::makeBundle(root, specOf("com.example.tool"));
        test::writeFile(file, "locked");
        test::writeFile(plain, "never locked");
        ::symlink("data.txt", link.c_str());
        CodeSigner::Configuration configuration;
        configuration.backupDirectoryPath = dir / "state/signature-backups";
        signer = std::make_unique<CodeSigner>(std::move(configuration));
    }
    ~Candidate() {
        ::nftw(dir.path().c_str(), [](const char* path, const struct stat*, int, struct FTW*) {
            file_flags::setOwnerImmutable(path, false);
            return 0;
        }, 16, FTW_PHYS);
    }
};

TEST(CodeSignerLockFlags, NothingLockedGivesAnEmptyListAndNothingToDo) {
    Candidate c;
    const auto unlocked = c.signer->unlockCandidate(c.root);
    EXPECT_TRUE(unlocked.empty());
    c.signer->restoreCandidateLocks(unlocked);
    c.signer->clearCandidateRootLock(c.root);
    EXPECT_FALSE(locked(c.root));
    EXPECT_FALSE(locked(c.file));
}

TEST(CodeSignerLockFlags, SequenceAroundTheSigningToolRelocksEverythingButTheRoot) {
    Candidate c;
    lock(c.file);
    lock(c.resources);
    lock(c.root);

    const auto unlocked = c.signer->unlockCandidate(c.root);
    EXPECT_EQ(unlocked, (CodeSigner::UnlockedItems{c.root, c.resources, c.file})) << "walk order, only locked items";
    for (const auto& item : {c.root, c.resources, c.file}) EXPECT_FALSE(locked(item)) << item;

    // The signing tool writes into the unlocked tree.
    test::writeFile(c.root + "/Contents/_CodeSignature", "");
    c.signer->stripSigningDetritus(c.root);
    c.signer->restoreCandidateLocks(unlocked);
    c.signer->clearCandidateRootLock(c.root);

    EXPECT_FALSE(locked(c.root)) << "the root is exchanged and later removed: it stays unlocked";
    EXPECT_TRUE(locked(c.resources));
    EXPECT_TRUE(locked(c.file));
    EXPECT_FALSE(locked(c.plain)) << "nothing is locked that was not locked before";
}

TEST(CodeSignerLockFlags, LockedHardLinkedFileIsRefusedByName) {
    Candidate c;
    ASSERT_EQ(::link(c.file.c_str(), (c.dir / "elsewhere").c_str()), 0);
    lock(c.file);
    try {
        c.signer->unlockCandidate(c.root);
        FAIL() << "a shared lock was cleared";
    } catch (const moorwick::CodeSigningQueries::SigningError& error) {
        EXPECT_EQ(error.errorCase(), Case::lockedApplication);
        EXPECT_EQ(error.payload(), c.file);
    }
    EXPECT_TRUE(locked(c.file));
    EXPECT_TRUE(locked(c.dir / "elsewhere"));
}

TEST(CodeSignerLockFlags, RelockingSkipsItemsThatVanishedAndRootLockClearsOnlyTheRoot) {
    Candidate c;
    lock(c.file);
    lock(c.resources);
    const auto unlocked = c.signer->unlockCandidate(c.root);
    ASSERT_EQ(unlocked.size(), 2u);
    ASSERT_EQ(::unlink(c.file.c_str()), 0);
    c.signer->restoreCandidateLocks(unlocked);
    EXPECT_TRUE(locked(c.resources));

    lock(c.root);
    c.signer->clearCandidateRootLock(c.root);
    EXPECT_FALSE(locked(c.root));
    EXPECT_TRUE(locked(c.resources)) << "the root's contents keep their locks";

    EXPECT_EQ(posixError(ENOENT).code(), [&] {
        try {
            c.signer->clearCandidateRootLock(c.dir / "missing.app");
        } catch (const Error& error) {
            return error.code();
        }
        return 0;
    }());
}

TEST(CodeSignerLockFlags, StrippingRemovesOnlyTheTwoFinderAttributes) {
    Candidate c;
    const std::string fork = "fork bytes", info(32, '\x01');
    ASSERT_EQ(xattr::set(c.resources, "com.apple.ResourceFork", fork.data(), fork.size()), 0);
    ASSERT_EQ(xattr::set(c.resources, "com.apple.FinderInfo", info.data(), info.size()), 0);
    ASSERT_EQ(xattr::set(c.file, "com.apple.FinderInfo", info.data(), info.size()), 0);
    ASSERT_EQ(xattr::set(c.file, "org.example.note", "kept", 4), 0);

    c.signer->stripSigningDetritus(c.root);
    for (const auto& item : {c.resources, c.file}) {
        for (const char* name : {"com.apple.ResourceFork", "com.apple.FinderInfo"}) {
            errno = 0;
            EXPECT_LT(xattr::get(item, name, nullptr, 0), 0) << item << " " << name;
            EXPECT_EQ(errno, xattr::kNoAttribute);
        }
    }
    EXPECT_EQ(xattr::get(c.file, "org.example.note", nullptr, 0), 4);
    c.signer->stripSigningDetritus(c.root);  // nothing left to strip is no failure
}

}  // namespace
}  // namespace moorwick::signing
