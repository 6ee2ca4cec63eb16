/*
 * Follows external disks through a registry file that each test rewrites and that an environment
 * variable points to. The monitor watches the file and passes changes to a stream holding at most
 * one pending signal; the state query looks up a single attachment by its connection identifier.
 * The registry must exist and the variable be set before a monitor is made, so each test begins
 * with both.
 */
#include "core/volumes/ExternalDiskInventory.hpp"
#include "core/volumes/PhysicalDiskMonitor.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace moorwick;
using namespace moorwick::test;

namespace {

struct Registry {
    // The body runs after the members below are initialised, so the path is already known here.
    Registry() { ::setenv("MOORWICK_HOST_REGISTRY", path.c_str(), 1); }
    ~Registry() { ::unsetenv("MOORWICK_HOST_REGISTRY"); }
    // The host rewrites the registry by renaming a new file into place.
    void write(const std::string& disks) {
        // The argument is the inside of a JSON array, so an empty string writes a registry without
        // disks.
        writeFile(dir / "next.json", R"({"version":1,"disks":[)" + disks + "]}");
        ::rename((dir / "next.json").c_str(), path.c_str());
    }
    TempDir dir;
    // Must stay below the folder: members are initialised in the order of declaration, and this
    // one uses it.
    std::string path = dir / "registry.json";
};

const char* attached =
    R"({"name":"External","uuid":"1D2C3B4A-0000-4000-8000-000000000001","identifier":"disk4","internal":false,"attached":true,"volumes":[]})";

}  // namespace

TEST(PhysicalDiskMonitor, SignalsAttachAndDetachKeepingOnlyTheNewest) {
    Registry registry;
    registry.write("");
    auto monitor = PhysicalDiskMonitor::make();
    auto stream = monitor->changes();
    // The state found at the start is no change and gives no signal.
    EXPECT_FALSE(stream->next(0.1));
    registry.write(attached);
    EXPECT_TRUE(stream->next(60.0));
    // Each change is awaited before the next is made, so the two arrive as two
    // signals however the watch batches its events.
    registry.write("");
    // The count covers signals already taken: the first attach makes one, this detach two, the
    // next attach three. Only the last two are still untaken, and they merge into a single pending
    // signal.
    ASSERT_TRUE(eventually([&] { return stream->received() == 2; }));
    registry.write(attached);
    ASSERT_TRUE(eventually([&] { return stream->received() == 3; }));
    EXPECT_TRUE(stream->next(60.0));
    EXPECT_FALSE(stream->next(0.1)) << "several changes leave one pending signal";
}

TEST(PhysicalDiskMonitor, OneStreamAtATimeAndStoppingIsIdempotent) {
    Registry registry;
    registry.write("");
    auto monitor = PhysicalDiskMonitor::make();
    monitor->stop();  // never started
    auto first = monitor->changes();
    {
        auto second = monitor->changes();
        registry.write(attached);
        EXPECT_FALSE(second->next(0.3)) << "a second stream stays silent";
    }
    // The result is ignored on purpose. The call only empties the stream, so that the silence
    // expected below cannot be broken by the earlier attach.
    first->next(0.3);  // the signal that came while both lived
    registry.write("");
    // The second stream ended with its block and took the shared monitoring with it, although the
    // first stream is still alive.
    EXPECT_FALSE(first->next(0.3)) << "ending any stream stops monitoring";
    monitor->stop();
    monitor->stop();
}

TEST(PhysicalDiskState, NamesOneAttachmentOfOneBoot) {
    Registry registry;
    registry.write(attached);
    auto boot = ExternalDiskInventory::currentBootSessionUUID();
    ASSERT_TRUE(boot);
    auto connection = ExternalDiskInventory::connectionID("disk4");
    ASSERT_TRUE(connection);
    // The identifier is the boot session, a colon and the entry. The entry is cut out here to be
    // joined to another boot below.
    std::string entry = connection->substr(connection->find_last_of(':') + 1);
    EXPECT_EQ(queryPhysicalDiskState(*connection), PhysicalDiskState::online);
    // A well-formed number that belongs to no attached disk means offline.
    EXPECT_EQ(queryPhysicalDiskState(*boot + ":4343"), PhysicalDiskState::offline);
    EXPECT_EQ(queryPhysicalDiskState("00000000-0000-0000-0000-000000000000:" + entry), PhysicalDiskState::offline)
        << "an identifier of an earlier boot";
    registry.write("");
    EXPECT_EQ(queryPhysicalDiskState(*connection), PhysicalDiskState::offline) << "detached";
    // Text that cannot be read as a boot session and a number gives unknown, so a malformed
    // identifier is not mistaken for a detached disk.
    EXPECT_EQ(queryPhysicalDiskState(*boot + ":abc"), PhysicalDiskState::unknown);
    EXPECT_EQ(queryPhysicalDiskState("no-colon"), PhysicalDiskState::unknown);
    EXPECT_EQ(queryPhysicalDiskState(*boot + ":"), PhysicalDiskState::unknown);
}
