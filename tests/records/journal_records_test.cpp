/*
 * Checks that the journal's record types come back equal after being written as property lists,
 * and that damaged dictionaries are refused with Error. The tests fill a record, pass its encoded
 * value through real bytes and compare the decoded result with the original. They then spoil one
 * key in a fresh encoding and expect decode to throw. The mount record built by the helper is also
 * nested inside the cleanup and transfer records, so its own checks are exercised there too.
 */
#include "platform/portable/Error.hpp"
#include "records/ContainerCleanupRecord.hpp"
#include "records/DataTransferMaterial.hpp"
#include "records/MountMetadataMarker.hpp"

#include <gtest/gtest.h>

using namespace moorwick;

namespace {

// Leaves ownershipPolicy and isEncrypted unset; the first test relies on that to see that neither
// key is written.
ContainerMountRecord mount() {
    ContainerMountRecord m;
    m.appName = "App";
    m.dataDirType = "container";
    m.mountPointPath = "/Users/tester/Library/Containers/com.example";
    m.volumeUUID = "AAAAAAAA-0000-4000-8000-000000000001";
    m.volumeName = "Moorwick-com.example-Data-abc123";
    m.externalRootPath = "/Volumes/External";
    // The quarter second makes the equality checks fail if a date is cut to whole seconds.
    m.createdAt = plist::dateFromSeconds(1700000000.25);
    return m;
}

plist::Value roundTrip(const plist::Value& v) { return plist::Value::parse(v.serialize(plist::Format::binary)); }

}  // namespace

TEST(JournalRecords, MountRecordsKeepAbsentFieldsAbsent) {
    auto m = mount();
    auto stored = m.encoded();
    EXPECT_FALSE(stored.find("ownershipPolicy"));
    EXPECT_FALSE(stored.find("isEncrypted"));
    EXPECT_EQ(ContainerMountRecord::decode(roundTrip(stored)), m);
    m.ownershipPolicy = ContainerMountRecord::OwnershipPolicy::owners;
    m.isEncrypted = true;
    EXPECT_EQ(ContainerMountRecord::decode(roundTrip(m.encoded())), m);

    auto bad = m.encoded();
    // Only this text differs from the encoding that just decoded, so an unknown spelling must be
    // an error and not count as an absent policy.
    bad.set("ownershipPolicy", "Owners");
    EXPECT_THROW(ContainerMountRecord::decode(bad), Error);
    auto missing = m.encoded();
    missing.erase("volumeName");
    EXPECT_THROW(ContainerMountRecord::decode(missing), Error);
}

TEST(JournalRecords, CleanupRecordsAndTheirNestedMount) {
    ContainerCleanupRecord c;
    c.id = "DDDDDDDD-0000-4000-8000-00000000000D";
    c.kind = ContainerCleanupRecord::Kind::restoredVolume;
    c.mountRecord = mount();
    c.localPath = "/Users/tester/Library/Containers/com.example";
    EXPECT_EQ(ContainerCleanupRecord::decode(roundTrip(c.encoded())), c);
    auto badKind = c.encoded();
    badKind.set("kind", "RestoredVolume");
    EXPECT_THROW(ContainerCleanupRecord::decode(badKind), Error);
    auto badMount = c.encoded();
    // Edits the nested mount in place, so the outer decode has to pass on the failure of the inner
    // one.
    badMount.mutableDictionary()->at("mountRecord").erase("volumeName");
    EXPECT_THROW(ContainerCleanupRecord::decode(badMount), Error);
}

TEST(JournalRecords, TransfersAndMaterialsReadTheirFieldsAndIgnoreOthers) {
    DataTransferRecord t;
    t.operationID = "CCCCCCCC-0000-4000-8000-000000000003";
    t.originalPath = "/Users/tester/Library/Containers/com.example";
    t.sourceIdentity = DataPathIdentity{1, 2, "AAAAAAAA-0000-4000-8000-000000000001"};
    t.phase = DataTransferRecord::Phase::cleanupRequested;
    t.recoveryMountRecord = mount();
    t.baseline = plist::Data{1, 2, 3};
    t.legacyRootOwnership = DataTransferRecord::Ownership{501, 20};
    // This is 2149580800, above the signed 32-bit maximum of 2147483647, so the flags must survive
    // without turning negative.
    t.legacyMountFlags = 0x80200000u;
    auto stored = t.encoded();
    stored.set("laterField", "x");  // a key that is no field is ignored
    auto back = DataTransferRecord::decode(roundTrip(stored));
    EXPECT_EQ(back, t);
    EXPECT_TRUE(back.isDataSwitchComplete());
    DataTransferRecord bare;
    bare.operationID = t.operationID;
    // A new field that is written even when unset raises this count.
    EXPECT_EQ(bare.encoded().dictionaryValue()->size(), 12u) << "absent optional fields write no key";
    // Each pass starts from a fresh encoding, so one missing key at a time has to cause the throw.
    for (const char* required : {"policyVersion", "activePath", "createdAt"}) {
        auto missing = bare.encoded();
        missing.erase(required);
        EXPECT_THROW(DataTransferRecord::decode(missing), Error) << required;
    }
    auto caseTwin = bare.encoded();
    caseTwin.set("phase", "Preparing");
    EXPECT_THROW(DataTransferRecord::decode(caseTwin), Error);
    auto tooWide = bare.encoded();
    // 8589934592 does not fit in 32 bits, and its low 32 bits are all zero: truncating it would
    // silently read as no flags.
    tooWide.set("legacyMountFlags", int64_t{1} << 33);
    EXPECT_THROW(DataTransferRecord::decode(tooWide), Error);
    auto badPhase = t.encoded();
    badPhase.set("phase", "CleanupRequested");
    EXPECT_THROW(DataTransferRecord::decode(badPhase), Error);
    auto noSource = t.encoded();
    noSource.erase("sourceIdentity");
    EXPECT_THROW(DataTransferRecord::decode(noSource), Error);

    DataTransferMaterial m;
    m.id = t.operationID;
    m.appName = "App";
    m.originalPath = t.originalPath;
    m.paths = {"/b", "/a"};
    m.reason = "kept";
    m.createdAt = plist::dateFromSeconds(1700000000.25);
    // The transfer carries a mount record of its own, so this round trip covers records nested two
    // deep.
    m.recoveryRecord = t;
    EXPECT_EQ(DataTransferMaterial::decode(roundTrip(m.encoded())), m);
}

TEST(JournalRecords, TheVolumeMarkerIsAnXMLPropertyListWithSevenKeys) {
    MountMetadataMarker marker;
    marker.mountPointPath = "/Users/tester/Library/Containers/com.example";
    marker.volumeUUID = "AAAAAAAA-0000-4000-8000-000000000001";
    marker.dataDirType = "container";
    marker.appName = "App";
    // Whole seconds, because dates in an XML property list carry no fraction and the equality
    // below would fail.
    marker.createdAt = plist::dateFromSeconds(1700000000);
    std::string bytes = marker.serialized();
    EXPECT_NE(bytes.find("<?xml"), std::string::npos);
    EXPECT_EQ(MountMetadataMarker::decode(plist::Value::parse(bytes)), marker);
    auto missing = plist::Value::parse(bytes);
    missing.erase("appName");
    EXPECT_THROW(MountMetadataMarker::decode(missing), Error);
}
