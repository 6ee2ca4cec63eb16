/*
 * Checks which release files the updater accepts, which of them it picks for a machine, and what
 * text a failed update shows. Records are built in memory, so nothing is downloaded. The refusal
 * cases mostly start from a record that passes and spoil one part of it, so a refusal can be
 * traced to that part. Selection is then tested on small lists of such records, and the error
 * texts on exceptions made by hand.
 */
#include "updates/AppUpdateAssets.hpp"

#include "apps/model/JSONCoding.hpp"

#include <gtest/gtest.h>

using namespace moorwick;

namespace {

// 64 digits in mixed case, so the digest test can tell a lowered result from one passed through
// unchanged.
const std::string hex64 = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789ABCDEF";

// The name also ends the download address, so record and address agree. Host and owner come from
// UpdateSources, which keeps these records valid if either changes.
GitHubUpdateAsset asset(const std::string& name, int64_t size = 1000) {
    return {name, size,
            "https://" + UpdateSources::githubWebHost() + "/" + UpdateSources::repositoryOwner() +
                "/Moorwick/releases/download/v2.6.0/" + name,
            "sha256:" + hex64};
}

// Turns no selection into an empty list, so a wrong result fails a comparison instead of
// dereferencing an empty optional.
std::vector<std::string> names(const std::optional<GitHubUpdateAsset>& a) {
    return a ? std::vector<std::string>{a->name} : std::vector<std::string>{};
}

}  // namespace

TEST(AppUpdateAssets, DigestsAndAssetJSON) {
    GitHubUpdateAsset a = asset("Moorwick.zip");
    std::string lowered = hex64;
    // The cast matters because std::tolower is undefined for negative values other than EOF, which
    // a plain char may hold.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(a.sha256(), lowered);
    // In order: 63 digits, 65 digits, a prefix in capitals, no digest, and 63 digits plus a "g".
    // The last has the right length, so only its letter is wrong.
    for (const std::optional<std::string>& digest :
         {std::optional<std::string>("sha256:" + hex64.substr(1)), std::optional<std::string>("sha256:" + hex64 + "0"),
          std::optional<std::string>("SHA256:" + hex64), std::optional<std::string>(),
          std::optional<std::string>("sha256:" + hex64.substr(1) + "g")}) {
        a.digest = digest;
        EXPECT_FALSE(a.sha256()) << digest.value_or("(none)");
    }

    const auto json = nlohmann::json::parse(R"({"name":"Moorwick.dmg","size":5,"browser_download_url":"https://x/y",
        "digest":null,"label":"ignored"})");
    // A null digest decodes as an absent one, and the unknown key "label" is skipped.
    const auto decoded = GitHubUpdateAsset::fromJSON(json);
    EXPECT_EQ(decoded, (GitHubUpdateAsset{"Moorwick.dmg", 5, "https://x/y", std::nullopt}));
    // Comparing the whole text fixes the key order and the omission of an absent digest. A default
    // nlohmann::json object sorts its keys, which would put browser_download_url first.
    EXPECT_EQ(decoded.toJSON().dump(), R"({"name":"Moorwick.dmg","size":5,"browser_download_url":"https://x/y"})");
    EXPECT_EQ(asset("Moorwick.zip").toJSON().begin().key(), "name");
    // A size given as text is refused, not converted to a number.
    EXPECT_THROW(GitHubUpdateAsset::fromJSON(nlohmann::json::parse(R"({"name":"a","size":"5","browser_download_url":"u"})")),
                 JSONDecodingError);
}

TEST(AppUpdateAssets, OnlyTheProgramsOwnPackagesAreSupported) {
    EXPECT_TRUE(asset("Moorwick-2.6.0.zip").isSupported());
    // The extension and program name match in any case, and the size limit is inclusive; one byte
    // more is refused below.
    EXPECT_TRUE(asset("moorwick.DMG", maximumUpdatePackageSize).isSupported());
    struct Case {
        const char* what;
        GitHubUpdateAsset asset;
    };
    // Replaces the address alone; name, size and digest stay valid, so the address must cause the
    // refusal.
    auto with = [](std::string url) {
        auto a = asset("Moorwick.zip");
        a.browserDownloadURL = std::move(url);
        return a;
    };
    const std::string path = "/" + UpdateSources::repositoryOwner() + "/Moorwick/releases/download/v1/Moorwick.zip";
    const std::vector<Case> cases = {
        {"plain http", with("http://" + UpdateSources::githubWebHost() + path)},
        {"a user name", with("https://me@" + UpdateSources::githubWebHost() + path)},
        {"another host", with("https://example.invalid" + path)},
        {"another repository", with("https://" + UpdateSources::githubWebHost() + "/someone/Moorwick/releases/download/v1/Moorwick.zip")},
        {"symbols", asset("Moorwick-symbols.zip")},
        {"another program", asset("Other.zip")},
        {"a tarball", asset("Moorwick.tar.gz")},
        {"empty", asset("Moorwick.zip", 0)},
        {"too large", asset("Moorwick.zip", maximumUpdatePackageSize + 1)},
    };
    for (const auto& c : cases) EXPECT_FALSE(c.asset.isSupported()) << c.what;

    // This type accepts a host other than GitHub's, and its checksum is the bare 64 digits without
    // the "sha256:" prefix.
    AppUpdatePackageAsset p{"Moorwick_2.6.0.dmg", 10, "https://mirror.invalid/d/Moorwick_2.6.0.dmg", hex64};
    EXPECT_TRUE(p.isSupported());
    for (auto change : std::vector<std::function<void(AppUpdatePackageAsset&)>>{
             [](auto& a) { a.downloadURL = "http://mirror.invalid/x"; },
             [](auto& a) { a.downloadURL = "https://u:p@mirror.invalid/x"; },
             [](auto& a) { a.downloadURL = "https:///x"; },
             [](auto& a) { a.name = "Moorwick/../x.dmg"; },
             [](auto& a) { a.name = "Moorwick\\x.dmg"; },
             [](auto& a) { a.sha256 = hex64.substr(2); },
             [](auto& a) { a.sha256[5] = 'z'; },
             [](auto& a) { a.size = 0; }}) {
        // Each change works on a fresh copy. On a shared one, the plain http address of the first
        // change would get every later case refused too.
        AppUpdatePackageAsset changed = p;
        change(changed);
        EXPECT_FALSE(changed.isSupported()) << changed.name << " " << changed.downloadURL;
    }
}

TEST(AppUpdateAssets, TheAssetForThisMachine) {
    const std::vector<GitHubUpdateAsset> split = {asset("Moorwick-arm64.zip"), asset("Moorwick-x86_64.zip")};
    EXPECT_EQ(names(GitHubUpdateAsset::select(split, "arm64")), std::vector<std::string>{"Moorwick-arm64.zip"});
    EXPECT_EQ(names(GitHubUpdateAsset::select(split, "x86_64")), std::vector<std::string>{"Moorwick-x86_64.zip"});
    // A name without an architecture, or with both, fits either machine.
    for (const char* arch : {"arm64", "x86_64"}) {
        EXPECT_EQ(names(GitHubUpdateAsset::select({asset("Moorwick.zip")}, arch)).size(), 1u);
        EXPECT_EQ(names(GitHubUpdateAsset::select({asset("Moorwick-universal-arm64-x86_64.zip")}, arch)).size(), 1u);
    }
    // The zip wins although the disk image comes first in the list.
    EXPECT_EQ(names(GitHubUpdateAsset::select({asset("Moorwick.dmg"), asset("Moorwick.zip")}, "arm64")),
              std::vector<std::string>{"Moorwick.zip"});
    EXPECT_TRUE(names(GitHubUpdateAsset::select({asset("Moorwick-a.zip"), asset("Moorwick-b.zip"), asset("Moorwick.dmg")},
                                                "arm64"))
                    .empty())
        << "two fitting zips are ambiguous; the disk image is not tried";
    EXPECT_TRUE(names(GitHubUpdateAsset::select({asset("Moorwick-symbols.zip")}, "arm64")).empty());
}

TEST(AppUpdateAssets, FailuresSpeakTheUsersTerms) {
    EXPECT_EQ(AppUpdateError::message(URLLoadingError(URLLoadingError::timedOut, "请求超时。")),
              "更新请求超时，请重试或选择国内下载。");
    EXPECT_EQ(AppUpdateError::message(URLLoadingError(URLLoadingError::serverCertificateUntrusted, "证书不受信任。")),
              "安全连接验证失败，请检查网络或代理。");
    // The description "x" must not show through: for this code the updater's own text replaces it.
    EXPECT_EQ(AppUpdateError::message(URLLoadingError(URLLoadingError::dnsLookupFailed, "x")),
              "无法连接更新服务器，请重试或选择国内下载。");
    EXPECT_EQ(AppUpdateError::message(URLLoadingError(URLLoadingError::cancelled, "已取消")), "已取消")
        << "other codes keep their own description";
    EXPECT_EQ(AppUpdateError::message(AppUpdateError(AppUpdateError::Case::checksum)), "更新包校验失败，请重新下载。");
    EXPECT_EQ(AppUpdateError::message(std::runtime_error("plain")), "plain");
}
