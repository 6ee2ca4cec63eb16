/*
 * Pins the stored JSON form of update routes, inspections and badge layouts, and then the rules
 * that turn an application's state into badge words. The coding tests encode a value, decode it
 * and compare, then damage the JSON in one place and expect a JSONDecodingError. The layout tests
 * start from one plain local application, change a few fields and compare the resulting words with
 * their order. Each test builds its own values, so none depends on another having run.
 */
#include "apps/model/AppBadgeLayout.hpp"
#include "apps/model/AppItem.hpp"
#include "apps/model/AppStatus.hpp"
#include "apps/model/AppUpdateInspection.hpp"
#include "apps/model/JSONCoding.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace moorwick;
using nlohmann::json;

// A route is stored as an object whose single key names the case and whose value holds that case's
// payload, an empty object when there is none.
TEST(UpdateRecordsCoding, RoutesAndMechanismsRoundTripInTheirKeyedForm) {
    const AppUpdateRoute routes[] = {AppUpdateRoute::moorwick(),    AppUpdateRoute::sparkle(),
                                     AppUpdateRoute::shipIt(),      AppUpdateRoute::nativeShipIt(),
                                     AppUpdateRoute::independent(), AppUpdateRoute::moveOut(),
                                     AppUpdateRoute::unknown(),     AppUpdateRoute::appStore("/Volumes/My Disk/Applications")};
    for (const auto& route : routes) {
        EXPECT_EQ(AppUpdateRoute::decode(route.encoded()), route) << route.encoded().dump();
        auto mechanism = AppUpdateRoute::Mechanism::known(route);
        EXPECT_EQ(AppUpdateRoute::Mechanism::decode(mechanism.encoded()), mechanism);
    }
    EXPECT_EQ(AppUpdateRoute::sparkle().encoded(), json::parse(R"({"sparkle":{}})"));
    // The directory is stored as a file URL, so the space in "My Disk" becomes %20. The loop above
    // has already shown that decoding this form gives the plain path back.
    EXPECT_EQ(AppUpdateRoute::appStore("/Volumes/My Disk/Applications").encoded(),
              json::parse(R"({"appStore":{"directory":"file:///Volumes/My%20Disk/Applications"}})"));
    // The route inside a known mechanism sits under the key "_0" and keeps its own keyed form
    // there, hence two levels of nesting before "shipIt".
    EXPECT_EQ(AppUpdateRoute::Mechanism::known(AppUpdateRoute::shipIt()).encoded(),
              json::parse(R"({"known":{"_0":{"shipIt":{}}}})"));
    EXPECT_EQ(AppUpdateRoute::Mechanism::tauriSameVolume().encoded(), json::parse(R"({"tauriSameVolume":{}})"));
    EXPECT_EQ(AppUpdateRoute::decode(json::parse(R"({"moveOut":{},"later":1})")), AppUpdateRoute::moveOut())
        << "unknown keys are not counted";

    // Only recognised keys are counted: the first text has two, the second none, and "future" is
    // not recognised, so it also counts as none. All three end in the same message.
    for (const char* bad : {R"({"sparkle":{},"shipIt":{}})", "{}", R"({"future":{}})"}) {
        try {
            // A plain try block is used because the message is checked as well as the type; the
            // line after this one is reached only if the decoding did not throw.
            AppUpdateRoute::decode(json::parse(bad));
            ADD_FAILURE() << bad << " decoded";
        } catch (const JSONDecodingError& e) {
            EXPECT_EQ(e.sourceText(), "Invalid number of keys found, expected one.") << bad;
        }
    }
    // Here the case key is recognised but its payload lacks the one field it needs, which is
    // refused too.
    EXPECT_THROW(AppUpdateRoute::decode(json::parse(R"({"appStore":{}})")), JSONDecodingError);
    EXPECT_THROW(AppUpdateRoute::Mechanism::decode(json::parse(R"({"known":{}})")), JSONDecodingError);
}

TEST(UpdateRecordsCoding, InspectionsRoundTripAndRequireTheirFlags) {
    AppUpdateInspection inspection;
    // The missing build, the negative number and the largest unsigned 64-bit value must all come
    // back unchanged. A detour through a double would turn 18446744073709551615 into
    // 18446744073709551616 and fail the comparison.
    inspection.key = {1, "/Volumes/Ext/A.app", "com.example.a", "2.0", std::nullopt, -5, 18446744073709551615ull};
    inspection.mechanism = AppUpdateRoute::Mechanism::tauriSameVolume();
    inspection.isSystemApp = true;
    EXPECT_EQ(AppUpdateInspection::decode(inspection.encoded()), inspection);
    // Absent optionals leave their key out instead of being written as null, at the top level and
    // inside "key" alike.
    EXPECT_FALSE(inspection.encoded().contains("frameworks"));
    EXPECT_FALSE(inspection.encoded()["key"].contains("build"));

    inspection.frameworks = AppUpdateInspection::Frameworks{true, false, true, false};
    inspection.localEntry = "/Applications/A 'quoted'.app";
    EXPECT_EQ(AppUpdateInspection::decode(inspection.encoded()), inspection);

    // Reading is more lenient than writing: these three optionals held values until now, and null
    // in their place must decode to no value.
    json withNulls = inspection.encoded();
    withNulls["frameworks"] = nullptr;
    withNulls["localEntry"] = nullptr;
    withNulls["key"]["version"] = nullptr;
    auto decoded = AppUpdateInspection::decode(withNulls);
    EXPECT_FALSE(decoded.frameworks);
    EXPECT_FALSE(decoded.localEntry);
    EXPECT_FALSE(decoded.key.version) << "a null optional reads as absent";

    for (const char* key : {"isSystemApp", "key", "mechanism"}) {
        // A fresh copy for each round, so exactly one required key is missing at a time.
        json missing = inspection.encoded();
        missing.erase(key);
        EXPECT_THROW(AppUpdateInspection::decode(missing), JSONDecodingError) << key;
    }
    json wrong = inspection.encoded();
    // 4294967296 is 2^32, one more than the largest unsigned 32-bit number, so it must be refused
    // and not cut down to 0.
    wrong["key"]["device"] = 4294967296ll;
    EXPECT_THROW(AppUpdateInspection::decode(wrong), JSONDecodingError) << "device is a 32-bit number";
    wrong = inspection.encoded();
    // The frameworks object may be absent as a whole, but once present it must carry this flag.
    wrong["frameworks"].erase("needsLock");
    EXPECT_THROW(AppUpdateInspection::decode(wrong), JSONDecodingError);
}

TEST(UpdateRecordsCoding, InfoPlistRecordsRoundTripExactlyAndDamagedStampsAreRefused) {
    AppUpdateInspection inspection;
    inspection.key = {1, "/Applications/A.app", "com.example.a", "2.0", "200", 7, 42};
    inspection.mechanism = AppUpdateRoute::Mechanism::tauriSameVolume();
    EXPECT_FALSE(AppUpdateInspection::decode(inspection.encoded()).infoPlist)
        << "an inspection stored without a record reads without one";

    InfoPlistRecord record;
    record.bundlePath = "/Applications/Caf\xe9.app";  // not UTF-8
    // The values lie at the edges on purpose: two full unsigned 64-bit numbers, an octal mode and
    // a negative number, none of which may be clipped or rounded.
    record.bundle = {18446744073709551615ull, 18446744073709551615ull, 040755, 4096, -1500000001, 1798470348169207556};
    record.infoPlist = {3, 9, 0100644, 862, 1798470348169478705, 1798470348169478706};
    // The spaces around the identifier belong to the value; a coding that trimmed them would fail
    // the comparison below.
    record.facts = {" com.example.a ", std::nullopt, true, false, true, false};
    inspection.infoPlist = record;
    // This round trip goes through text, not just a json object. By default dump() throws on a
    // string that is not valid UTF-8, so the path with the lone byte E9 has to be encoded in some
    // form that is valid text.
    EXPECT_EQ(AppUpdateInspection::decode(json::parse(inspection.encoded().dump())), inspection);

    // A stamp is an array of exactly six whole numbers, with an inode that is not negative and a
    // mode that fits 32 bits. Each entry breaks one of these rules.
    const std::vector<std::pair<const char*, json>> damaged = {
        {"five fields", json::array({1, 2, 3, 4, 5})},
        {"a text", json::array({1, 2, "3", 4, 5, 6})},
        {"a fraction", json::array({1, 2, 3, 4.5, 5, 6})},
        {"a negative inode", json::array({1, -2, 3, 4, 5, 6})},
        {"a mode beyond 32 bits", json::array({1, 2, 4294967296ll, 4, 5, 6})},
        {"an object", json{{"device", 1}}},
    };
    for (const auto& [what, stamp] : damaged) {
        json stored = inspection.encoded();
        // The outer key is the whole record, the inner one the file's stamp within it; the rest of
        // the record stays valid, so the stamp alone causes the refusal.
        stored["infoPlist"]["infoPlist"] = stamp;
        EXPECT_THROW(AppUpdateInspection::decode(stored), JSONDecodingError) << what;
    }
}

TEST(UpdateRecordsCoding, BadgeLayoutStoredForm) {
    AppBadgeLayout layout;
    layout.update = AppBadgeLayout::Label{"更新", "可用", "arrow.triangle.2.circlepath"};
    // Status labels without a prefix are stored and read back as such, and their order is part of
    // the comparison.
    layout.status = {{std::nullopt, "已链接", "link"}, {std::nullopt, "运行中", "play.fill"}};
    EXPECT_EQ(AppBadgeLayout::decode(layout.encoded()), layout);
    EXPECT_FALSE(layout.encoded().contains("signature"));
    // An empty layout still writes its status list, and decoding requires it: a bare object is
    // refused below, while a null update or signature reads as absent.
    EXPECT_EQ(AppBadgeLayout{}.encoded(), json::parse(R"({"status":[]})"));
    EXPECT_EQ(AppBadgeLayout::decode(json::parse(R"({"status":[],"update":null,"signature":null})")), AppBadgeLayout{});
    EXPECT_THROW(AppBadgeLayout::decode(json::object()), JSONDecodingError);
    // A label's text alone is not enough, and one bad label makes the whole layout fail instead of
    // being dropped.
    EXPECT_THROW(AppBadgeLayout::decode(json::parse(R"({"status":[{"text":"x"}]})")), JSONDecodingError);
    EXPECT_EQ((AppBadgeLayout::Label{std::nullopt, "新词", "x"}.color()), BadgeColor::blue);
}

namespace {

// The baseline for the layout tests: local and unlocked. A test changes only the fields whose
// effect it checks.
AppItem localApp() {
    AppItem app;
    app.name = "A.app";
    app.path = "/Applications/A.app";
    app.bundlePath = app.path;
    app.status = app_status::local;
    app.bundleIsLocked = false;
    return app;
}

// Keeps only the words of the status badges, in order; the update and signature badges are
// separate fields and have to be checked on their own.
std::vector<std::string> texts(const AppBadgeLayout& layout) {
    std::vector<std::string> out;
    for (const auto& l : layout.status) out.push_back(l.text);
    return out;
}

}  // namespace

TEST(BadgeLayout, UpdateBadgeFollowsTheGuardianAndTheLock) {
    using G = UpdateRecommendationContext::Guardian;
    AppItem app = localApp();
    app.updateRoute = AppUpdateRoute::sparkle();
    struct Case {
        G guardian;
        const char* word;
    } cases[] = {{G::ready, "可用"}, {G::disabled, "未知"}, {G::unavailable, "检测中"}};
    for (const auto& c : cases) {
        auto layout = AppBadgeLayout::make(app, {c.guardian, std::nullopt});
        EXPECT_TRUE(layout.status.empty());
        // Stops the test here when there is no update badge, since the next lines look inside the
        // optional.
        ASSERT_TRUE(layout.update);
        EXPECT_EQ(layout.update->text, c.word);
        EXPECT_EQ(layout.update->prefix, "更新");
    }

    AppItem linked = localApp();
    linked.status = app_status::linked;
    linked.needsLock = true;
    linked.updateRoute = AppUpdateRoute::sparkle();
    EXPECT_EQ(texts(AppBadgeLayout::make(linked, {G::ready, std::nullopt})), std::vector<std::string>{})
        << "an available in-app update clears the unlocked-move badge";
    // The same application with the guardian disabled: the update is no longer known to be
    // available, so the badge for the unlocked move returns.
    EXPECT_EQ(texts(AppBadgeLayout::make(linked, {G::disabled, std::nullopt})),
              std::vector<std::string>{"非锁定迁移"});
    // needsLock stays true, but a bundle that is actually locked gets the locked word and loses
    // its update badge, even with the guardian ready.
    linked.bundleIsLocked = true;
    auto locked = AppBadgeLayout::make(linked, {G::ready, std::nullopt});
    EXPECT_EQ(texts(locked), std::vector<std::string>{"锁定迁移"});
    EXPECT_FALSE(locked.update);

    AppItem external = localApp();
    external.status = app_status::external;
    external.bundleIsLocked = true;
    external.isRunning = true;
    // The order counts: where the application lives, then whether it runs, then its lock.
    EXPECT_EQ(texts(AppBadgeLayout::make(external, {G::ready, std::nullopt})),
              (std::vector<std::string>{"外部", "运行中", "锁定迁移"}));

    AppItem self = localApp();
    self.updateRoute = AppUpdateRoute::moorwick();
    self.isFolder = true;
    // The route decides the word here: with the same ready guardian, the sparkle route above gave
    // "可用".
    EXPECT_EQ(AppBadgeLayout::make(self, {G::ready, std::nullopt}).update->text, "自有");

    AppItem signature = localApp();
    signature.signatureReplaced = true;
    signature.isResigned = true;
    // Both flags are set, and the replaced signature takes precedence over the re-signed one.
    EXPECT_EQ(AppBadgeLayout::make(signature, {}).signature->text, "签名已替换");
}

TEST(BadgeLayout, PreviewKeepsTheCachedRunningBadgeAndSignature) {
    using G = UpdateRecommendationContext::Guardian;
    AppItem app = localApp();
    app.status = app_status::linked;
    AppBadgeLayout cached;
    cached.status = {{std::nullopt, "已链接", "link"}, {std::nullopt, "运行中", "play.fill"}};
    cached.signature = AppBadgeLayout::Label{std::nullopt, "已重签名", "seal.fill"};
    app.cachedBadgeLayout = cached;
    EXPECT_EQ(AppBadgeLayout::previewing(app, {G::ready, std::nullopt}), cached)
        << "without a verified inspection the cached layout is shown as it is";
    // Even a default inspection is enough to leave the cached path. The test never sets isRunning
    // or a signature flag on the application, so the running badge and the signature have to come
    // from the cached layout.
    app.updateInspection = AppUpdateInspection{};
    auto preview = AppBadgeLayout::previewing(app, {G::ready, std::nullopt});
    EXPECT_EQ(texts(preview), (std::vector<std::string>{"已链接", "运行中"}));
    EXPECT_EQ(preview.signature, cached.signature);
}
