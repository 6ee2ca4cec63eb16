#include "updates/UpdateChecker.hpp"

#include "apps/model/JSONCoding.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tests/updates/support/ReleaseServer.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using nlohmann::json;

namespace {

const std::string checksum = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

json officialFeed(const std::string& version, const std::string& tag = "v2.7.0") {
    return {{"version", version},
            {"tag", tag},
            {"build", 270},
            {"publishedAt", "2026-12-01"},
            {"minimumSupportedVersion", "9.0"},
            {"releaseNotes", {{"en", "English notes"}, {"zh-Hans", "中文说明"}}},
            {"links", {{"github", ""}, {"primaryDownload", "x"}, {"mirrorDownload", "y"}}},
            {"sha256", checksum}};
}

class UpdateCheckerTest : public ::testing::Test {
protected:
    void SetUp() override {
        endpoints.githubAPIRoot = server.root() + "/api";
        endpoints.githubWebRoot = server.root();
        endpoints.documentationRoot = server.root() + "/docs";
        endpoints.mirrorRoot = server.root() + "/mirror";
        UpdateSources::use(endpoints);
    }
    void TearDown() override { UpdateSources::use({}); }

    UpdateChecker checker(std::string running = "2.6", bool githubDisabled = false) {
        UpdateChecker::Configuration c;
        c.session = UpdateSession({server.certificates()});
        c.endpoints = endpoints;
        c.currentVersionProvider = [running] { return std::optional<std::string>(running); };
        c.languages = {[] { return std::string("en"); }, [] { return std::vector<std::string>{"en"}; }};
        c.githubUpdatesDisabledProvider = [githubDisabled] { return githubDisabled; };
        c.architecture = "x86_64";
        return UpdateChecker(std::move(c));
    }

    std::string assetURL(const std::string& name) const {
        return server.url("/quorlen/Moorwick/releases/download/v2.7.0/" + name);
    }
    json release(const std::string& tag, bool withAssets = true) {
        json r = {{"tag_name", tag}, {"html_url", server.url("/quorlen/Moorwick/releases/tag/" + tag)}, {"body", "* notes"}};
        if (withAssets)
            r["assets"] = json::array({{{"name", "Moorwick-2.7.0.zip"},
                                        {"size", 1234},
                                        {"browser_download_url", assetURL("Moorwick-2.7.0.zip")},
                                        {"digest", "sha256:" + checksum}}});
        return r;
    }

    test::ReleaseServer server;
    UpdateSources::Endpoints endpoints;
};

const std::string atomFeed = R"(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom"><title>Release notes from Moorwick</title>
<entry><title>
  v2.7.0
</title><link rel="related" href="https://example.invalid/other"/><link rel="alternate" type="text/html" href="https://github.com/quorlen/Moorwick/releases/tag/v2.7.0"/>
<content type="html">&lt;p&gt;Faster &lt;strong&gt;moves&lt;/strong&gt;&lt;/p&gt;</content></entry>
<entry><title>v2.6.0</title></entry></feed>)";

}  // namespace

TEST(UpdateFeeds, AtomFeedTakesTheFirstCompleteEntry) {
    const ReleaseInfo r = parseGitHubAtomRelease(atomFeed);
    EXPECT_EQ(r.tagName, "v2.7.0") << "trimmed title of the first entry, never the feed's own title";
    EXPECT_EQ(r.htmlUrl, "https://github.com/quorlen/Moorwick/releases/tag/v2.7.0") << "the alternate link only";
    EXPECT_NE(r.body.find("**moves**"), std::string::npos) << r.body;
    EXPECT_FALSE(r.assets);

    struct Case {
        const char* name;
        std::string xml;
        std::optional<std::string> notes;  // none: the feed is refused
        std::string link;
    };
    const std::vector<Case> cases{
        {"content as CDATA is not collected", "<feed><entry><title>1.0</title><content><![CDATA[<p>x</p>]]></content></entry></feed>", "", ""},
        {"a link without rel sets nothing", "<feed><entry><title>1.0</title><link href=\"https://a\"/></entry></feed>", "", ""},
        {"an unclosed first entry", "<feed><entry><title>1.0</title>", std::nullopt, ""},
        {"no entry", "<feed><title>1.0</title></feed>", std::nullopt, ""},
        {"broken after a complete entry", "<feed><entry><title>1.0</title></entry><entry></feed>", std::nullopt, ""},
        {"not XML", "{\"tag_name\": \"1.0\"}", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.notes) {
            try {
                parseGitHubAtomRelease(c.xml);
                ADD_FAILURE() << "accepted";
            } catch (const UpdateCheckerError& e) {
                EXPECT_EQ(e.failureCase(), UpdateCheckerError::Case::invalidResponse);
                EXPECT_EQ(e.description(), "GitHub Atom 更新源返回了无效响应");
            }
            continue;
        }
        const ReleaseInfo r2 = parseGitHubAtomRelease(c.xml);
        EXPECT_EQ(r2.body, *c.notes);
        EXPECT_EQ(r2.htmlUrl, c.link);
    }
}

TEST(UpdateFeeds, JSONDocumentsRequireTheirKeys) {
    EXPECT_NO_THROW(OfficialReleaseInfo::fromJSON(officialFeed("2.7.0")));
    json emptyNotes = officialFeed("2.7.0");
    emptyNotes["releaseNotes"] = json::object();
    EXPECT_TRUE(OfficialReleaseInfo::fromJSON(emptyNotes).releaseNotes.empty());
    for (const char* key : {"build", "publishedAt", "minimumSupportedVersion", "sha256", "links"}) {
        json feed = officialFeed("2.7.0");
        feed.erase(key);
        EXPECT_THROW(OfficialReleaseInfo::fromJSON(feed), JSONDecodingError) << key;
    }
    json badBuild = officialFeed("2.7.0");
    badBuild["build"] = "270";
    EXPECT_THROW(OfficialReleaseInfo::fromJSON(badBuild), JSONDecodingError);
    json badNotes = officialFeed("2.7.0");
    badNotes["releaseNotes"]["en"] = 3;
    EXPECT_THROW(OfficialReleaseInfo::fromJSON(badNotes), JSONDecodingError);

    const json release = {{"tag_name", "v1"}, {"html_url", "u"}, {"body", nullptr}};
    EXPECT_THROW(ReleaseInfo::fromJSON(release), JSONDecodingError) << "a null body";
    EXPECT_FALSE(ReleaseInfo::fromJSON({{"tag_name", "v1"}, {"html_url", "u"}, {"body", ""}}).assets);

    const json file = {{"name", "Moorwick2.7.0.dmg"}, {"size", 5}, {"is_dir", false}, {"raw_url", "https://x/y"}, {"thumb", ""}};
    EXPECT_EQ(DomesticPackageResponse::fromJSON({{"code", 200}, {"data", file}, {"message", "ok"}}).data->size, 5);
    EXPECT_FALSE(DomesticPackageResponse::fromJSON({{"code", 200}, {"data", nullptr}}).data);
    json noSize = file;
    noSize.erase("size");
    EXPECT_THROW(DomesticPackageResponse::fromJSON({{"code", 200}, {"data", noSize}}), JSONDecodingError);
    EXPECT_EQ(json::parse(domesticPackageRequestBody("Moorwick2.7.0.dmg")),
              json({{"path", "/Moorwick/Moorwick2.7.0.dmg"}, {"password", ""}}));
}

TEST_F(UpdateCheckerTest, OfficialFeedDecidesWithTheRunningVersion) {
    server.route("/docs/latest.json", {{"body", officialFeed("V2.7.0").dump()}});
    const UpdateCheckResult found = checker().checkForUpdatesResult(UpdateChannel::official);
    ASSERT_EQ(found.kind, UpdateCheckResult::Kind::available);
    const AppUpdateInfo& u = *found.update;
    EXPECT_EQ(u.version, "2.7.0");
    EXPECT_EQ(u.id(), "official:2.7.0");
    EXPECT_EQ(u.releaseNotesMarkdown, "English notes");
    EXPECT_EQ(u.githubURL, server.url("/quorlen/Moorwick/releases/tag/v2.7.0")) << "derived from the tag";
    EXPECT_EQ(u.chinaDownloadURL, server.url("/mirror/Moorwick"));
    EXPECT_EQ(u.sha256, checksum);
    EXPECT_FALSE(u.githubAsset || u.domesticAsset);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["User-Agent"], "Moorwick-UpdateChecker");
    EXPECT_FALSE(requests[0]["headers"].contains("Accept")) << "only the headers the request names";

    struct Case {
        const char* name;
        json feed;
        std::string running;
        UpdateCheckResult::Kind kind;
    };
    json tagOnly = officialFeed("", "2.7.1");
    json noSum = officialFeed("2.7.0");
    noSum["sha256"] = "";
    json incomplete = officialFeed("2.7.0");
    incomplete.erase("publishedAt");
    const std::vector<Case> cases{
        {"2.6 equals 2.6.0", officialFeed("2.6.0"), "2.6", UpdateCheckResult::Kind::upToDate},
        {"older published", officialFeed("2.5.9"), "2.6", UpdateCheckResult::Kind::upToDate},
        {"empty version uses the tag", tagOnly, "2.6", UpdateCheckResult::Kind::available},
        {"feed without a field", incomplete, "2.6", UpdateCheckResult::Kind::failed},
        {"published version not a version", officialFeed("2.7.0-beta", ""), "2.6", UpdateCheckResult::Kind::failed},
        {"running version not a version", officialFeed("2.7.0"), "dev", UpdateCheckResult::Kind::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/docs/latest.json", {{"body", c.feed.dump()}});
        EXPECT_EQ(checker(c.running).checkForUpdatesResult(UpdateChannel::official).kind, c.kind);
    }
    server.route("/docs/latest.json", {{"body", tagOnly.dump()}});
    const auto viaTag = checker().checkForUpdatesResult(UpdateChannel::official);
    EXPECT_EQ(viaTag.update->version, "2.7.1");
    EXPECT_EQ(viaTag.update->githubURL, server.url("/quorlen/Moorwick/releases/tag/2.7.1")) << "no v when the tag has none";
    server.route("/docs/latest.json", {{"status", 304}, {"body", ""}});
    EXPECT_EQ(checker().checkForUpdatesResult(UpdateChannel::official).kind, UpdateCheckResult::Kind::failed);
}

TEST_F(UpdateCheckerTest, ReleaseHostFallsBackToItsAtomFeed) {
    server.route("/api/repos/quorlen/Moorwick/releases/latest", {{"body", release("v2.7.0").dump()}});
    const auto viaAPI = checker().checkForUpdatesResult(UpdateChannel::github);
    ASSERT_EQ(viaAPI.kind, UpdateCheckResult::Kind::available);
    EXPECT_EQ(viaAPI.update->id(), "github:2.7.0");
    EXPECT_EQ(viaAPI.update->releaseNotesMarkdown, "* notes");
    ASSERT_TRUE(viaAPI.update->githubAsset);
    EXPECT_EQ(viaAPI.update->githubAsset->name, "Moorwick-2.7.0.zip");

    // The interface refuses (403): the Atom feed decides.
    server.route("/api/repos/quorlen/Moorwick/releases/latest", {{"status", 403}, {"body", "rate limited"}});
    server.route("/quorlen/Moorwick/releases.atom", {{"body", atomFeed}});
    const auto viaAtom = checker().checkForUpdatesResult(UpdateChannel::github);
    ASSERT_EQ(viaAtom.kind, UpdateCheckResult::Kind::available);
    EXPECT_EQ(viaAtom.update->version, "2.7.0");
    EXPECT_FALSE(viaAtom.update->githubAsset) << "the feed lists no assets";

    struct Case {
        const char* name;
        json api;
        std::string atom;
        UpdateCheckResult::Kind kind;
    };
    json nullBody = release("v2.7.0");
    nullBody["body"] = nullptr;
    const std::vector<Case> cases{
        {"a null body falls back to the feed", nullBody, atomFeed, UpdateCheckResult::Kind::available},
        {"a pre-release tag is not a version", release("2.7.0-beta"), atomFeed, UpdateCheckResult::Kind::failed},
        {"the feed's first title is not a version", nullBody, "<feed><entry><title>nightly</title></entry></feed>",
         UpdateCheckResult::Kind::failed},
        {"the same version", release("2.6.0"), atomFeed, UpdateCheckResult::Kind::upToDate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/api/repos/quorlen/Moorwick/releases/latest", {{"body", c.api.dump()}});
        server.route("/quorlen/Moorwick/releases.atom", {{"body", c.atom}});
        EXPECT_EQ(checker().checkForUpdatesResult(UpdateChannel::github).kind, c.kind);
    }

    const size_t before = server.requests().size();
    EXPECT_EQ(checker("2.6", true).checkForUpdatesResult(UpdateChannel::github).kind, UpdateCheckResult::Kind::failed);
    EXPECT_EQ(server.requests().size(), before) << "a switched-off source is not asked";
    EXPECT_THROW(checker("2.6", true).githubUpdate({}), AppUpdateError);
}

TEST_F(UpdateCheckerTest, AServerThatStopsAnsweringEndsAtTheTimeOut) {
    for (const json& answer : {json{{"hang", true}}, json{{"slow", 0.5}, {"body", officialFeed("2.7.0").dump()}}}) {
        server.route("/docs/latest.json", answer);
        const double start = systemUptime();
        try {
            checker().fetchOfficialRelease();
            ADD_FAILURE() << "answered";
        } catch (const URLLoadingError& e) {
            EXPECT_EQ(e.code(), URLLoadingError::timedOut);
        }
        const double took = systemUptime() - start;
        EXPECT_GE(took, 2.5);
        EXPECT_LT(took, 30) << "bounded by the 3 s limit, whatever the server does";
        EXPECT_EQ(checker().checkForUpdatesResult(UpdateChannel::official).kind, UpdateCheckResult::Kind::failed);
    }
}

TEST(UpdateCheckerSwitch, OnlyTheValueOneSwitchesTheReleaseHostOffBeforeTheUserDefault) {
    UserDefaults::standard().set("DisableGitHubUpdateSource", true);
    ::setenv("MOORWICK_DISABLE_GITHUB_UPDATE_SOURCE", "true", 1);
    EXPECT_TRUE(UpdateChecker::githubUpdatesDisabledByDefault()) << "the word true is not 1: the default decides";
    UserDefaults::standard().set("DisableGitHubUpdateSource", false);
    EXPECT_FALSE(UpdateChecker::githubUpdatesDisabledByDefault());
    ::setenv("MOORWICK_DISABLE_GITHUB_UPDATE_SOURCE", "1", 1);
    EXPECT_TRUE(UpdateChecker::githubUpdatesDisabledByDefault());
    ::unsetenv("MOORWICK_DISABLE_GITHUB_UPDATE_SOURCE");
    UserDefaults::standard().remove("DisableGitHubUpdateSource");
    EXPECT_FALSE(UpdateChecker::githubUpdatesDisabledByDefault());
}

TEST_F(UpdateCheckerTest, MirrorLookupAcceptsOnlyTheAnnouncedFile) {
    AppUpdateInfo update;
    update.version = "2.7.0";
    update.sha256 = checksum;
    update.chinaDownloadURL = server.url("/mirror/Moorwick");
    const json good = {{"code", 200},
                       {"data", {{"name", "Moorwick2.7.0.dmg"}, {"size", 4096}, {"is_dir", false},
                                 {"raw_url", server.url("/d/Moorwick2.7.0.dmg")}}}};
    server.route("/mirror/api/fs/get", {{"body", good.dump()}});
    const AppUpdateInfo found = checker().domesticUpdate(update);
    ASSERT_TRUE(found.domesticAsset);
    EXPECT_EQ(found.domesticAsset->sha256, lower(checksum)) << "stored in lower case";
    EXPECT_EQ(found.sha256, lower(checksum));
    EXPECT_EQ(found.domesticAsset->size, 4096);
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back()["method"], "POST");
    EXPECT_EQ(requests.back()["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(json::parse(requests.back()["body"].get<std::string>()),
              json({{"path", "/Moorwick/Moorwick2.7.0.dmg"}, {"password", ""}}));

    auto failure = [&](const AppUpdateInfo& u) -> std::optional<AppUpdateError::Case> {
        try {
            checker().domesticUpdate(u);
            return std::nullopt;
        } catch (const AppUpdateError& e) {
            return e.failureCase();
        }
    };
    AppUpdateInfo noSum = update;
    noSum.sha256.reset();
    EXPECT_EQ(failure(noSum), AppUpdateError::Case::missingChecksum);
    AppUpdateInfo shortSum = update;
    shortSum.sha256 = checksum.substr(1);
    EXPECT_EQ(failure(shortSum), AppUpdateError::Case::missingChecksum);
    AppUpdateInfo withV = update;
    withV.version = "v2.7.0";
    EXPECT_EQ(failure(withV), AppUpdateError::Case::domesticPackage);

    json folder = good;
    folder["data"]["is_dir"] = true;
    json otherName = good;
    otherName["data"]["name"] = "Moorwick2.7.1.dmg";
    json failedCode = good;
    failedCode["code"] = 500;
    for (const json& answer : {json{{"body", json({{"code", 200}, {"data", nullptr}}).dump()}},
                               json{{"body", folder.dump()}}, json{{"body", otherName.dump()}},
                               json{{"body", failedCode.dump()}}, json{{"status", 500}, {"body", good.dump()}},
                               json{{"body", "<html>"}}}) {
        SCOPED_TRACE(answer.dump());
        server.route("/mirror/api/fs/get", answer);
        EXPECT_EQ(failure(update), AppUpdateError::Case::domesticPackage);
    }
    EXPECT_THROW(
        {
            UpdateChecker::Configuration c;
            c.session = UpdateSession({server.certificates()});
            c.endpoints = endpoints;
            c.endpoints.mirrorRoot = "https://127.0.0.1:1";  // nothing listens there
            UpdateChecker(std::move(c)).domesticUpdate(update);
        },
        URLLoadingError)
        << "a transport failure passes unchanged";
}

TEST_F(UpdateCheckerTest, ReleaseHostLookupAsksForTheAnnouncedTag) {
    AppUpdateInfo update;
    update.version = "2.7.0";
    update.source = AppUpdateInfo::Source::official;
    server.route("/api/repos/quorlen/Moorwick/releases/tags/2.7.0", {{"body", release("v2.7.0").dump()}});
    const AppUpdateInfo found = checker().githubUpdate(update);
    EXPECT_EQ(found.source, AppUpdateInfo::Source::github);
    ASSERT_TRUE(found.githubAsset);
    EXPECT_EQ(found.sha256, lower(checksum));
    EXPECT_EQ(server.requests().back()["path"], "/api/repos/quorlen/Moorwick/releases/tags/2.7.0") << "the bare version";

    update.githubURL = server.url("/quorlen/Moorwick/releases/tag/v2.7.0");
    server.route("/api/repos/quorlen/Moorwick/releases/tags/v2.7.0", {{"body", release("v2.8.0").dump()}});
    EXPECT_THROW(checker().githubUpdate(update), AppUpdateError) << "another version than announced";
    server.route("/api/repos/quorlen/Moorwick/releases/tags/v2.7.0", {{"body", release("v2.7.0", false).dump()}});
    EXPECT_THROW(checker().githubUpdate(update), AppUpdateError) << "no asset for this processor";
    server.route("/api/repos/quorlen/Moorwick/releases/tags/v2.7.0", {{"status", 404}, {"body", ""}});
    EXPECT_THROW(checker().githubUpdate(update), UpdateCheckerError);
}

TEST_F(UpdateCheckerTest, ARedirectDownToPlainHttpIsNeverFollowed) {
    test::ReleaseServer plain(false);
    plain.route("/tag", {{"body", release("v2.7.0").dump()}});
    server.route("/api/repos/quorlen/Moorwick/releases/tags/2.7.0", {{"redirect", plain.url("/tag")}});
    AppUpdateInfo update;
    update.version = "2.7.0";
    update.source = AppUpdateInfo::Source::official;
    EXPECT_ANY_THROW(checker().githubUpdate(update));
    EXPECT_TRUE(plain.requests().empty()) << "the check followed https down to plain http";
}

// A check that reaches no server says so; a server's bad answer is another failure.
TEST_F(UpdateCheckerTest, ACheckThatReachesNoServerSaysTheNetworkCannotBeReached) {
    server.route("/docs/latest.json", {{"status", 500}, {"body", ""}});
    const auto answered = checker().checkForUpdatesResult(UpdateChannel::official);
    EXPECT_EQ(answered.kind, UpdateCheckResult::Kind::failed);
    EXPECT_FALSE(answered.unreachable) << "the server answered, badly";

    // Nothing listens on the first port, and no name of the reserved domain resolves.
    for (const std::string root : {"https://127.0.0.1:1", "https://update.invalid"}) {
        UpdateSources::Endpoints away = endpoints;
        away.documentationRoot = root + "/docs";
        away.githubAPIRoot = root + "/api";
        away.githubWebRoot = root;
        UpdateSources::use(away);
        UpdateChecker::Configuration c;
        c.session = UpdateSession({server.certificates()});
        c.endpoints = away;
        c.currentVersionProvider = [] { return std::optional<std::string>("2.6"); };
        c.languages = {[] { return std::string("en"); }, [] { return std::vector<std::string>{"en"}; }};
        c.githubUpdatesDisabledProvider = [] { return false; };
        UpdateChecker offline(std::move(c));
        for (auto channel : {UpdateChannel::official, UpdateChannel::github}) {
            const auto result = offline.checkForUpdatesResult(channel);
            EXPECT_EQ(result.kind, UpdateCheckResult::Kind::failed) << root;
            EXPECT_TRUE(result.unreachable) << root;
        }
    }
}

// A check whose task is cancelled ends as cancelled, never as a failed check.
TEST_F(UpdateCheckerTest, ACancelledCheckIsNoFailedCheck) {
    UpdateChecker::Configuration c;
    c.session = UpdateSession({server.certificates()});
    c.endpoints = endpoints;
    c.currentVersionProvider = []() -> std::optional<std::string> { throw CancellationError(); };
    EXPECT_THROW(UpdateChecker(std::move(c)).checkForUpdatesResult(UpdateChannel::official), CancellationError);
}

// The hosts are a setting of the product: the user default names other roots
// and the certificate their https answers chain to, and the program's
// checker, made from the sources in force, asks them; without that
// certificate a session trusts the system's only.
TEST_F(UpdateCheckerTest, TheProgramsCheckerAsksTheHostsTheSettingNames) {
    server.route("/docs/latest.json", {{"body", officialFeed("2.7.0").dump()}});
    UpdateSources::use(std::nullopt);
    UserDefaults& settings = UserDefaults::standard();
    settings.set(UpdateSources::settingsKey,
                 plist::Value(plist::Dictionary{{"DocumentationRoot", server.root() + "/docs/"},
                                                {"MirrorRoot", server.root() + "/mirror"},
                                                {"TrustedCertificates", server.certificates()}}));
    auto check = [](std::optional<UpdateSession> session) {
        UpdateChecker::Configuration c = UpdateChecker::Configuration::standard();
        c.currentVersionProvider = [] { return std::optional<std::string>("2.6"); };
        if (session) c.session = *session;
        return UpdateChecker(std::move(c)).checkForUpdatesResult(UpdateChannel::official).kind;
    };
    EXPECT_EQ(check(std::nullopt), UpdateCheckResult::Kind::available);
    EXPECT_EQ(UpdateSources::current().mirrorRoot, server.root() + "/mirror");
    EXPECT_EQ(UpdateSources::current().githubAPIRoot, UpdateSources::Endpoints().githubAPIRoot) << "a root not named";
    EXPECT_EQ(check(UpdateSession()), UpdateCheckResult::Kind::failed) << "the host's certificate is no system's";

    settings.remove(UpdateSources::settingsKey);
    EXPECT_EQ(UpdateSources::current().documentationRoot, UpdateSources::Endpoints().documentationRoot);
}

TEST(UpdateSourcesSetting, OnlyAbsoluteAddressesOfTheWebReplaceARoot) {
    const std::string standard = UpdateSources::Endpoints().documentationRoot;
    const std::vector<std::pair<plist::Value, std::string>> cases{
        {plist::Value(std::string("https://updates.example:8443/base//")), "https://updates.example:8443/base"},
        {plist::Value(std::string("http://127.0.0.1:8080")), "http://127.0.0.1:8080"},
        {plist::Value(std::string("ftp://updates.example")), standard},
        {plist::Value(std::string("https://user:secret@updates.example")), standard},
        {plist::Value(std::string("updates.example/docs")), standard},
        {plist::Value(std::string("https://")), standard},
        {plist::Value(int64_t(443)), standard},
    };
    for (const auto& [value, expected] : cases) {
        const auto endpoints = UpdateSources::fromSetting(plist::Value(plist::Dictionary{{"DocumentationRoot", value}}));
        EXPECT_EQ(endpoints.documentationRoot, expected) << (value.stringValue() ? *value.stringValue() : std::string("(not a text)"));
    }
    EXPECT_FALSE(UpdateSources::fromSetting(plist::Value(plist::Dictionary{{"TrustedCertificates", std::string("x")}}))
                     .trustedCertificates)
        << "no certificate in the text";
    EXPECT_EQ(UpdateSources::fromSetting(plist::Value(std::string("https://a.example"))).mirrorRoot,
              UpdateSources::Endpoints().mirrorRoot)
        << "a setting that is no dictionary";
    EXPECT_EQ(UpdateSources::fromSetting(std::nullopt).githubWebRoot, UpdateSources::Endpoints().githubWebRoot);
}
