// The About window's lists from a server on the loopback address: answers
// are decoded and cached, bad answers are refused and logged, a server that
// never answers gives up within the time limit, and the fallbacks (cache,
// then the bundle's copy) take over; the sponsors are ranked and only web
// addresses become links.
#include "core/log/AppLogger.hpp"
#include "platform/system/UserPaths.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/updates/support/ReleaseServer.hpp"
#include "updates/community/ProjectContributors.hpp"
#include "updates/community/ProjectSponsors.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Drains the logger first, so that entries still queued are in the file before it is read.
std::string logText() {
    AppLogger::shared().drain();
    return readFile(AppLogger::shared().logFilePath());
}

// GoogleTest builds a new fixture for each test, so routes, recorded requests and cache files
// never carry over from one test to another. Services made here read and write below the temporary
// folder.
class CommunityListsTest : public ::testing::Test {
protected:
    // The cache's parent folders do not exist yet, so the first save has to create them.
    ContributorsService contributors(double timeout = 10) {
        ContributorsService::Options o;
        o.endpoint = server.url("/repos/quorlen/Moorwick/contributors?per_page=100");
        o.cachePath = dir / "support/Moorwick/contributors-cache.json";
        o.timeout = timeout;
        return ContributorsService(o);
    }
    // The bundled file is only named here, not written: until a test creates it, the last fallback
    // finds nothing.
    SponsorsService sponsors(double timeout = 10) {
        SponsorsService::Options o;
        o.endpoint = server.url("/sponsors.json");
        o.cachePath = dir / "support/Moorwick/sponsors-cache.json";
        o.bundledPath = dir / "bundle-sponsors.json";
        o.timeout = timeout;
        return SponsorsService(o);
    }
    ReleaseServer server{false};
    TempDir dir;
};

// The second entry has no "type", so decoding must not depend on that key.
const char* twoContributors =
    R"([{"login":"ada","html_url":"https://github.com/ada","avatar_url":"https://a/1","type":"User"},)"
    R"({"login":"dependabot[bot]","html_url":"https://github.com/apps/dependabot","avatar_url":"https://a/2"}])";

}  // namespace

TEST_F(CommunityListsTest, ContributorsAreFetchedWithTheRightRequestAndCached) {
    // The route is registered without the query, while the recorded request path checked below
    // includes it.
    server.route("/repos/quorlen/Moorwick/contributors", {{"body", twoContributors}});
    const auto service = contributors();
    const auto list = service.fetchContributors();
    ASSERT_EQ(list.size(), 2u);
    // The answer has no separate display name, so the login fills both of the first two fields.
    EXPECT_EQ(list[0], (Contributor{"ada", "ada", "https://github.com/ada", "https://a/1"}));
    EXPECT_EQ(list[1].name, "dependabot[bot]") << "automated accounts stay";
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/repos/quorlen/Moorwick/contributors?per_page=100");
    EXPECT_EQ(requests[0]["headers"]["Accept"], "application/vnd.github+json");
    EXPECT_EQ(requests[0]["headers"]["User-Agent"], "Moorwick");

    // Fetching does not write the cache; the caller has to save the list itself. The sponsors
    // differ: loading them also stores them.
    EXPECT_FALSE(service.cachedContributors()) << "no cache before the first save";
    service.saveContributorsToCache(list);
    EXPECT_EQ(service.cachedContributors(), list);
    const auto cache = nlohmann::json::parse(readFile(*service.options().cachePath));
    // The cache has its own key names: avatarURL here, avatar_url in the server's answer.
    EXPECT_EQ(cache["contributors"][0]["avatarURL"], "https://a/1");
    // An empty list never replaces a good cache.
    service.saveContributorsToCache({});
    EXPECT_EQ(service.cachedContributors(), list);
}

TEST_F(CommunityListsTest, BadContributorAnswersAreRefused) {
    const auto service = contributors();
    struct Case {
        const char* what;
        nlohmann::json route;
        std::string domain;
        int code;
        // Left empty where the text is not compared.
        std::string description;
    };
    // A refused status becomes the error's code, 403 here, in the view's own domain. The three
    // bodies that cannot be decoded share one domain and code, whether the JSON is broken or
    // merely has the wrong shape.
    const Case cases[] = {
        {"status 403", {{"status", 403}, {"body", "rate limited"}}, "Moorwick.AboutView", 403,
         "GitHub API returned status 403"},
        {"an element without avatar_url", {{"body", R"([{"login":"ada","html_url":"https://github.com/ada"}])"}},
         "NSCocoaErrorDomain", 4864, ""},
        {"not JSON", {{"body", "<html>"}}, "NSCocoaErrorDomain", 4864, ""},
        {"an object, not a list", {{"body", R"({"message":"Not Found"})"}}, "NSCocoaErrorDomain", 4864, ""},
    };
    for (const auto& c : cases) {
        server.route("/repos/quorlen/Moorwick/contributors", c.route);
        // Catches by hand because domain, code and description are all checked, which EXPECT_THROW
        // cannot do. ADD_FAILURE covers the case where nothing is thrown.
        try {
            service.fetchContributors();
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), c.domain) << c.what;
            EXPECT_EQ(error.code(), c.code) << c.what;
            if (!c.description.empty()) {
                EXPECT_EQ(error.description(), c.description) << c.what;
            }
        }
    }
    server.route("/repos/quorlen/Moorwick/contributors", {{"body", "[]"}});
    EXPECT_TRUE(service.fetchContributors().empty()) << "an empty list is an answer";
}

TEST_F(CommunityListsTest, ADamagedOrEmptyContributorCacheCountsAsNone) {
    const auto service = contributors();
    const std::string cache = *service.options().cachePath;
    // Nothing has been saved in this test, so the cache's folder must be made before a file can be
    // planted in it.
    ASSERT_EQ(shell("mkdir -p \"$(dirname '" + cache + "')\""), 0);
    // In order: broken JSON, an empty list, an entry lacking fields, and no "contributors" key. An
    // empty list counts as no cache, in line with the save that ignores one.
    for (const char* text : {"not json", R"({"contributors":[]})", R"({"contributors":[{"name":"a","github":"a"}]})",
                             R"({"other":1})"}) {
        writeFile(cache, text);
        EXPECT_FALSE(service.cachedContributors()) << text;
    }
    // Opening a pipe for reading normally blocks until a writer appears, so a plain read would
    // hang here. The old file goes first because mkfifo fails on an existing path.
    ASSERT_EQ(shell("rm -f '" + cache + "' && mkfifo '" + cache + "'"), 0);
    EXPECT_FALSE(service.cachedContributors()) << "a pipe in the cache's place is never read";
}

// The steps build on each other and cannot be reordered: the first load writes the cache that
// answers after the 500, damaging that cache exposes the bundle, and the last success overwrites
// the damaged file while the bundle's copy is still there.
TEST_F(CommunityListsTest, SponsorsComeFromTheNetworkThenTheCacheThenTheBundle) {
    const std::string document =
        R"({"updatedAt":"2026-01-01","sponsors":[{"name":"A","link":"https://a.example","amount":5,"date":"2026-01-02"},{"name":"B"}]})";
    server.route("/sponsors.json", {{"body", document}});
    const auto service = sponsors();
    auto loaded = service.loadSponsors();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->sponsors.size(), 2u);
    EXPECT_EQ(loaded->sponsors[1], (Sponsor{"B", "", 0, ""})) << "only the name is required";
    EXPECT_EQ(server.requests().back()["headers"]["Accept"], "application/json");
    const auto cached = nlohmann::json::parse(readFile(*service.options().cachePath));
    // The cache holds the decoded sponsors, not the server's text: {"name":"B"} is stored with an
    // empty link, amount 0.0 and an empty date.
    EXPECT_EQ(cached["sponsors"][1], (nlohmann::json{{"name", "B"}, {"link", ""}, {"amount", 0.0}, {"date", ""}}));
    EXPECT_EQ(cached["updatedAt"], "2026-01-01");

    // The server fails: the cache answers, whatever its age.
    server.route("/sponsors.json", {{"status", 500}, {"body", "down"}});
    loaded = service.loadSponsors();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->sponsors[0].name, "A");
    // The load still succeeds from the cache, so the failed fetch shows in the log and not in the
    // result.
    EXPECT_NE(logText().find("ABOUT-SPONSORS-FETCH-FAILED"), std::string::npos);

    // A damaged cache: the bundle's copy answers; without one there is nothing.
    writeFile(*service.options().cachePath, "{broken");
    EXPECT_FALSE(service.loadSponsors());
    writeFile(*service.options().bundledPath, R"({"sponsors":[{"name":"Bundled","amount":1}]})");
    loaded = service.loadSponsors();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->sponsors[0].name, "Bundled");

    // A successful empty list replaces the cache: later failures show none too.
    server.route("/sponsors.json", {{"body", R"({"sponsors":[]})"}});
    EXPECT_TRUE(service.loadSponsors()->sponsors.empty());
    server.route("/sponsors.json", {{"status", 404}});
    // Unlike the contributors' cache, an empty sponsor list is a valid cached answer. If it
    // counted as none, "Bundled" would come back here.
    EXPECT_TRUE(service.loadSponsors()->sponsors.empty()) << "the empty cache answers before the bundle";
}

TEST_F(CommunityListsTest, ASilentServerGivesUpWithinTheTimeLimit) {
    server.route("/sponsors.json", {{"hang", true}});
    server.route("/repos/quorlen/Moorwick/contributors", {{"hang", true}});
    const auto started = std::chrono::steady_clock::now();
    // With neither cache nor bundle in the folder, the timeout leaves nothing to return. The
    // contributors' fetch has no fallback of its own and throws instead.
    EXPECT_FALSE(sponsors(1).loadSponsors());
    EXPECT_THROW(contributors(1).fetchContributors(), Error);
    const auto took = std::chrono::steady_clock::now() - started;
    // The limits add up to two seconds; the other four are slack for a slow machine.
    EXPECT_LT(took, std::chrono::seconds(6)) << "two requests of one second each";
}

TEST_F(CommunityListsTest, SponsorDocumentsWithWrongTypesAreRefused) {
    // Refused are a list that is an object or missing, a sponsor without a name, an amount given
    // as text, a numeric date or updatedAt, and a bare array at the top.
    for (const char* text : {R"({"sponsors":{}})", R"({"updatedAt":"x"})", R"({"sponsors":[{"link":"x"}]})",
                             R"({"sponsors":[{"name":"a","amount":"5"}]})", R"({"sponsors":[{"name":"a","date":3}]})",
                             R"({"updatedAt":5,"sponsors":[]})", "[]"})
        EXPECT_THROW(SponsorsPayload::parse(text), Error) << text;
    // Null counts as absent for the optional fields, whereas a value of the wrong type is an
    // error.
    const auto payload = SponsorsPayload::parse(R"({"updatedAt":null,"sponsors":[{"name":"a","link":null,"amount":null}]})");
    EXPECT_EQ(payload.updatedAt, std::nullopt);
    EXPECT_EQ(payload.sponsors[0], (Sponsor{"a", "", 0, ""}));
}

TEST(SponsorRanking, LargestAmountFirstThenEarlierDatesThenText) {
    auto names = [](const std::vector<Sponsor>& list) {
        std::vector<std::string> n;
        for (const auto& s : list) n.push_back(s.name);
        return n;
    };
    // 100 puts b first; a and c tie at 50, and c's January date comes before a's February one.
    EXPECT_EQ(names(rankedBySponsorship({{"a", "", 50, "2024-02-01"}, {"b", "", 100, "2023-12-01"}, {"c", "", 50, "2024-01-15"}})),
              (std::vector<std::string>{"b", "c", "a"}));
    // "2024-01-05" and "2024-1-5" are the same day, so their text decides: "0" sorts before "1".
    // "soon" is no date and follows the dated entries of equal amount. The last two tie on amount
    // and date and keep their given order.
    EXPECT_EQ(names(rankedBySponsorship({{"no date", "", 10, "soon"},
                                         {"short", "", 10, "2024-1-5"},
                                         {"long", "", 10, "2024-01-05"},
                                         {"first equal", "", 1, ""},
                                         {"second equal", "", 1, ""}})),
              (std::vector<std::string>{"long", "short", "no date", "first equal", "second equal"}));
    using sponsor_ranking::parsedYMD;
    // Outer spaces are trimmed and the empty part between the two hyphens is dropped, which leaves
    // 2024, 3 and 18.
    EXPECT_EQ(parsedYMD(" 2024--03-18 "), std::make_tuple(int64_t{2024}, int64_t{3}, int64_t{18}));
    EXPECT_EQ(parsedYMD("2024-13-+40"), std::make_tuple(int64_t{2024}, int64_t{13}, int64_t{40})) << "no range check";
    // Other separators, a time suffix, two parts, an empty text and a stray letter all fail, as
    // does a year of twenty nines, which does not fit in 64 bits.
    for (const char* bad : {"2024/03/18", "2024-03-18T10:00", "2024-03", "", "2024-03-1a", "99999999999999999999-1-1"})
        EXPECT_FALSE(parsedYMD(bad)) << bad;
}

TEST(SponsorLinks, OnlyWebAddressesWithAHostBecomeLinks) {
    // An accepted link loses its outer spaces but keeps its letter case. A host alone is not
    // enough, as the javascript entry shows, and neither is the right scheme with an empty host.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"  https://a.example/me  ", "https://a.example/me"},
        {"HTTPS://A.example", "HTTPS://A.example"},
        {"http://a.example:8080/x", "http://a.example:8080/x"},
        {"a.example", std::nullopt},
        {"ftp://a.example", std::nullopt},
        {"https://", std::nullopt},
        {"https:///path", std::nullopt},
        {"mailto:me@a.example", std::nullopt},
        {"javascript://a.example/%0Aalert(1)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [link, expected] : cases) EXPECT_EQ((Sponsor{"n", link, 0, ""}.profileURL()), expected) << link;
    // The id is the link when there is one and the name otherwise.
    EXPECT_EQ((Sponsor{"Name", "", 0, ""}.id()), "Name");
    EXPECT_EQ((Sponsor{"Name", "https://x.example", 0, ""}.id()), "https://x.example");
}
