// Folder locations: only a real folder reached without links is captured;
// a recorded location leads back only to the folder with the recorded inode
// on the recorded volume, wherever that volume is mounted now, and a forged
// location (relative path climbing out, identity of another volume) leads
// nowhere.
#include "core/signing/SignatureMaterialTypes.hpp"
#include "core/signing/SigningError.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Case = CodeSigningQueries::SigningError::Case;

namespace {

// Any other exception passes through and fails the test, so an empty result means that `run` threw
// nothing at all.
std::optional<Case> signingErrorOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const CodeSigningQueries::SigningError& e) {
        return e.errorCase();
    }
    return std::nullopt;
}

// The members are initialised in the order they are declared, so `dir` must come first: `volume`
// and `folder` are built from it. A plain folder plays the volume's root, which lets the tests
// move it with a rename instead of a mount.
struct LocationTest : ::testing::Test {
    TempDir dir;
    std::string volume = dir / "Volume";
    std::string folder = volume + "/Moorwick Backups";
    void SetUp() override { makeDirectories(folder); }
};

}  // namespace

TEST_F(LocationTest, OnlyARealFolderReachedWithoutLinksIsCaptured) {
    const auto location = SignatureDirectoryLocation::capture(folder, volume);
    EXPECT_EQ(location.path, folder);
    // The relative path is what remains of the folder below the given root, without a leading
    // slash: `<dir>/Volume/Moorwick Backups` minus `<dir>/Volume` leaves `Moorwick Backups`.
    EXPECT_EQ(location.relativePath, "Moorwick Backups");
    ASSERT_TRUE(location.identity.volumeUUID);
    EXPECT_FALSE(location.volumeUUID.empty());
    // The volume's UUID is held twice, in the location and in the folder's identity, and the two
    // must agree; the forgeries in the next test show that `resolve` refuses a location where they
    // differ.
    EXPECT_EQ(location.volumeUUID, *location.identity.volumeUUID);
    EXPECT_EQ(SignatureDirectoryLocation::decode(location.encoded()), location);
    EXPECT_EQ(SignatureDirectoryLocation::capture(volume, volume).relativePath, "") << "a volume's root itself";
    EXPECT_NO_THROW(SignatureDirectoryLocation::capture(folder)) << "below the folder's own volume";

    makeLink(dir / "Linked", volume);
    writeFile(dir / "file", "x");
    // An empty `root` leaves the choice of the root to `capture`, as in the call with one argument
    // above.
    struct Refused {
        const char* name;
        std::string path;
        std::optional<std::string> root;
    };
    // In the first two cases a real folder lies behind the link, so they would succeed if links
    // were followed. In the last one the folder itself is sound and only the root does not contain
    // it.
    const std::vector<Refused> refused{
        {"a link on the way", dir / "Linked/Moorwick Backups", std::nullopt},
        {"the folder itself a link", dir / "Linked", std::nullopt},
        {"a file", dir / "file", std::nullopt},
        {"not standard", volume + "/./Moorwick Backups", std::nullopt},
        {"outside the given root", folder, dir / "Elsewhere"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(signingErrorOf([&] { SignatureDirectoryLocation::capture(r.path, r.root); }), Case::snapshotInvalid);
    }
    // A folder that does not exist is told apart from a refused one: the system's own ENOENT comes
    // through in place of `snapshotInvalid`.
    try {
        SignatureDirectoryLocation::capture(dir / "missing");
        ADD_FAILURE() << "a missing folder was captured";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
}

TEST_F(LocationTest, ALocationLeadsOnlyBackToItsOwnFolder) {
    const auto location = SignatureDirectoryLocation::capture(folder, volume);
    // With no mounted volumes offered, the recorded path is the one place left to look, and it
    // still holds the folder.
    EXPECT_EQ(location.resolve(std::vector<std::string>{}), folder);

    // A rename keeps the inodes, so the folder keeps its identity while its recorded path stops
    // existing, much as if the volume were mounted at another place.
    ASSERT_EQ(::rename(volume.c_str(), (dir / "Mounted Elsewhere").c_str()), 0);
    // The candidate that does not exist is passed over without an error. The second one, joined
    // with the relative path, leads to the folder with the recorded inode.
    EXPECT_EQ(location.resolve(std::vector<std::string>{dir / "Nothing", dir / "Mounted Elsewhere"}),
              dir / "Mounted Elsewhere/Moorwick Backups");
    EXPECT_EQ(signingErrorOf([&] { location.resolve(std::vector<std::string>{dir / "Nothing"}); }),
              Case::backupStorageUnavailable);

    // Another folder at the recorded place is not the recorded folder.
    makeDirectories(folder);
    // The new folder has the recorded path but must have another inode, because the recorded
    // folder still exists below `Mounted Elsewhere`.
    EXPECT_EQ(signingErrorOf([&] { location.resolve(std::vector<std::string>{}); }), Case::backupStorageUnavailable);
    // Nor is the recorded folder reached through a link.
    makeLink(dir / "Via Link", dir / "Mounted Elsewhere");
    // Volume and inode would both match behind this link, so the refusal can come from the link
    // alone.
    EXPECT_EQ(signingErrorOf([&] { location.resolve(std::vector<std::string>{dir / "Via Link"}); }),
              Case::backupStorageUnavailable);

    // A change of one field, applied to a copy of the sound location.
    struct Forgery {
        const char* name;
        std::function<void(SignatureDirectoryLocation&)> forge;
    };
    // The string with the NUL is built with its length, 3, because a plain literal would end at
    // the NUL and leave just `a`.
    const std::vector<Forgery> forgeries{
        {"a relative recorded path", [](SignatureDirectoryLocation& l) { l.path = "Volume/Moorwick Backups"; }},
        {"a relative path climbing out", [](SignatureDirectoryLocation& l) { l.relativePath = "../Moorwick Backups"; }},
        {"an empty component", [](SignatureDirectoryLocation& l) { l.relativePath = "a//b"; }},
        {"a NUL", [](SignatureDirectoryLocation& l) { l.relativePath = std::string("a\0b", 3); }},
        {"another volume's identity", [](SignatureDirectoryLocation& l) { l.identity.volumeUUID = "OTHER"; }},
        {"no inode", [](SignatureDirectoryLocation& l) { l.identity.inode.reset(); }},
    };
    for (const auto& f : forgeries) {
        SCOPED_TRACE(f.name);
        auto forged = location;
        f.forge(forged);
        // The true folder is on offer in each round, so `snapshotInvalid` shows that the location
        // itself was refused. A folder that was merely not found would give
        // `backupStorageUnavailable`.
        EXPECT_EQ(signingErrorOf([&] { forged.resolve(std::vector<std::string>{dir / "Mounted Elsewhere"}); }),
                  Case::snapshotInvalid);
    }
    // Just the location's own UUID is lowered; the one inside its identity keeps its case, so the
    // check that both agree has to ignore case too. The cast to unsigned char is needed because
    // `tolower` is undefined for negative values.
    auto lowerCase = location;
    for (auto& c : lowerCase.volumeUUID) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lowerCase.resolve(std::vector<std::string>{dir / "Mounted Elsewhere"}),
              dir / "Mounted Elsewhere/Moorwick Backups")
        << "volume UUIDs compare ignoring case";
}
