/*
 * Checks how DiskEjectionController answers questions about paths: whether one lies within
 * another, whether access to it is suppressed, whether a first ejection is offered, and which
 * external volume holds it. Most cases publish a hand-made State and then query the controller, so
 * no drive or service is needed. Only the last test attaches a disk, and it is skipped where that
 * is impossible. The two small builders fill in just the fields by which a pause and a disk are
 * matched: connection, volume UUIDs and mount paths.
 */
#include "volumes/ejection/DiskEjectionController.hpp"
#include "tests/support/WorldDisks.hpp"

#include <gtest/gtest.h>

using namespace moorwick;

namespace {

// A plain prefix test would put "/Volumes/Disk2/Apps" inside "/Volumes/Disk". The rows also fix
// that a trailing slash on the root makes no difference, that ".." is resolved before comparing,
// and that "/" contains everything, itself included.
TEST(DiskEjectionPaths, ContainmentComparesWholeNames) {
    struct Case {
        const char* path;
        const char* root;
        bool within;
    } cases[] = {
        {"/Volumes/Disk", "/Volumes/Disk/", true},
        {"/Volumes/Disk/Apps/x.app", "/Volumes/Disk", true},
        {"/Volumes/Disk2/Apps", "/Volumes/Disk", false},
        {"/Volumes/Disk/../Other", "/Volumes/Disk", false},
        {"/Volumes", "/Volumes/Disk", false},
        {"/Users/tester", "/", true},
        {"/", "/", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DiskEjectionController::pathIsWithin(c.path, c.root), c.within) << c.path << " in " << c.root;
}

DiskEjectionPauseStore::Pause pause(const std::string& connection, std::set<std::string> uuids,
                                    std::set<std::string> mounts) {
    // The id is derived from the connection, so pause("c1", ...) gets "id-c1"; the empty braces
    // leave the field between the volumes and the mount paths empty.
    return {"id-" + connection, "Drive", connection, std::move(uuids), {}, std::move(mounts)};
}

ExternalDiskInventory::Disk disk(const std::string& connection, std::set<std::string> uuids,
                                 std::set<std::string> mounts) {
    ExternalDiskInventory::Disk d;
    d.connectionID = connection;
    d.volumeUUIDs = std::move(uuids);
    d.mountPaths = std::move(mounts);
    return d;
}

TEST(DiskEjectionPaths, SuppressionAndFirstEjectFollowThePublishedState) {
    struct Case {
        const char* what;
        DiskEjectionController::State state;
        const char* path;
        // The two answers are separate. An active ejection or a paused image suppresses access
        // while the offer stays true; in this table the offer is withdrawn only where a drive's
        // pause applies to the path.
        bool suppressed;
        // The nested-volume rows list the outer disk first in one case and the inner first in the
        // other, so list order cannot decide. "/Volumes/Äußere/Innenhof" begins with the letters
        // of "/Volumes/Äußere/Innen" but is another name, so it falls to the outer disk c1, which
        // is paused.
        bool offered;
    } cases[] = {
        {"nothing known", {}, "/Volumes/A/Apps", false, true},
        {"a folder above the one being ejected is left alone too",
         {.activeEjectionPaths = {"/Volumes/A/Apps"}}, "/Volumes/A", true, true},
        {"a sibling of what is ejected is not", {.activeEjectionPaths = {"/Volumes/A"}}, "/Volumes/AB", false, true},
        {"a paused image's volume", {.imagePauses = {{"/Users/tester/Lib.sparsebundle", {"U1"}, {"/Volumes/Lib"}}}},
         "/Volumes/Lib/Apps", true, true},
        {"before any inventory, the pause's mount paths decide",
         {.pauses = {pause("c1", {"V1"}, {"/Volumes/A"})}}, "/Volumes/A/Apps", true, false},
        {"a disk seen with the paused connection",
         {.pauses = {pause("c1", {}, {})}, .availableDisks = {disk("c1", {"V1"}, {"/Volumes/B"})}}, "/Volumes/B/x",
         true, false},
        {"a disk sharing a volume with a pause",
         {.pauses = {pause("c9", {"V2"}, {})}, .availableDisks = {disk("c1", {"V1", "V2"}, {"/Volumes/B"})}},
         "/Volumes/B", true, false},
        {"the disk that holds the path decides over stale mount paths",
         {.pauses = {pause("c9", {"V9"}, {"/Volumes/B"})}, .availableDisks = {disk("c1", {"V1"}, {"/Volumes/B"})}},
         "/Volumes/B", false, true},
        {"a path on a volume mounted inside another belongs to the inner disk",
         {.pauses = {pause("c1", {}, {})},
          .availableDisks = {disk("c1", {"V1"}, {"/Volumes/Äußere"}), disk("c2", {"V2"}, {"/Volumes/Äußere/Innen"})}},
         "/Volumes/Äußere/Innen/Apps", false, true},
        {"and one beside the inner volume to the outer one",
         {.pauses = {pause("c1", {}, {})},
          .availableDisks = {disk("c2", {"V2"}, {"/Volumes/Äußere/Innen"}), disk("c1", {"V1"}, {"/Volumes/Äußere"})}},
         "/Volumes/Äußere/Innenhof", true, false},
        {"two disks listing one mount path name no disk",
         {.pauses = {pause("c1", {}, {"/Volumes/B"})},
          .availableDisks = {disk("c1", {}, {"/Volumes/B"}), disk("c2", {}, {"/Volumes/B"})}},
         "/Volumes/B", true, false},
    };
    for (auto& c : cases) {
        // A new controller for each row keeps one row's pauses from reaching the next.
        DiskEjectionController controller;
        controller.publish(c.state);
        EXPECT_EQ(controller.suppressesVolumeAccess(std::string(c.path)), c.suppressed) << c.what;
        EXPECT_EQ(controller.offersInitialEjection(std::string(c.path)), c.offered) << c.what;
    }
    DiskEjectionController controller;
    // Nothing has been published here, and the first row shows that a real path would then be
    // offered an ejection; the refusal therefore comes from the missing path alone.
    EXPECT_FALSE(controller.suppressesVolumeAccess(std::nullopt));
    EXPECT_FALSE(controller.offersInitialEjection(std::nullopt));
}

TEST(DiskEjectionPaths, ObserversHearEveryPublication) {
    DiskEjectionController controller;
    int heard = 0;
    const auto token = controller.addObserver([&] { ++heard; });
    // The observer runs inside publish, with no queue to drain. Once its token is removed the
    // second publication goes unheard, which leaves the count at 1.
    controller.publish({.isWorking = true});
    controller.removeObserver(token);
    controller.publish({});
    EXPECT_EQ(heard, 1);
}

TEST(DiskEjectionPaths, TheExternalVolumeRootIsTheLongestMountHoldingThePath) {
    if (!test::worldCanAttachDisks()) GTEST_SKIP() << "needs a world that attaches disks";
    // Paths on the system's own volumes have no external root, even below "/System/Volumes/Data".
    EXPECT_FALSE(DiskEjectionController::mountedExternalVolumeRoot("/Users/tester"));
    EXPECT_FALSE(DiskEjectionController::mountedExternalVolumeRoot("/System/Volumes/Data/Users"));
    const std::string volume = test::attachWorldDisk("Root Probe");
    EXPECT_EQ(DiskEjectionController::mountedExternalVolumeRoot(volume + "/Apps/x.app"), volume);
    // The root comes back without the trailing slash of the path asked about.
    EXPECT_EQ(DiskEjectionController::mountedExternalVolumeRoot(volume + "/"), volume);
    test::detachWorldDisk("Root Probe");
    // The same kind of path gives no root after the detach: the answer follows what is mounted
    // now, not the form of the path.
    EXPECT_FALSE(DiskEjectionController::mountedExternalVolumeRoot(volume + "/Apps"));
}

}  // namespace
