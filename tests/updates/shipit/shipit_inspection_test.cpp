// Whether ShipIt tried and failed to install a staged update into the moved
// copy: every reason a record with ShipIt's files is not taken over, the
// records that yield nothing at all, and the receipt loop that recognises a
// takeover already done and a later request for the same update.
#include "tests/updates/support/ShipItWorld.hpp"
#include "updates/shipit/ShipItRecoveryCoding.hpp"

#include <gtest/gtest.h>

#include <utime.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

using Recovery = ShipItUpdateRecovery;
using Reason = Recovery::SkipObservation::Reason;
using Kind = Recovery::InspectionResult::Kind;

AppSearchRecord onlyRecord(ShipItWorld& w) { return w.records.loadRecords().at(0); }

void setRecord(ShipItWorld& w, const AppSearchRecord& record) {
    writeFile(w.dir / "app-search-records.json", AppSearchRecordStore::encode({record}));
}

void rewriteLog(const shipit_updater::Staged& s, const std::string& body) {
    writeFile(s.log, std::string("2024-01-31 10:20:30.123 ShipIt[501:7] Detected this as an install request\n") + body);
}

}  // namespace

TEST(ShipItInspection, EveryReasonARecordWithShipItFilesIsNotTakenOver) {
    struct Case {
        const char* name;
        std::function<void(ShipItWorld&, shipit_updater::Staged&)> edit;
        Reason reason;
    } cases[] = {
        {"no portal leads there", [](ShipItWorld& w, auto&) { std::filesystem::remove_all(w.portal); makeDirectories(w.portal); },
         Reason::portalMismatch},
        {"another volume", [](ShipItWorld& w, auto&) { auto r = onlyRecord(w); r.volumeUUID = "00000000-0000-0000-0000-000000000000"; setRecord(w, r); },
         Reason::volumeUUIDMismatch},
        {"no state file", [](ShipItWorld&, auto& s) { std::filesystem::remove(s.state); }, Reason::missingStateFile},
        {"a state that is no request", [](ShipItWorld&, auto& s) { writeFile(s.state, "<plist/>"); }, Reason::invalidStateFormat},
        {"another application's request",
         [](ShipItWorld& w, auto& s) { writeFile(s.state, shipit_updater::requestJSON(s.update, w.target, "com.example.other", false)); },
         Reason::bundleIdentifierMismatch},
        {"a request for another place",
         [](ShipItWorld& w, auto& s) { writeFile(s.state, shipit_updater::requestJSON(s.update, w.library + "/Other.app", ShipItWorld::identifier, false)); },
         Reason::targetPathMismatch},
        {"an update outside an update folder",
         [](ShipItWorld& w, auto& s) {
             const std::string other = s.folder + "/other/Chatterbox.app";
             makeDirectories(s.folder + "/other");
             std::filesystem::rename(s.update, other);
             writeFile(s.state, shipit_updater::requestJSON(other, w.target, ShipItWorld::identifier, false));
         },
         Reason::updateBundleOutsideCache},
        {"an update reached through a link",
         [](ShipItWorld& w, auto& s) {
             makeLink(s.folder + "/update.link", path_components::parent(s.update));
             writeFile(s.state, shipit_updater::requestJSON(s.folder + "/update.link/Chatterbox.app", w.target,
                                                            ShipItWorld::identifier, false));
         },
         Reason::updateBundleOutsideCache},
        {"no log", [](ShipItWorld&, auto& s) { std::filesystem::remove(s.log); }, Reason::missingStderrLog},
        {"no install request", [](ShipItWorld&, auto& s) { writeFile(s.log, "ShipIt quitting\n"); }, Reason::missingInstallMarker},
        {"ShipIt still at work", [](ShipItWorld& w, auto& s) { rewriteLog(s, "Installation error: x " + w.target + "\n"); },
         Reason::missingQuitMarker},
        {"no error", [](ShipItWorld& w, auto& s) { rewriteLog(s, "Installed " + w.target + "\nShipIt quitting\n"); },
         Reason::unrecognizedErrorMarker},
        {"an attempt for another copy",
         [](ShipItWorld& w, auto& s) { rewriteLog(s, "Installation error: at " + w.library + "/Other.app\nShipIt quitting\n"); },
         Reason::logTargetMismatch},
        {"a log older than the request",
         [](ShipItWorld&, auto& s) {
             utimbuf old{0, 946684800};
             ::utime(s.log.c_str(), &old);
         },
         Reason::logOlderThanState},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShipItWorld w;
        if (!w.ready()) GTEST_SKIP() << "needs a world that can attach an external disk";
        w.moveOut();
        auto staged = w.offerUpdate();
        c.edit(w, staged);
        auto recovery = w.service();
        auto result = recovery->inspectInstallation(onlyRecord(w));
        ASSERT_EQ(result.kind, Kind::skipped);
        ASSERT_TRUE(result.skip);
        EXPECT_EQ(result.skip->reason, c.reason) << Recovery::SkipObservation::rawValue(result.skip->reason);
        EXPECT_EQ(result.skip->bundleIdentifier, ShipItWorld::identifier);
        EXPECT_EQ(result.skip->fingerprint, Recovery::cacheFingerprint(staged.folder));
    }
}

TEST(ShipItInspection, ARecordWithoutShipItFilesOrNotEligibleYieldsNothing) {
    ShipItWorld w;
    if (!w.ready()) GTEST_SKIP() << "needs a world that can attach an external disk";
    w.moveOut();
    auto recovery = w.service();
    std::filesystem::remove_all(w.portal);
    EXPECT_EQ(recovery->inspectInstallation(onlyRecord(w)).kind, Kind::none) << "no ShipIt files: never a skip";
    auto record = onlyRecord(w);
    record.externalPath = w.dir / "Gone/Chatterbox.app";
    makeDirectories(shipit_updater::folderFor(w.caches, ShipItWorld::identifier));
    writeFile(shipit_updater::folderFor(w.caches, ShipItWorld::identifier) + "/ShipIt_stderr.log", "x");
    w.relocation().createMacOSStubPortal(w.portal, w.target, false);
    EXPECT_EQ(recovery->inspectInstallation(record).skip->reason, Reason::portalMismatch);
    for (auto edit : std::vector<std::function<void(AppSearchRecord&)>>{
             [](AppSearchRecord& r) { r.lifecycle = AppSearchLifecycle::restored; },
             [](AppSearchRecord& r) { r.expectsLocalEntry = false; },
             [](AppSearchRecord& r) { r.targetBundleIdentifier = "com.example.with space"; },
             [](AppSearchRecord& r) { r.volumeUUID.reset(); }}) {
        auto r = onlyRecord(w);
        edit(r);
        EXPECT_EQ(recovery->inspectInstallation(r).kind, Kind::none);
    }
}

TEST(ShipItInspection, AnOversizedStateFailsThatRecordAloneAndTheScanGoesOn) {
    ShipItWorld w;
    if (!w.ready()) GTEST_SKIP() << "needs a world that can attach an external disk";
    w.moveOut();
    auto staged = w.offerUpdate();
    auto record = onlyRecord(w);
    // A second application whose state file is too large to read.
    AppSearchRecord big = record;
    big.localPath = w.local + "/Big.app";
    big.targetBundleIdentifier = "com.example.big";
    w.relocation().createMacOSStubPortal(big.localPath, w.target, false);
    makeDirectories(shipit_updater::folderFor(w.caches, "com.example.big"));
    writeFile(shipit_updater::folderFor(w.caches, "com.example.big") + "/ShipItState.plist", std::string(1048577, ' '));
    writeFile(w.dir / "app-search-records.json", AppSearchRecordStore::encode({big, record}));
    auto recovery = w.service();
    EXPECT_THROW(recovery->inspectInstallation(big), Error);
    auto scan = recovery->scanCandidates();
    ASSERT_EQ(scan.candidates.size(), 1u);
    EXPECT_EQ(scan.candidates[0].request.bundleIdentifier, ShipItWorld::identifier);
}

TEST(ShipItInspection, AFinishedTakeoverIsRecognisedAndALaterRequestIsANewTakeover) {
    ShipItWorld w;
    if (!w.ready()) GTEST_SKIP() << "needs a world that can attach an external disk";
    w.moveOut();
    auto staged = w.offerUpdate("2.0", "200");
    auto recovery = w.service();
    auto first = w.candidate(*recovery);
    ASSERT_TRUE(recovery->recover(first, std::nullopt, ShipItWorld::ignoreSteps()));

    // ShipIt is asked again with the very same request bytes for a newer
    // download of the same name, and fails again after the takeover.
    writeFile(staged.state, first.requestBytes);
    std::filesystem::remove_all(staged.update);
    ShipItWorld::makeApp(staged.update, "3.0", "300", "MWTEST0001");
    shipit_updater::install(staged.state, staged.update, w.target, ShipItWorld::identifier);
    auto result = recovery->inspectInstallation(onlyRecord(w));
    ASSERT_EQ(result.kind, Kind::matched);
    EXPECT_EQ(result.candidate->recoveryNumber, 2);
    EXPECT_FALSE(result.receipt);

    // The same situation with the staged update gone yields the finished takeover.
    std::filesystem::remove_all(staged.update);
    result = recovery->inspectInstallation(onlyRecord(w));
    ASSERT_EQ(result.kind, Kind::matched);
    EXPECT_FALSE(result.candidate->recoveryNumber);
    ASSERT_TRUE(result.receipt);
    EXPECT_TRUE(result.receipt->complete);

    // A receipt under the key that holds an older copy of the record is a mismatch.
    auto receipt = *result.receipt;
    receipt.candidate.record.name = "Chatterbox (older)";
    writeFile(recovery->receiptPath(first), shipit_coding::encodeReceipt(receipt));
    EXPECT_EQ(recovery->inspectInstallation(onlyRecord(w)).skip->reason, Reason::receiptMismatch);
}
