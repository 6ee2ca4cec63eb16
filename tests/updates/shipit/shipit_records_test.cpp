// The takeover's records: receipts written whole and read strictly, the key
// that names every file of a takeover, the rollback files that hold a
// candidate back, the applications that are watched, and the bounded reads
// every record goes through.
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"
#include "updates/shipit/ShipItRecoveryCoding.hpp"
#include "updates/shipit/ShipItUpdateRecovery.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

using Recovery = ShipItUpdateRecovery;

Recovery::Candidate sampleCandidate() {
    Recovery::Candidate c;
    c.record = AppSearchRecord{"Chatterbox", "/Applications/Chatterbox.app", "/Volumes/Ext/Chatterbox.app",
                               std::string("7D2E0000-0000-0000-0000-000000000001"), true, AppSearchLifecycle::migrated,
                               std::nullopt, std::string("com.example.chatterbox"), std::nullopt};
    c.request = {"file:///Users/tester/Library/Caches/com.example.chatterbox.ShipIt/update.a/Chatterbox.app/",
                 "file:///Volumes/Ext/Chatterbox.app/", "com.example.chatterbox", true};
    c.requestBytes = std::string("{\"request\":1}\0\xff", 15);
    c.statePath = "/Users/tester/Library/Caches/com.example.chatterbox.ShipIt/ShipItState.plist";
    return c;
}

struct Folders {
    TempDir dir;
    Recovery recovery{Recovery::Configuration{AppSearchRecordStore(dir / "records.json"), dir / "Caches",
                                              dir / "shipit-recovery", dir / "locks", dir / "operation.lock",
                                              [] {}, Recovery::Actions{}, dir / "tmp"}};
};

Recovery::Receipt freshReceipt(const Recovery::Candidate& c) {
    Recovery::Receipt r;
    r.candidate = c;
    r.parentIdentity = DataPathIdentity{1, 2, std::string("UUID")};
    r.stage = "/Volumes/Ext/.moorwick-shipit-4F9D3E2A-0000-0000-0000-000000000000.app";
    return r;
}

}  // namespace

TEST(ShipItRecords, AFreshReceiptCarriesOnlyWhatIsKnownAndReadsBackEqual) {
    Folders f;
    auto receipt = freshReceipt(sampleCandidate());
    f.recovery.save(receipt);  // the recovery folder does not exist yet
    const std::string path = f.recovery.receiptPath(receipt.candidate);
    const std::string bytes = readFile(path);
    auto object = nlohmann::json::parse(bytes);
    for (const char* absent : {"stageIdentity", "replacement", "quitRequested", "installerStateCleaned",
                               "handledInstallStart"})
        EXPECT_FALSE(object.contains(absent)) << absent;
    EXPECT_EQ(object["ready"], false);
    EXPECT_EQ(object["complete"], false);
    EXPECT_EQ(object["candidate"]["stateURL"], "file://" + receipt.candidate.statePath);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(f.recovery.readReceipt(path), receipt) << "request bytes with a NUL and a non-UTF-8 byte survive";
}

TEST(ShipItRecords, ReadingIsStrictForRequiredKeysAndLenientForOptionalOnes) {
    const std::string encoded = shipit_coding::encodeReceipt(freshReceipt(sampleCandidate()));
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        bool decodes;
    } cases[] = {
        {"without ready", [](nlohmann::json& j) { j.erase("ready"); }, false},
        {"without complete", [](nlohmann::json& j) { j.erase("complete"); }, false},
        {"ready as a string", [](nlohmann::json& j) { j["ready"] = "true"; }, false},
        {"requestBytes not Base64", [](nlohmann::json& j) { j["candidate"]["requestBytes"] = "@@"; }, false},
        {"without quitRequested", [](nlohmann::json&) {}, true},
        {"an unknown key", [](nlohmann::json& j) { j["later"] = 1; }, true},
    };
    for (const auto& c : cases) {
        auto j = nlohmann::json::parse(encoded);
        c.edit(j);
        bool decoded = true;
        try {
            auto receipt = shipit_coding::decodeReceipt(j.dump());
            EXPECT_FALSE(receipt.quitRequested) << c.name;
        } catch (const Error&) {
            decoded = false;
        }
        EXPECT_EQ(decoded, c.decodes) << c.name;
    }
}

TEST(ShipItRecords, ADeeplyNestedDocumentIsRefusedWithoutReadingIt) {
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_THROW(shipit_coding::decodeReceipt(deep), Error);
    auto j = nlohmann::json::parse(shipit_coding::encodeReceipt(freshReceipt(sampleCandidate())));
    std::string text = j.dump();
    text.replace(text.find("\"name\":\"Chatterbox\""), 19, "\"name\":" + deep);
    EXPECT_THROW(shipit_coding::decodeReceipt(text), Error) << "nested inside the record of the candidate";
    EXPECT_THROW(shipit_coding::decodeRequest(deep), Error);
    // Brackets inside strings are text, not nesting.
    auto c = sampleCandidate();
    c.record.name = std::string(100, '[') + "\"{";
    EXPECT_EQ(shipit_coding::decodeCandidateDocument(shipit_coding::encodeCandidateDocument(c)), c);
}

TEST(ShipItRecords, OnlyTrueCountsAsCleanedAndFinishClearsAnAbsentStart) {
    Folders f;
    auto receipt = freshReceipt(sampleCandidate());
    receipt.installerStateCleaned = false;
    EXPECT_FALSE(receipt.cleaned());
    receipt.handledInstallStart = "2024-01-31 10:20:30.123";
    f.recovery.save(receipt);
    f.recovery.finish(receipt.candidate, std::nullopt);
    auto finished = f.recovery.readReceipt(f.recovery.receiptPath(receipt.candidate));
    EXPECT_TRUE(finished.complete);
    EXPECT_TRUE(finished.cleaned());
    EXPECT_FALSE(finished.handledInstallStart) << "an absent start removes the stored one";
    auto unknown = sampleCandidate();
    unknown.recoveryNumber = 2;
    EXPECT_THROW(f.recovery.finish(unknown, std::nullopt), Error) << "finishing a takeover without a receipt";
}

TEST(ShipItRecords, RepeatedTakeoversOfOneRequestHaveKeysOfTheirOwn) {
    auto first = sampleCandidate();
    auto third = first;
    third.recoveryNumber = 3;
    EXPECT_EQ(first.key().size(), 64u);
    EXPECT_EQ(first.key().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(third.key(), first.key() + "-3");
    Folders f;
    EXPECT_NE(f.recovery.receiptPath(first), f.recovery.receiptPath(third));
}

TEST(ShipItRecords, EitherRollbackFileHoldsTheCandidateBack) {
    Folders f;
    auto c = sampleCandidate();
    f.recovery.save(freshReceipt(c));
    EXPECT_FALSE(f.recovery.hasRollbackRequest(c)) << "a receipt alone is no rollback";
    for (const auto& path : {f.recovery.rollbackRequestPath(c), f.recovery.rollbackRecordPath(c)}) {
        writeFile(path, "{}");
        EXPECT_TRUE(f.recovery.hasRollbackRequest(c)) << path;
        ::unlink(path.c_str());
    }
}

TEST(ShipItRecords, OnlyActiveRecordsWithAUsableIdentifierAreWatched) {
    Folders f;
    EXPECT_TRUE(f.recovery.monitoredBundleIdentifiers().empty()) << "no records file";
    auto record = [](std::string id, bool expects, std::optional<AppSearchLifecycle> lifecycle) {
        return AppSearchRecord{"A", "/Applications/" + id + ".app", "/Volumes/Ext/" + id + ".app", std::nullopt,
                               expects, lifecycle, std::nullopt, id, std::nullopt};
    };
    writeFile(f.dir / "records.json",
              AppSearchRecordStore::encode({record("com.example.watched", true, std::nullopt),
                                            record("com.example.moved", true, AppSearchLifecycle::migrated),
                                            record("com.example.gone", false, std::nullopt),
                                            record("com.example.back", true, AppSearchLifecycle::restored),
                                            record("com.example.with space", true, std::nullopt),
                                            record("com.example.caf\xc3\xa9", true, std::nullopt)}));
    EXPECT_EQ(f.recovery.monitoredBundleIdentifiers(),
              (std::set<std::string>{"com.example.watched", "com.example.moved"}));
    writeFile(f.dir / "records.json", "[{");
    EXPECT_THROW(f.recovery.monitoredBundleIdentifiers(), Error);
}

TEST(ShipItRecords, TheFingerprintStampsWhatIsThereAndDashesWhatIsNot) {
    TempDir dir;
    EXPECT_EQ(Recovery::cacheFingerprint(dir.path()), "s:-|l:-");
    writeFile(dir / "ShipItState.plist", "12345");
    struct stat st {};
    ::lstat((dir / "ShipItState.plist").c_str(), &st);
    EXPECT_EQ(Recovery::cacheFingerprint(dir.path()),
              "s:" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":5|l:-");
}

TEST(ShipItRecords, PathsMatchAfterStandardizingOrDecomposingButNeverThroughALink) {
    TempDir dir;
    makeLink(dir / "link", dir.path());
    struct Case {
        std::string a, b;
        bool match;
    } cases[] = {
        {"/Volumes/Ext/A.app", "/Volumes/Ext/./A.app", true},
        {"/Volumes/Ext/Caf\xc3\xa9.app", "/Volumes/Ext/Cafe\xcc\x81.app", true},
        {"/Volumes/Ext/A.app", "/Volumes/Ext/B/../A.app", true},
        {"/Volumes/Ext/A.app", "/Volumes/Ext/a.app", false},
        {dir.path(), dir / "link", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Recovery::pathsMatch(c.a, c.b), c.match) << c.a << " / " << c.b;
}

TEST(ShipItRecords, ASmallFileIsARegularFileOfAtMostOneMebibyte) {
    TempDir dir;
    writeFile(dir / "exact", std::string(1048576, 'x'));
    EXPECT_EQ(Recovery::smallFile(dir / "exact").size(), 1048576u);
    writeFile(dir / "over", std::string(1048577, 'x'));
    makeLink(dir / "link", dir / "exact");
    makeDirectories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const char* refused : {"over", "link", "folder", "fifo"}) {
        try {
            Recovery::smallFile(dir / refused);
            ADD_FAILURE() << refused << " was read";
        } catch (const Error& e) {
            EXPECT_TRUE(e.isCocoa(263)) << refused << ": " << e.what();
        }
    }
    EXPECT_THROW(Recovery::smallFile(dir / "missing"), Error);
}
