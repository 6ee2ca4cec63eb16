// Which library image a stub's target lies in, with its data, and the two
// Info.plist keys the portal writer sets from that: pure computation on
// records, apart from the helper's place.
#include "core/shared/AppInstallationLocationFailure.hpp"
#include "volumes/library-image/PortalImageLaunchPreparation.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using Preparation = moorwick::library_image::PortalImageLaunchPreparation;

namespace {

const std::string home = "/Users/tester";
const std::string installed = "/Applications/Moorwick.app/Contents/MacOS/Moorwick";

// The mount path is left as forImage derives it, and the tests count on /Volumes/ followed by the
// name. Without a library path, data is looked for in the whole mounted volume; with one, only in
// that folder.
LibraryImageRecord image(const std::string& name, std::optional<std::string> library = std::nullopt) {
    auto r = LibraryImageRecord::forImage("/Volumes/NAS/" + name + ".sparsebundle");
    r.libraryPath = std::move(library);
    return r;
}

// Two fields steer the tests: the application the record belongs to, where nullopt means none, and
// the external root, which decides the image it lies in. The rest is the same filler in each
// record.
ContainerMountRecord mountRecord(std::optional<std::string> bundle, const std::string& root) {
    ContainerMountRecord r;
    r.bundleIdentifier = std::move(bundle);
    r.externalRootPath = root;
    r.mountPointPath = home + "/Library/Containers/x";
    r.volumeUUID = "5B2C9A1E-0F4D-4C8B-9E1A-3D6F7A8B9C0D";
    return r;
}

// The destination decides which image holds the data; the original path under the home folder is
// the same for each record and plays no part in the choice.
ManagedDataLinkRecord linkRecord(std::optional<std::string> bundle, const std::string& destination) {
    ManagedDataLinkRecord r;
    r.bundleIdentifier = std::move(bundle);
    r.originalPath = home + "/Library/Application Support/Notes";
    r.destinationPath = destination;
    return r;
}

// An Info.plist with at most the stored image record. The bytes go in as they are, so a test can
// also store text that does not decode.
plist::Value info(std::optional<std::string> stored = std::nullopt) {
    plist::Value v{plist::Dictionary{}};
    if (stored) v.set(Preparation::imageRecordKey, plist::Data(stored->begin(), stored->end()));
    return v;
}

}  // namespace

TEST(PortalImageLaunchPlans, ContainmentGoesByWholeComponentsAndNothingLiesInTheRoot) {
    // Paths are compared by component after "." and ".." are resolved:
    // /Volumes/Other/../Apps/Notes.app becomes /Volumes/Apps/Notes.app and lies in /Volumes/Apps,
    // while AppsMore merely starts with the same letters. A folder contains itself. The root
    // contains nothing, as otherwise any path would count as lying in an image whose folder is
    // "/".
    struct Case {
        const char* path;
        const char* folder;
        bool contained;
    } cases[] = {
        {"/Volumes/Apps/Notes.app", "/Volumes/Apps", true},
        {"/Volumes/Apps", "/Volumes/Apps/", true},
        {"/Volumes/AppsMore/Notes.app", "/Volumes/Apps", false},
        {"/Volumes/Other/../Apps/Notes.app", "/Volumes/Apps", true},
        {"/Volumes/Apps/./x", "/Volumes/./Apps", true},
        {"/Volumes", "/Volumes/Apps", false},
        {"/anything", "/", false},
        {"/", "/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Preparation::contains(c.path, c.folder), c.contained) << c.path << " in " << c.folder;
}

TEST(PortalImageLaunchPlans, TheStubsOwnRecordComesFirstAndASecondNamingTheSameImageIsDropped) {
    const auto stubs = image("Apps");
    auto sameImage = stubs;
    sameImage.mountPath = "/Volumes/Elsewhere";
    auto sameFolder = image("Other");
    sameFolder.mountPath = stubs.mountPath;
    const std::string target = "/Volumes/Apps/Notes.app";
    // Either match is enough to drop the configured image: the same image at another mount path,
    // or another image at the same mount path. Two plans for one of these would handle the same
    // place twice.
    for (const auto& current : {sameImage, sameFolder}) {
        const auto plans = Preparation::plans({"com.example.notes", target, stubs}, current, {}, {});
        ASSERT_EQ(plans.size(), 1u);
        // Both variants differ from the stub's record in a field, so equality shows which of the
        // two survived.
        EXPECT_EQ(plans[0].image, stubs);
    }

    // Two images: each plan holds what of the target lies in its folder,
    // in the journal's order; records of no application never join.
    const auto data = image("Data", "/Volumes/Data/Library");
    // Only the first record joins the Data plan. The second names no application, the third names
    // another one, and the fourth belongs to the right application but lies in /Volumes/Data/two,
    // outside the image's library folder /Volumes/Data/Library.
    const std::vector<ContainerMountRecord> mounts{
        mountRecord("com.example.notes", "/Volumes/Data/Library/Containers/one"),  mountRecord(std::nullopt, "/Volumes/Data/Library/x"),
        mountRecord("com.example.other", "/Volumes/Data/Library/y"), mountRecord("com.example.notes", "/Volumes/Data/two")};
    // This image has no library path, so a link's destination anywhere below /Volumes/Apps counts.
    // The second link lies there too but names no application.
    const std::vector<ManagedDataLinkRecord> links{linkRecord("com.example.notes", "/Volumes/Apps/Support/Notes"),
                                                   linkRecord(std::nullopt, "/Volumes/Apps/Support/Other")};
    const auto plans = Preparation::plans({"com.example.notes", target, stubs}, data, mounts, links);
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[0].image, stubs);
    EXPECT_TRUE(plans[0].mounts.empty());
    ASSERT_EQ(plans[0].links.size(), 1u);
    EXPECT_EQ(plans[0].links[0].destinationPath, "/Volumes/Apps/Support/Notes");
    EXPECT_EQ(plans[1].image, data);
    ASSERT_EQ(plans[1].mounts.size(), 1u) << "the data folder of the image, not the image's volume";
    EXPECT_EQ(plans[1].mounts[0].externalRootPath, "/Volumes/Data/Library/Containers/one");

    // The target is outside the image, the stub carries no record, and the one mount inside the
    // image belongs to no application, so the configured image gets no plan.
    EXPECT_TRUE(Preparation::plans({"com.example.notes", "/Applications/Notes.app", std::nullopt}, stubs,
                                   {mountRecord(std::nullopt, "/Volumes/Apps/x")}, {})
                    .empty());
}

TEST(PortalImageLaunchPlans, TheMetadataNamesTheHelperOnlyWhenSomethingLiesInAnImage) {
    const auto current = image("Apps");
    // A program path outside an Applications folder. It does no harm as long as no helper has to
    // be named, which the first check shows.
    const std::string elsewhere = "/Users/tester/Downloads/Moorwick.app/Contents/MacOS/Moorwick";

    // Nothing in an image: no keys, wherever the program runs from.
    EXPECT_EQ(Preparation::metadata("/Volumes/Ext/Notes.app", "com.example.notes", info(), current, {}, {}, elsewhere, home),
              Preparation::Metadata{});

    // The bundle in the configured image.
    const auto inImage =
        Preparation::metadata("/Volumes/Apps/Notes.app", "com.example.notes", info(), current, {}, {}, installed, home);
    EXPECT_EQ(inImage.helperPath, installed);
    EXPECT_EQ(inImage.image, current);
    // Same input as just above except for the program's place: once the helper's path would be
    // written into the stub, a program outside an Applications folder is refused instead of being
    // recorded.
    EXPECT_THROW(
        Preparation::metadata("/Volumes/Apps/Notes.app", "com.example.notes", info(), current, {}, {}, elsewhere, home),
        AppInstallationLocationFailure);

    // Only its data in the image: the helper without a record.
    const auto dataOnly = Preparation::metadata("/Volumes/Ext/Notes.app", "com.example.notes", info(), current,
                                                {mountRecord("com.example.notes", "/Volumes/Apps/Containers/n")}, {}, installed,
                                                home);
    EXPECT_EQ(dataOnly.helperPath, installed);
    // The image record describes where the bundle lies. Here the bundle is on /Volumes/Ext and
    // only a container's root is in /Volumes/Apps, so the helper is named but no image is.
    EXPECT_FALSE(dataOnly.image);

    // The record the stub already carries, when the configured one no longer holds the bundle.
    const auto stored = image("Old");
    // The configured image is Apps, yet the bundle lies in /Volumes/Old. The stub's stored record
    // is decoded, found to hold the bundle and carried over, so rewriting the stub does not lose
    // it.
    const auto kept = Preparation::metadata("/Volumes/Old/Notes.app", "com.example.notes", info(stored.encoded()),
                                            current, {}, {}, installed, home);
    EXPECT_EQ(kept.image, stored);
    // A stored record that cannot be decoded stops the computation, even though the configured
    // image holds this bundle. matches() is more lenient and treats such a record as absent.
    EXPECT_THROW(Preparation::metadata("/Volumes/Apps/Notes.app", "com.example.notes", info("{not json"), current, {},
                                       {}, installed, home),
                 Error);
}

TEST(PortalImageLaunchPlans, TheKeysAreWrittenRemovedAndRecognized) {
    const Preparation::Metadata none;
    const Preparation::Metadata both{installed, image("Apps")};
    const Preparation::Metadata helperOnly{installed, std::nullopt};

    plist::Value dictionary = info();
    both.apply(dictionary);
    EXPECT_EQ(dictionary.string(Preparation::helperPathKey), installed);
    EXPECT_TRUE(both.matches(dictionary));
    // Both keys have to agree: the helper is the same here, but a record that is present does not
    // match metadata without one.
    EXPECT_FALSE(helperOnly.matches(dictionary));
    EXPECT_FALSE(none.matches(dictionary));
    // Applying empty metadata removes both keys rather than leaving them alone; otherwise a stub
    // whose application has left the image would go on naming the helper.
    none.apply(dictionary);
    EXPECT_EQ(dictionary.find(Preparation::helperPathKey), nullptr);
    EXPECT_EQ(dictionary.find(Preparation::imageRecordKey), nullptr);
    EXPECT_TRUE(none.matches(dictionary));
    EXPECT_FALSE(both.matches(dictionary));

    // A stored record that does not decode counts as none; a helper of another type too.
    plist::Value damaged = info("{not json");
    damaged.set(Preparation::helperPathKey, installed);
    EXPECT_TRUE(helperOnly.matches(damaged));
    EXPECT_FALSE(both.matches(damaged));
    // The number replaces the valid path under the same key. Both keys are now present but neither
    // can be read, and the dictionary matches empty metadata.
    damaged.set(Preparation::helperPathKey, int64_t{7});
    EXPECT_TRUE(none.matches(damaged));
}
