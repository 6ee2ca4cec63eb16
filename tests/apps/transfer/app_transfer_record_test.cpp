// The transfer record's stored form and the follow-ups it derives: every
// process reads the same record, so a key that is not read back exactly, or
// a task derived from the wrong state, would strand or misreport a move.
#include "apps/transfer/AppTransferRecord.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using Kind = AppTransferPendingTask::Kind;

namespace {

// Identities built here differ only in the inode, so two fields that hold different numbers cannot
// be swapped in the stored form and still compare equal.
DataPathIdentity id(uint64_t inode) { return DataPathIdentity{uint64_t{16777220}, inode, std::string("7D2E0000-0000-4000-8000-000000000001")}; }

// A move that has not switched yet: neither a phase nor a commit time is set, and the optional
// portal fields stay absent, so a test sets only what it is about. The identities 10, 11 and 12
// keep the source, its parent and the destination's parent apart.
AppTransferRecord sample() {
    AppTransferRecord r;
    r.operationID = "0F6C9A3E-1B2D-4C5E-8F90-A1B2C3D4E5F6";
    r.appName = "Sample";
    r.sourcePath = "/Applications/Sample.app";
    r.destinationPath = "/Volumes/Ext/Applications/Sample.app";
    r.sourceIdentity = id(10);
    r.sourceParentIdentity = id(11);
    r.destinationParentIdentity = id(12);
    r.createdAt = plist::now();
    r.stagePath = "/Volumes/Ext/Applications/.moorwick-transfer-AAAA";
    r.applicationPaths = {""};
    return r;
}

// A move with nothing left to do. Each flag set here closes one follow-up, so pendingTasks() is
// empty until a case undoes something, and the tasks a case then lists come from its own change.
AppTransferRecord switched() {
    AppTransferRecord r = sample();
    r.phase = AppTransferRecord::Phase::committed;
    r.committedAt = plist::now();
    r.signatureFactsCommitted = true;
    r.dockSynchronized = true;
    r.stagingCleanupComplete = true;
    return r;
}

// Keeps the order and any repeats, so a comparison also checks in which order tasks are listed and
// how many there are of a kind.
std::vector<Kind> kinds(const AppTransferRecord& r) {
    std::vector<Kind> out;
    for (const auto& t : r.pendingTasks()) out.push_back(t.kind);
    return out;
}

}  // namespace

// A field left at its default could be dropped by the encoding and still compare equal after
// decoding, so the optional and nested fields are filled before the round trip.
TEST(AppTransferRecord, EveryFieldSurvivesTheStoredForm) {
    AppTransferRecord r = sample();
    r.portalStagePath = "/Applications/.moorwick-entry-BBBB";
    r.portalKind = "stubPortal";
    r.signatureChecks = {{"", true}};
    r.signatureRelocations = {{"", SignatureFactRelocation{plist::Value(plist::Dictionary{{"fact", "x"}})}}};
    r.successorActivation = AppTransferActivation{r.operationID, r.destinationPath, id(20), id(12)};
    r.predecessorActivations = std::vector<AppTransferPredecessor>{{r.operationID, *r.successorActivation}};
    r.candidateIdentity = id(21);
    AppUpdateProtectionRelocation protection{"A1B2C3D4-0000-4000-8000-000000000002", r.sourcePath, id(10), {{"", id(10)}, {"Contents", id(13)}}, true};
    // One half of the recovery stays absent: an optional inside a nested value must come back as
    // absent, not as an empty value.
    r.protectionRecovery = AppTransferProtectionRecovery{protection, std::nullopt};
    r.committedAt = plist::now();
    r.homebrewRoutingFinished = false;
    // The paths, the identities (30 and 31) and the two flags differ within each pair, so reading
    // one under the other's key breaks the equality.
    r.cleanupItems = {{"C1B2C3D4-0000-4000-8000-000000000003", AppTransferCleanupItem::Role::replacedDestination,
                       "/x", "/y", id(30), id(31), "existing", true, false, std::string("failed")}};
    AppTransferBaseline baseline;
    baseline.linkTarget = "/Volumes/Ext/Applications/Sample.app";
    baseline.linkIdentity = id(40);
    r.legacyPortals = {{"/Applications/Old.app", "/Volumes/Ext/Old.app", id(41), id(42), "portal", baseline,
                        "D1B2C3D4-0000-4000-8000-000000000004", false, true, false, std::nullopt}};
    r.unclaimedPaths = {"/Applications/.moorwick-entry-CCCC"};
    r.recoverableReason = "stopped";

    // Goes through real binary bytes instead of handing the value tree straight to decode, so a
    // value the binary format cannot carry exactly would show as well.
    auto bytes = r.encoded().serialize(plist::Format::binary);
    EXPECT_EQ(AppTransferRecord::decode(plist::Value::parse(bytes)), r);
}

TEST(AppTransferRecord, DecodingRequiresEveryRequiredKeyOnly) {
    plist::Value stored = sample().encoded();
    stored.set("futureKey", "ignored");
    EXPECT_NO_THROW(AppTransferRecord::decode(stored)) << "unknown keys are ignored, absent optionals are fine";

    // Each pass damages a fresh copy, so exactly one key is missing. The sample has no cleanup
    // items, yet a missing cleanupItems is refused, not read as an empty list.
    for (const char* key : {"applicationPaths", "createdAt", "phase", "switchIntentRecorded", "cleanupItems"}) {
        plist::Value damaged = stored;
        damaged.erase(key);
        EXPECT_THROW(AppTransferRecord::decode(damaged), Error) << key;
    }
    plist::Value badPhase = stored;
    badPhase.set("phase", "Copying");
    EXPECT_THROW(AppTransferRecord::decode(badPhase), Error);
    plist::Value badOptional = stored;
    badOptional.set("portalKind", 3);
    EXPECT_THROW(AppTransferRecord::decode(badOptional), Error) << "a present optional key must have its type";
}

TEST(AppTransferRecord, PendingTasksFollowTheRecordsState) {
    struct Case {
        const char* what;
        std::function<void(AppTransferRecord&)> change;
        std::vector<Kind> expected;
    };
    const Case cases[] = {
        {"finished", [](AppTransferRecord&) {}, {}},
        {"switched, record not committed", [](AppTransferRecord& r) { r.phase = AppTransferRecord::Phase::switching; },
         {Kind::recordCommit}},
        {"predecessors keep the commit open",
         [](AppTransferRecord& r) { r.predecessorActivations = std::vector<AppTransferPredecessor>{{}}; }, {Kind::recordCommit}},
        {"protection of a copy moved on by a later transfer",
         [](AppTransferRecord& r) {
             r.protectDestination = true;
             // An empty activation is enough: its presence alone drops the protection task that
             // the next case, without a successor, expects.
             r.successorActivation = AppTransferActivation{};
         },
         {}},
        {"protection pending", [](AppTransferRecord& r) { r.protectDestination = true; }, {Kind::updateProtection}},
        {"everything open",
         [](AppTransferRecord& r) {
             // The commit time from switched() stays set, so this is a move already switched whose
             // record is still open, unlike the copying case below, which clears it.
             r.phase = AppTransferRecord::Phase::switching;
             r.signatureFactsCommitted = r.dockSynchronized = r.stagingCleanupComplete = false;
             r.cleanupItems = {{}, {}};
             // Two cleanup items, one of them completed, give a single oldCopy task; the error
             // left on the completed one adds nothing.
             r.cleanupItems[1].completed = true;
             r.cleanupItems[1].lastError = "ignored once completed";
             r.legacyPortals = {{}};
             // Retiring the old portal does not by itself close its task: a portal task is still
             // expected.
             r.legacyPortals[0].retired = true;
             r.unclaimedPaths = {"/a"};
         },
         {Kind::recordCommit, Kind::signatureFacts, Kind::dock, Kind::oldCopy, Kind::portal, Kind::unclaimedArtifact,
          Kind::staging}},
        {"not switched", [](AppTransferRecord& r) {
             r.committedAt.reset();
             r.phase = AppTransferRecord::Phase::copying;
         }, {Kind::prepare}},
        {"cancelled", [](AppTransferRecord& r) {
             r.committedAt.reset();
             r.phase = AppTransferRecord::Phase::cancelled;
             // A cancelled move lists neither its open staging cleanup nor its open cleanup item,
             // only one task for each of the two unclaimed paths.
             r.stagingCleanupComplete = false;
             r.cleanupItems = {{}};
             r.unclaimedPaths = {"/a", "/b"};
         }, {Kind::unclaimedArtifact, Kind::unclaimedArtifact}},
    };
    for (const auto& c : cases) {
        AppTransferRecord r = switched();
        c.change(r);
        EXPECT_EQ(kinds(r), c.expected) << c.what;
    }

    AppTransferRecord waiting = sample();
    waiting.recoverableReason = "磁盘已断开";
    auto tasks = waiting.pendingTasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].message, "磁盘已断开") << "a stored reason is shown as stored";
    EXPECT_EQ(tasks[0].id(), "prepare:/Applications/Sample.app");
    // The id is the kind, a colon and the path; without a path the colon stays, with nothing after
    // it.
    EXPECT_EQ((AppTransferPendingTask{Kind::dock, std::nullopt, "m"}.id()), "dock:");
}

TEST(AppTransferRecord, PendingMessageAndStagedPortal) {
    AppTransferResult result;
    // Task messages come before warnings, and empty or repeated texts are dropped: "same", "same",
    // "", "other", "same" becomes two lines, "same" and "other".
    result.pendingTasks = {{Kind::dock, std::nullopt, "same"}, {Kind::staging, std::string("/s"), "same"}};
    result.warnings = {"", "other", "same"};
    EXPECT_EQ(result.pendingMessage(), "same\nother");
    EXPECT_EQ(AppTransferResult{}.pendingMessage(), std::nullopt);

    AppTransferRecord r = sample();
    EXPECT_EQ(r.stagedPortalPath(), std::nullopt);
    // The staged portal lies inside the stage folder under the bundle's own file name, so the path
    // exists only once a stage folder is recorded.
    r.portalStagePath = "/Applications/.moorwick-entry-1234";
    EXPECT_EQ(r.stagedPortalPath(), "/Applications/.moorwick-entry-1234/Sample.app");
}
