// The library image record and where it is kept: its JSON form and
// equality, the record in the user defaults and its selection by the chosen
// folder, the relative paths and share addresses it accepts, and how the
// image's storage location is captured on a real external volume and found
// again on whatever volume carries it now.
#include "platform/volumes/VolumeFacts.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"
#include "volumes/library-image/AppLibraryImageRecovery.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;
namespace recovery = moorwick::AppLibraryImageRecovery;

namespace {

int cocoaCodeOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const Error& e) {
        return e.domain() == error_domain::cocoa ? e.code() : -1;
    }
    return 0;
}

}  // namespace

TEST(LibraryImageRecord, AFreshRecordNamesItsImageAndTheFolderItsVolumeIsExpectedIn) {
    const auto r = LibraryImageRecord::forImage("/Volumes/Drive/Library/Apps.sparsebundle");
    EXPECT_EQ(r.imagePath, "/Volumes/Drive/Library/Apps.sparsebundle");
    EXPECT_EQ(r.mountPath, "/Volumes/Apps");
    EXPECT_EQ(r.encoded(), R"({"imagePath":"/Volumes/Drive/Library/Apps.sparsebundle","mountPath":"/Volumes/Apps"})");
    EXPECT_EQ(LibraryImageRecord::forImage("/Volumes/D/x/../My.Apps.sparsebundle").imagePath,
              "/Volumes/D/My.Apps.sparsebundle");
    EXPECT_EQ(LibraryImageRecord::forImage("/Volumes/D/My.Apps.sparsebundle").mountPath, "/Volumes/My.Apps");
}

TEST(LibraryImageRecord, DecodingTakesNullForAbsentIgnoresUnknownKeysAndRefusesMistypedOnes) {
    const auto r = LibraryImageRecord::decode(
        R"({"mountPath":"/Volumes/Apps","imagePath":"/Volumes/D/Apps.sparsebundle","volumeUUID":null,"extra":[1]})");
    EXPECT_EQ(r.imagePath, "/Volumes/D/Apps.sparsebundle");
    EXPECT_FALSE(r.volumeUUID);
    for (const char* bad : {R"({"imagePath":"/a.sparsebundle"})", R"({"imagePath":"/a","mountPath":null})",
                            R"({"imagePath":"/a","mountPath":"/Volumes/a","libraryPath":7})", R"([])", "not json"})
        EXPECT_EQ(cocoaCodeOf([&] { LibraryImageRecord::decode(bad); }), cocoa_code::fileReadCorruptFile) << bad;

    LibraryImageRecord full = r;
    full.volumeUUID = "V";
    full.libraryPath = "/Volumes/Apps";
    full.networkShareURL = "smb://nas/Share";
    full.imageRelativePath = "Apps.sparsebundle";
    full.backingVolumeUUID = "B";
    EXPECT_EQ(LibraryImageRecord::decode(full.encoded()), full);
    LibraryImageRecord other = full;
    other.backingVolumeUUID = "b";
    EXPECT_NE(other, full) << "fields compare as exact text";
    other.backingVolumeUUID.reset();
    EXPECT_NE(other, full) << "an absent field equals only an absent field";
}

TEST(LibraryImageStorage, TheStoredRecordIsSelectedOnlyByItsExactLibraryFolder) {
    TempDir dir;
    UserDefaults defaults(dir / "defaults.plist");
    EXPECT_FALSE(recovery::loadRecord(defaults));
    defaults.set(recovery::recordKey, plist::Value(plist::Data{'{', 'x'}));
    EXPECT_FALSE(recovery::loadRecord(defaults)) << "an undecodable value gives none";
    EXPECT_TRUE(defaults.object(recovery::recordKey)->dataValue()) << "and stays as it was";

    LibraryImageRecord r = LibraryImageRecord::forImage("/Volumes/X/Apps.sparsebundle");
    r.libraryPath = "/Volumes/X/Lib";
    recovery::save(r, defaults);
    EXPECT_EQ(recovery::loadRecord(defaults), r);
    EXPECT_FALSE(recovery::selectedRecord(defaults)) << "no folder selected";
    for (const auto& [selected, chosen] : std::vector<std::pair<std::string, bool>>{
             {"/Volumes/X/Lib", true}, {"/Volumes/X/Lib/", false}, {"/Volumes/Apps", false}, {"/volumes/x/lib", false}}) {
        defaults.set(recovery::selectedFolderKey, plist::Value(selected));
        EXPECT_EQ(recovery::selectedRecord(defaults).has_value(), chosen) << selected;
    }
    r.libraryPath.reset();
    recovery::save(r, defaults);
    defaults.set(recovery::selectedFolderKey, plist::Value("/Volumes/Apps"));
    EXPECT_EQ(recovery::selectedRecord(defaults), r) << "without a library folder the mount path is compared";

    // Another process's write is seen.
    UserDefaults elsewhere(dir / "defaults.plist");
    r.volumeUUID = "ABC";
    recovery::save(r, elsewhere);
    EXPECT_EQ(recovery::loadRecord(defaults), r);
}

TEST(LibraryImageStorage, RelativePathsAndShareAddressesFollowTheirRules) {
    for (const auto& [path, valid] : std::vector<std::pair<std::string, bool>>{
             {"Library/Apps.sparsebundle", true}, {"Lib/Apps.SparseBundle", true}, {"", false},
             {"/Apps.sparsebundle", false}, {"a//Apps.sparsebundle", false}, {"Apps.sparsebundle/", false},
             {"./Apps.sparsebundle", false}, {"x/../Apps.sparsebundle", false}, {"Apps.dmg", false},
             {"Apps.sparsebundle.zip", false}, {std::string("A\0b/Apps.sparsebundle", 21), false}})
        EXPECT_EQ(recovery::validRelativePath(path), valid) << path;

    EXPECT_EQ(recovery::relativeImagePath("/Volumes/Ext/Lib/Apps.sparsebundle", "/Volumes/Ext"), "Lib/Apps.sparsebundle");
    EXPECT_FALSE(recovery::relativeImagePath("/Volumes/External/Apps.sparsebundle", "/Volumes/Ext"));
    EXPECT_FALSE(recovery::relativeImagePath("/Apps.sparsebundle", "/")) << "the prefix of the root is //";

    for (const auto& [url, sanitized] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"SMB://NAS/Share/", "smb://nas/Share"},
             {"smb://Tester:secret@NAS:4450/Share?x=1#top", "smb://Tester@nas:4450/Share"},
             {"smb://nas/", std::nullopt},
             {"smb://nas/Share/Sub", std::nullopt},
             {"afp://nas/Share", std::nullopt},
             {"smb:///Share", std::nullopt},
             {"smb://nas/My Share", std::nullopt},
         })
        EXPECT_EQ(recovery::sanitizedShareURL(url), sanitized) << url;

    EXPECT_EQ(volume_facts::shareRemountURL("cifs", "//127.0.0.1/Share", {"rw", "username=tester", "port=4450"}),
              "smb://tester@127.0.0.1:4450/Share");
    EXPECT_EQ(volume_facts::shareRemountURL("smb3", "//nas/My Share", {"port=445"}), "smb://nas/My%20Share");
    EXPECT_FALSE(volume_facts::shareRemountURL("ext4", "//nas/Share", {}));
    EXPECT_FALSE(volume_facts::shareRemountURL("cifs", "//nas/Share/Sub", {}));
    EXPECT_FALSE(recovery::mountedShare("not a url")) << "an address that does not sanitize matches no volume";
}

TEST(LibraryImageStorage, ALocalLocationIsFoundOnTheOneVolumeThatCarriesItsUUID) {
    LibraryImageRecord r = LibraryImageRecord::forImage("/Volumes/Old/Lib/Apps.sparsebundle");
    EXPECT_EQ(recovery::resolveLocalImage(r, std::vector<std::string>{}), r) << "no location: unchanged";
    r.backingVolumeUUID = "AAAA";
    r.imageRelativePath = "Lib/Apps.sparsebundle";
    auto uuids = [](const std::string& volume) -> std::optional<std::string> {
        if (volume == "/Volumes/New") return "aaaa";
        if (volume == "/Volumes/Clone") return "AAAA";
        return std::nullopt;
    };
    const auto found = recovery::resolveLocalImage(r, std::vector<std::string>{"/", "/Volumes/New"}, uuids);
    EXPECT_EQ(found.imagePath, "/Volumes/New/Lib/Apps.sparsebundle");
    EXPECT_EQ(found.backingVolumeUUID, r.backingVolumeUUID);
    EXPECT_EQ(cocoaCodeOf([&] { recovery::resolveLocalImage(r, std::vector<std::string>{"/Volumes/New", "/Volumes/Clone"}, uuids); }),
              cocoa_code::fileNoSuchFile)
        << "a clone makes the answer ambiguous";
    EXPECT_EQ(cocoaCodeOf([&] { recovery::resolveLocalImage(r, std::vector<std::string>{"/"}, uuids); }),
              cocoa_code::fileNoSuchFile);
    std::vector<LibraryImageRecord> broken(4, r);
    broken[0].networkShareURL = "smb://nas/S";
    broken[1].imageRelativePath = "../Apps.sparsebundle";
    broken[2].imageRelativePath.reset();
    broken[3].backingVolumeUUID = "";
    for (const auto& b : broken)
        EXPECT_EQ(cocoaCodeOf([&] { recovery::resolveLocalImage(b, std::vector<std::string>{"/Volumes/New"}, uuids); }),
                  cocoa_code::fileReadCorruptFile);
}

TEST(LibraryImageStorage, TheLocationOfAnImageOnAnExternalVolumeIsCapturedAndResolvedAgain) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a sandbox world with disks";
    const std::string drive = attachWorldDisk("Store Drive");
    ASSERT_EQ(shell("mkdir -p '" + drive + "/Images/Apps.sparsebundle'"), 0);
    const auto record = LibraryImageRecord::forImage(drive + "/Images/Apps.sparsebundle");
    const auto captured = recovery::captureStorageLocation(record);
    const auto uuid = volume_facts::volumeUUID(drive);
    ASSERT_TRUE(uuid);
    EXPECT_EQ(captured.backingVolumeUUID, uuid);
    EXPECT_EQ(captured.imageRelativePath, "Images/Apps.sparsebundle");
    EXPECT_FALSE(captured.networkShareURL);
    EXPECT_EQ(recovery::captureStorageLocation(captured), captured);
    EXPECT_EQ(recovery::resolveLocalImage(captured).imagePath, record.imagePath);

    // The home folder is on the internal disk, and a missing image cannot be read.
    TempDir internal;
    ASSERT_EQ(shell("mkdir '" + internal / "Apps.sparsebundle" + "'"), 0);
    const auto onInternal = LibraryImageRecord::forImage(internal / "Apps.sparsebundle");
    EXPECT_EQ(recovery::captureStorageLocation(onInternal), onInternal);
    const auto missing = LibraryImageRecord::forImage(drive + "/Nothing/Apps.sparsebundle");
    EXPECT_EQ(recovery::captureStorageLocation(missing), missing);

    // Found again on the volume wherever it is mounted now.
    detachWorldDisk("Store Drive");
    EXPECT_EQ(cocoaCodeOf([&] { recovery::resolveLocalImage(captured); }), cocoa_code::fileNoSuchFile);
    const std::string again = attachWorldDisk("Store Drive", "");
    EXPECT_EQ(recovery::resolveLocalImage(captured).imagePath, again + "/Images/Apps.sparsebundle");
}
