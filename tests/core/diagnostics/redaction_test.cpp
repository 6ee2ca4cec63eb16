#include "core/log/DiagnosticRedactionMapStore.hpp"
#include "core/diagnostics/DiagnosticRedactionSession.hpp"
#include "core/log/LogValueKinds.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

using namespace moorwick;

namespace {

DiagnosticRedactionSession makeSession(DiagnosticRedactionMode mode = DiagnosticRedactionMode::redactedPaths) {
    return DiagnosticRedactionSession("20240501-093012-abcd", mode, "/Users/me", {"Johns-MacBook-Pro.local", "Johns-MacBook-Pro"},
                                      {"volume", "volume_name", "drive_name", "卷名称"});
}

// The same path with every token replaced by "T", so that cases read as text.
std::string shape(const std::string& s) {
    return std::regex_replace(s, std::regex("<(item|account)_[0-9a-f]{4,16}>"), "<$1>");
}

}  // namespace

TEST(RedactionTokens, AreStablePerSessionAndDifferAcrossSessionsAndKinds) {
    auto a = makeSession();
    auto b = makeSession();
    auto t1 = a.allocateToken("Secret Project", "item");
    EXPECT_EQ(a.allocateToken("Secret Project", "item"), t1);
    EXPECT_NE(b.allocateToken("Secret Project", "item"), t1) << "the salt differs between exports";
    EXPECT_NE(a.allocateToken("Secret Project", "account").substr(9), t1.substr(6));
    EXPECT_TRUE(std::regex_match(t1, std::regex("<item_[0-9a-f]{4}>")));
}

TEST(RedactionTokens, RendersNamesWithSafeExtensionsAndAnomalyTags) {
    auto s = makeSession();
    struct Case {
        std::string name, expectedShape;
    } cases[] = {
        {"report.pdf", "<item>.pdf"},          {"README", "<item>"},
        {"archive.2023", "<item>"},            {".env", ".<item>"},
        {"._notes.txt", "._<item>.txt"},       {".Notes.pages.icloud", ".<item>.pages.icloud"},
        {"tab\tname", "<item>[control_chars]"}, {" lead", "<item>[edge_space]"},
        {"e\xCC\x81t\xC3\xA9", "<item>[nfd]"},  {"a:b ", "<item>[special_chars,edge_space]"},
        {std::string(181, 'x'), "<item>[len=181]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shape(s.formatItemSegment(c.name, s.allocateToken(c.name, "item"))), c.expectedShape) << c.name;
}

TEST(RedactionHosts, NormalizesHostNames) {
    auto names = DiagnosticRedactionSession::normalizedHostNames({" Mac ", "localhost", "abc", "office", "office", "office.local"});
    EXPECT_EQ(names, (std::vector<std::string>{"office.local", "office"}));
    EXPECT_TRUE(DiagnosticRedactionSession::looksLikeBundleIdentifier("com.example.app"));
    EXPECT_FALSE(DiagnosticRedactionSession::looksLikeBundleIdentifier("com.example my app"));
    EXPECT_TRUE(DiagnosticRedactionSession::looksLikeBundleIdentifier("ABCDE12345.group.x"));
}

TEST(RedactionPaths, KeepsStructureAndTokenizesPersonalNames) {
    auto s = makeSession();
    struct Case {
        std::string in, expectedShape;
    } cases[] = {
        {"/Users/me/Documents/Report.pdf", "~/Documents/<item>.pdf"},
        {"/Users/me", "~"},
        {"~", "~"},
        {"(none)", "(none)"},
        {"/Users/other/Desktop", "/Users/<redacted-user>/Desktop"},
        {"/Users/Shared/x", "/Users/<redacted-user>/<item>"},
        {"/Volumes/My Disk/Moorwick/Apps", "/Volumes/<redacted-volume>/Moorwick/<item>"},
        {"/Applications/Foo.app/Contents/MacOS/Foo", "/Applications/Foo.app/Contents/MacOS/Foo"},
        {"/Applications/Foo.app/Contents/Resources/data.bin", "/Applications/Foo.app/Contents/Resources/<item>.bin"},
        {"~/Library/Application Support/SomeApp/state.db", "~/Library/Application Support/SomeApp/<item>.db"},
        {"~/Library/Containers/com.example.app/Data/Library/Preferences/com.example.app.plist",
         "~/Library/Containers/com.example.app/Data/Library/Preferences/com.example.app.plist"},
        {"~/Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files/wxid_abc123/msg/file/2024-05/a.pdf",
         "~/Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files/<account>/msg/file/<item>/<item>.pdf"},
        {"~/Library/Application Support/QQ/123456789/x", "~/Library/Application Support/QQ/<account>/<item>"},
        {"/private/var/folders/ab", "/private/var/<item>/<item>"},
        {"/usr/bin/ditto", "/usr/<item>/<item>"},
        {"~/.npm/_cacache", "~/.npm/<item>"},
        {"Documents/a.txt", "<item>/<item>.txt"},
        {"/Users/me/Desktop/", "~/Desktop/"},
    };
    for (const auto& c : cases) EXPECT_EQ(shape(s.redactStructuredPath(c.in)), c.expectedShape) << c.in;

    auto full = makeSession(DiagnosticRedactionMode::fullPaths);
    EXPECT_EQ(full.redactStructuredPath("/Users/me/Documents/Report.pdf"), "~/Documents/Report.pdf");
    EXPECT_EQ(full.redactStructuredPath("/Users/other/x"), "/Users/<redacted-user>/x");
    EXPECT_FALSE(full.makeMapRecord("t")) << "full-path exports keep no map";
}

TEST(RedactionPaths, RecordsRedactedPathsAgainstTheirOriginals) {
    auto s = makeSession();
    std::string redacted = s.redactStructuredPath("/Users/me/Documents/Report.pdf");
    s.redactStructuredPath("/Applications/Foo.app/Contents/MacOS/Foo");  // unchanged: nothing recorded
    s.redactStructuredPath("Documents/a.txt");                            // relative: no original
    auto record = s.makeMapRecord("2024-05-01 09:30:12");
    ASSERT_TRUE(record);
    ASSERT_EQ(record->paths.size(), 1u);
    EXPECT_EQ(record->paths[0].redactedPath, redacted);
    EXPECT_EQ(record->paths[0].originalPath, "/Users/me/Documents/Report.pdf");
}

TEST(RedactionText, RedactsSharesHostsAccountsAndPathsInLogLines) {
    auto s = makeSession();
    std::string log =
        "[2024-05-01 09:30:12] [INFO] [session:3F2A9C1B] [pid:4711] 挂载 smb://alice@nas.example/Share 于 Johns-MacBook-Pro.local\n"
        "[2024-05-01 09:30:12] [INFO] [session:3F2A9C1B] [pid:4711]   source_path: /Users/someone/Documents/x.txt\n"
        "[2024-05-01 09:30:12] [INFO] [session:3F2A9C1B] [pid:4711]   volume_name: Backup Drive\n"
        "[2024-05-01 09:30:12] [INFO] [session:3F2A9C1B] [pid:4711] message: wxid_abcd1234 sent from /Volumes/Backup Drive/x -nobrowse\n"
        "[2024-05-01 09:30:12] [INFO] [session:3F2A9C1B] [pid:4711]   task_title: 迁移 · Photos Library\n"
        "[2024-05-01 09:30:12] [INFO] [session:3F2A9C1B] [pid:4711]   title: 清理「Caches: Foo」\n"
        "路径：Project Notes.txt\n";
    std::string out = s.redactLogText(log);
    for (const char* secret : {"alice", "nas.example", "Johns-MacBook-Pro", "someone", "Backup Drive", "wxid_abcd1234",
                               "Photos Library", "Project Notes", "Foo」"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " leaked:\n" << out;
    EXPECT_NE(out.find("smb://<redacted-share>"), std::string::npos);
    EXPECT_NE(out.find("<redacted-host>"), std::string::npos);
    EXPECT_NE(out.find("[pid:4711]   source_path: /Users/<redacted-user>/Documents/<item_"), std::string::npos) << out;
    EXPECT_NE(out.find("volume_name: <redacted-volume>"), std::string::npos);
    EXPECT_NE(out.find("/Volumes/<redacted-volume>/<item_"), std::string::npos);
    EXPECT_NE(out.find(" -nobrowse"), std::string::npos) << "a command flag after a path stays";
    EXPECT_NE(out.find("迁移 · <item_"), std::string::npos);
    EXPECT_NE(out.find("清理「Caches: <item_"), std::string::npos);
    EXPECT_NE(out.find("路径：<item_"), std::string::npos);
    EXPECT_EQ(out.back(), '\n') << "a final line break survives";

    auto full = makeSession(DiagnosticRedactionMode::fullPaths);
    EXPECT_EQ(full.redactFieldValue("Backup", "volume_name"), "<redacted-volume>");
    EXPECT_EQ(full.redactFieldValue("/Users/me/Documents/a.txt", "path"), "~/Documents/a.txt");
}

TEST(RedactionText, RedactsJSONValuesByKeyAndKeepsMemberNames) {
    auto s = makeSession();
    auto doc = nlohmann::json::parse(R"({"/Users/me/key": 1, "log_file_name": "Moorwick_Log.1.txt", "other_file": "custom.log",
        "unclaimed_paths": ["/Users/me/a\n/Users/me/b"], "flag": true, "note": "file:///Users/me/My%20File.txt",
        "escaped": "see \\/Users\\/me\\/x.json", "props": "<key>Name</key><string>Moorwick-WeChat-1a2b3c</string><key>Name</key><string>Macintosh HD</string>"})");
    auto out = s.redactJSONValue(doc, std::nullopt);
    EXPECT_TRUE(out.contains("/Users/me/key")) << "member names are never changed";
    EXPECT_EQ(out["/Users/me/key"], 1);
    EXPECT_EQ(out["flag"], true);
    EXPECT_EQ(out["log_file_name"], "Moorwick_Log.1.txt");
    EXPECT_EQ(shape(out["unclaimed_paths"][0].get<std::string>()), "~/<item>\n~/<item>");
    EXPECT_EQ(shape(out["note"].get<std::string>()), "file://~/<item>.txt");
    EXPECT_EQ(shape(out["escaped"].get<std::string>()), "see ~\\/<item>.json");
    EXPECT_EQ(shape(s.redactPlistVolumeEntries(doc["props"].get<std::string>())),
              "<key>Name</key><string>Moorwick-<item>-1a2b3c</string><key>Name</key><string>Macintosh HD</string>");
    EXPECT_EQ(s.redactAPFSVolumeNames("Moorwick-Data-1a2b3c"), "Moorwick-Data-1a2b3c");
}

TEST(RedactionMaps, PathMapIsCappedAndTokensTableStopsAtFiveThousand) {
    auto s = makeSession();
    for (int i = 0; i < 2001; ++i) s.redactStructuredPath("/Users/me/Documents/f" + std::to_string(i) + ".txt");
    auto r = s.makeMapRecord("t");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->paths.size(), 2000u);
    for (int i = 0; i < 3100; ++i) s.allocateToken("n" + std::to_string(i), "item");
    EXPECT_EQ(s.makeMapRecord("t")->tokens.size(), 5000u);
}

TEST(RedactionMaps, StoreSavesPrunesAndLooksUp) {
    test::TempDir dir;
    DiagnosticRedactionMapStore store(dir / "DiagnosticMaps", 10);
    auto s = makeSession();
    std::string redacted = s.redactStructuredPath("/Users/me/Projects/Secret/plan.txt");
    auto record = s.makeMapRecord("2024-05-01 09:30:12");
    ASSERT_TRUE(record);
    store.save(*record);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "DiagnosticMaps/20240501-093012-abcd.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "DiagnosticMaps").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto exact = store.lookup("  " + redacted + "\n", std::nullopt, "/Users/me");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->restoredText, "/Users/me/Projects/Secret/plan.txt");

    std::string secretToken = s.allocateToken("Secret", "item");
    auto single = store.lookup(secretToken, std::nullopt, "/Users/me");
    ASSERT_TRUE(single);
    EXPECT_EQ(single->restoredText, "Secret");
    ASSERT_GE(single->resolvedPaths.size(), 2u);
    EXPECT_EQ(single->resolvedPaths[0], "/Users/me/Projects/Secret") << "the folder a middle token stands for comes first";

    auto rendered = store.lookup("._" + s.allocateToken("plan.txt", "item") + ".txt", std::nullopt, "/Users/me");
    ASSERT_TRUE(rendered);
    EXPECT_EQ(rendered->restoredText, "plan.txt");

    auto tilde = store.lookup(redacted.substr(0, redacted.rfind('/')), std::nullopt, "/Users/me");
    ASSERT_TRUE(tilde);
    EXPECT_EQ(tilde->restoredText.rfind("~/", 0), 0u) << "the restored text keeps its ~/ form";
    EXPECT_EQ(tilde->resolvedPaths[0], "/Users/me/Projects/Secret");

    EXPECT_FALSE(store.lookup("<item_ffff>", std::nullopt, "/Users/me"));

    // Eleven maps: the one with the smallest identifier goes; foreign files stay.
    test::writeFile(dir / "DiagnosticMaps/notes.txt", "x");
    test::writeFile(dir / "DiagnosticMaps/.hidden.json", "x");
    for (int i = 0; i < 10; ++i) {
        auto copy = *record;
        copy.exportID = "20250101-00000" + std::to_string(i) + "-abcd";
        store.save(copy);
    }
    auto listed = store.listRecords();
    ASSERT_EQ(listed.size(), 10u);
    EXPECT_EQ(listed.front().exportID, "20250101-000009-abcd");
    EXPECT_NE(::stat((dir / "DiagnosticMaps/20240501-093012-abcd.json").c_str(), &st), 0) << "the oldest map is pruned";
    EXPECT_EQ(::stat((dir / "DiagnosticMaps/notes.txt").c_str(), &st), 0);

    auto preferred = store.lookup(secretToken, std::string("20250101-000003-abcd"), "/Users/me");
    ASSERT_TRUE(preferred);
    EXPECT_EQ(preferred->exportID, "20250101-000003-abcd");

    store.clearAll();
    EXPECT_TRUE(store.listRecords().empty());
    DiagnosticRedactionMapStore(dir / "missing", 10).clearAll();
}

// The maps' folder is tightened to its owner before a map goes in; a link
// standing in its place is refused and the folder it leads to keeps its mode,
// as does every folder above.
TEST(RedactionMaps, ALinkInPlaceOfTheMapsFolderIsRefusedWithoutTighteningWhereItLeads) {
    test::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "Shared").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir / "Shared").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "Shared").c_str(), (dir / "DiagnosticMaps").c_str()), 0);
    DiagnosticRedactionMapStore store(dir / "DiagnosticMaps", 10);
    auto s = makeSession();
    s.redactStructuredPath("/Users/me/Projects/Secret/plan.txt");
    auto record = s.makeMapRecord("2024-05-01 09:30:12");
    ASSERT_TRUE(record);
    EXPECT_THROW(store.save(*record), Error);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "Shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "the folder the link leads to was tightened";
    EXPECT_NE(::stat((dir / "Shared/20240501-093012-abcd.json").c_str(), &st), 0) << "a map was written through the link";
}

TEST(RedactionSecrets, RemovesAddressesCredentialsQueryValuesNamesAndQuotedPasswords) {
    auto s = DiagnosticRedactionSession("20240501-093012-abcd", DiagnosticRedactionMode::redactedPaths, "/Users/me", {},
                                        {"volume_name"}, {"John Appleseed", "张伟", "jappleseed"});
    struct Case {
        std::string text, secret, kept;
    } cases[] = {
        {"回复已发送至 john.doe@example.com。", "john.doe@example.com", "回复已发送至 <redacted-email>。"},
        {"GET https://bob:hunter2@feeds.example.com/v1/appcast.xml failed", "hunter2",
         "GET https://<redacted-credentials>@feeds.example.com/v1/appcast.xml failed"},
        {"GET https://api.example.com/x?token=abc123&lang=zh#frag (status 401)", "abc123",
         "GET https://api.example.com/x?token=<redacted>&lang=<redacted>#frag (status 401)"},
        {"owner: John Appleseed (uid 501)", "John Appleseed", "owner: <redacted-user> (uid 501)"},
        {"张伟的文稿无法读取", "张伟", "<redacted-user>的文稿无法读取"},
        {"mounted by jappleseed", "jappleseed", "mounted by <redacted-user>"},
        {"unlock failed: password \"s3cr3t pass\" was rejected", "s3cr3t", "unlock failed: password \"<redacted-secret>\" was rejected"},
        {"passphrase='x y z'", "x y z", "passphrase='<redacted-secret>'"},
        {"api_key: AKIA1234, retrying", "AKIA1234", "api_key: <redacted-secret>, retrying"},
        {"解锁失败：密码“天王盖地虎”不正确", "天王盖地虎", "解锁失败：密码“<redacted-secret>”不正确"},
        {"口令：hunter2 已过期", "hunter2", "口令：<redacted-secret> 已过期"},
    };
    for (const auto& c : cases) {
        std::string out = s.redactFreeText(c.text);
        EXPECT_EQ(out.find(c.secret), std::string::npos) << c.secret << " leaked: " << out;
        EXPECT_EQ(out, c.kept) << c.text;
    }
    // Ordinary words that merely contain a name or a keyword stay.
    EXPECT_EQ(s.redactFreeText("password is wrong; John Appleseeds"), "password is wrong; John Appleseeds");
    // A detail whose key names a secret loses its whole value, also when full file names are kept.
    EXPECT_EQ(s.redactFieldValue("hunter2", "volume_passphrase"), "<redacted-secret>");
    auto full = DiagnosticRedactionSession("20240501-093012-abcd", DiagnosticRedactionMode::fullPaths, "/Users/me", {},
                                           {"volume_name"}, {"John Appleseed"});
    EXPECT_EQ(full.redactFreeText("John Appleseed <john@example.com> token=abc"),
              "<redacted-user> <<redacted-email>> token=<redacted-secret>");
    EXPECT_EQ(full.redactFieldValue("abc", "auth_token"), "<redacted-secret>");
    auto line = s.redactLogText("[2024-05-01 09:30:12] [ERROR] [session:3F2A9C1B] [pid:4711]   error_description: 密码“pw”错误\n");
    EXPECT_EQ(line.find("“pw”"), std::string::npos) << line;
}

TEST(RedactionPaths, ApostrophesBelongToNamesAndMessageWordsFollowingAPathStay) {
    auto s = makeSession();
    struct Case {
        std::string text, expectedShape;
        std::vector<std::string> secrets;
    } cases[] = {
        {"拷贝 /Volumes/Bob's Disk/Taxes 2023/return.pdf 时出错",
         "拷贝 /Volumes/<redacted-volume>/<item>/<item>.pdf 时出错", {"Bob", "Disk", "Taxes", "return"}},
        {"'/Users/me/Documents/O'Brien notes.txt' 无法打开", "'~/Documents/<item>.txt' 无法打开", {"Brien", "notes"}},
        {"删除 /Users/me/Documents/report.pdf 失败", "删除 ~/Documents/<item>.pdf 失败", {"report"}},
        {"移动 /Users/me/My Files/a b.txt 失败，请重试", "移动 ~/<item>/<item>.txt 失败，请重试", {"My Files", "a b"}},
        {"file:///Volumes/Bob's%20Disk/x.txt", "file:///Volumes/<redacted-volume>/<item>.txt", {"Bob"}},
    };
    for (const auto& c : cases) {
        std::string out = s.redactFreeText(c.text);
        EXPECT_EQ(shape(out), c.expectedShape) << c.text;
        for (const auto& secret : c.secrets) EXPECT_EQ(out.find(secret), std::string::npos) << secret << " leaked: " << out;
    }
    auto full = makeSession(DiagnosticRedactionMode::fullPaths);
    EXPECT_EQ(full.redactFreeText("/Volumes/Bob's Disk/x.txt 失败"), "/Volumes/<redacted-volume>/x.txt 失败");
}

TEST(RedactionMaps, LookupOfAPlaceholderSharedByTwoOriginalsIsAmbiguous) {
    test::TempDir dir;
    DiagnosticRedactionMapStore store(dir / "DiagnosticMaps", 10);
    auto s = makeSession();
    std::string a = s.redactStructuredPath("/Volumes/Alpha/Moorwick");
    std::string b = s.redactStructuredPath("/Volumes/Beta/Moorwick");
    ASSERT_EQ(a, b) << "two volumes collapse to one placeholder";
    std::string unique = s.redactStructuredPath("/Users/me/Documents/only.txt");
    store.save(*s.makeMapRecord("2024-05-01 09:30:12"));

    auto both = store.lookup(a, std::nullopt, "/Users/me");
    ASSERT_TRUE(both);
    EXPECT_TRUE(both->ambiguous) << "one of two volumes must not be returned as if certain";
    EXPECT_EQ(both->restoredText, a) << "an ambiguous path is not restored to one candidate";
    EXPECT_EQ(both->resolvedPaths, (std::vector<std::string>{"/Volumes/Alpha/Moorwick", "/Volumes/Beta/Moorwick"}));

    auto one = store.lookup(unique, std::nullopt, "/Users/me");
    ASSERT_TRUE(one);
    EXPECT_FALSE(one->ambiguous);
    EXPECT_EQ(one->restoredText, "/Users/me/Documents/only.txt");
}

TEST(RedactionSecrets, CommandLinesHeadersCookiesWifiAndMachineIdentifiers) {
    auto s = makeSession();
    s.setVolumeNames({"Backup Drive", "My \"Best\" Disk", "Plain"});
    struct Case {
        std::string text;
        std::vector<std::string> secrets;
    } cases[] = {
        {"hdiutil attach -passphrase hunter2 -nobrowse /tmp/x.dmg", {"hunter2"}},
        {"openssl enc -passin pass:hunter3 -in a", {"hunter3"}},
        {"tool --api-key 'k3y with space' --verbose", {"k3y with space"}},
        {"curl -u bob:pw123 https://example.com/feed", {"bob:pw123", "pw123"}},
        {"curl --user \"carol:s3 cret\" https://example.com", {"s3 cret"}},
        {"header Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.abc.def sent", {"eyJhbGciOiJIUzI1NiJ9"}},
        {"{\"authorization\": \"Bearer tok_live_51H\"}", {"tok_live_51H"}},
        {"retry with bearer abcdefgh12345678", {"abcdefgh12345678"}},
        {"Cookie: session=8f3a9; theme=dark", {"8f3a9"}},
        {"Set-Cookie: sid=zz99top; Path=/; HttpOnly", {"zz99top"}},
        {"无法加入网络“HomeNet-5G”：密码 wifipass1 不正确", {"HomeNet-5G", "wifipass1"}},
        {"Could not join Wi-Fi network \"Cafe Guest\" with password \"latte42\"", {"Cafe Guest", "latte42"}},
        {"wpa_psk=supersecret99", {"supersecret99"}},
        {"networksetup -setairportnetwork en0 OfficeNet officepw7", {"OfficeNet", "officepw7"}},
        {"SSID: Attic Net, BSSID: a4:83:e7:12:34:56", {"Attic Net", "a4:83:e7:12:34:56"}},
        {"Current Wi-Fi Network: LoftNet", {"LoftNet"}},
        {"Serial Number (system): C02XK0AAJGH5", {"C02XK0AAJGH5"}},
        {"serial_number: C02XK0BBJGH6", {"C02XK0BBJGH6"}},
        {"\"IOPlatformSerialNumber\" = \"C02XK0CCJGH7\"", {"C02XK0CCJGH7"}},
        {"Hardware UUID: 5E8C1D2A-0B6F-4C3B-9D1E-7A2B3C4D5E6F", {"5E8C1D2A-0B6F-4C3B-9D1E-7A2B3C4D5E6F"}},
        {"拷贝到 /Volumes/My \"Best\" Disk/Private Stuff/a.txt 失败", {"Best", "Private Stuff"}},
    };
    for (const auto& c : cases) {
        std::string out = s.redactFreeText(c.text);
        for (const auto& secret : c.secrets) EXPECT_EQ(out.find(secret), std::string::npos) << secret << " leaked: " << out;
    }
    // Keyed values lose their whole value, in log lines and in JSON alike.
    for (const char* key : {"authorization", "cookie", "wpa_psk", "ssid", "bssid", "serial_number", "hardware_uuid"})
        EXPECT_EQ(s.redactFieldValue("value-to-hide", key), "<redacted-secret>") << key;
    // Switches and words that merely resemble these stay.
    for (const char* kept : {"rsync --bypass-cache /x", "sort -u names.txt", "password is wrong", "volume UUID: 1234",
                             "at 09:30:12 on the network"})
        EXPECT_EQ(s.redactFreeText(kept).find("<redacted"), std::string::npos) << kept << " -> " << s.redactFreeText(kept);
}

TEST(RedactionPaths, WordsAfterAPathAndASecondPathStayApart) {
    test::TempDir dir;
    DiagnosticRedactionMapStore store(dir / "DiagnosticMaps", 10);
    auto s = makeSession();
    struct Case {
        std::string text, expectedShape;
    } cases[] = {
        {"移动 /Applications/Foo.app 失败 for 3 times", "移动 /Applications/Foo.app 失败 for 3 times"},
        {"删除 /Users/me/Documents/report.pdf 失败 for good", "删除 ~/Documents/<item>.pdf 失败 for good"},
        {"copy /Users/me/Documents/a.txt to /Volumes/Disk/Moorwick/b.txt",
         "copy ~/Documents/<item>.txt to /Volumes/<redacted-volume>/Moorwick/<item>.txt"},
        {"compare /Users/me/Documents/one.txt and /Users/me/Documents/two.txt",
         "compare ~/Documents/<item>.txt and ~/Documents/<item>.txt"},
        {"link /Applications/Foo.app → /Volumes/Disk/Foo.app", "link /Applications/Foo.app → /Volumes/<redacted-volume>/Foo.app"},
        {"打开 /Users/me/Documents/报告 最终版.docx 时出错", "打开 ~/Documents/<item>.docx 时出错"},
        {"设置文件“/Users/me/Library/Preferences/x.plist”不是普通文件", "设置文件“~/Library/Preferences/<item>.plist”不是普通文件"},
    };
    for (const auto& c : cases) EXPECT_EQ(shape(s.redactFreeText(c.text)), c.expectedShape) << c.text;

    // No redacted path stands for two paths joined together.
    store.save(*s.makeMapRecord("2024-05-01 09:30:12"));
    auto record = s.makeMapRecord("2024-05-01 09:30:12");
    ASSERT_TRUE(record);
    for (const auto& entry : record->paths) {
        EXPECT_EQ(entry.originalPath.find(" and "), std::string::npos) << entry.originalPath;
        EXPECT_EQ(entry.originalPath.find(" to "), std::string::npos) << entry.originalPath;
    }
}

// The net finds a secret however it is written, and finds none in what a
// package must keep to be of use: versions, locales, codes, identifiers,
// the program's and the system's words, and the names of places.
TEST(RedactionSecrets, TheNetSeesThroughLookAlikesAndEncodingsAndLeavesOrdinaryTextAlone) {
    struct Case {
        std::string text, secret;
    } found[] = {
        {"gh\u0440_Qz9Kp7Wm4Xr2Lt9Vd", "Qz9Kp7Wm4Xr2Lt9Vd"},                     // a Cyrillic р in the prefix
        {"p\u0430ssw\u043Erd=Vx81mu", "Vx81mu"},                                 // Cyrillic а and о
        {"\uFF50\uFF41\uFF53\uFF53\uFF57\uFF4F\uFF52\uFF44\uFF1AVx82mu", "Vx82mu"},  // full-width letters and colon
        {"pass\u200Bword: Vx83mu", "Vx83mu"},                                    // a zero-width space
        {"pass<U+200B>word: Vx84mu", "Vx84mu"},                                  // the same, as the log shows it
        {"pass\u0332word=Vx85mu", "Vx85mu"},                                     // a mark set on a letter
        {"pass%77ord%3DVx86mu", "Vx86mu"},                                       // percent escapes
        {"cGFzc3dvcmQ9Vng4N211", "cGFzc3dvcmQ9Vng4N211"},                        // base64 of "password=Vx87mu"
        {"-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIVx88mu\n", "MHcCAQEEIVx88mu"},  // a key cut off before its end
        {"<key>APIToken</key>\n<string>Vx89mu</string>", "Vx89mu"},
        {"Enter passphrase for key '/x/id_ed25519': Vx90mu", "Vx90mu"},
    };
    for (const auto& c : found) {
        EXPECT_TRUE(DiagnosticRedactionSession::holdsSecret(c.text)) << c.text;
        EXPECT_EQ(DiagnosticRedactionSession::redactSecrets(c.text).find(c.secret), std::string::npos)
            << c.text << " -> " << DiagnosticRedactionSession::redactSecrets(c.text);
    }
    for (const char* kept :
         {"2.4.1", "2024.05b1", "macOS 14.5 (23F79)", "en_US", "zh-Hans", "com.example.tool", "APP-LINK-FAILED",
          "success_with_warning", "Up to 10 Gb/s", "MacBookPro18,3", "5E8C1D2A-0B6F-4C3B-9D1E-7A2B3C4D5E6F",
          "Application Support", "Passwords.app", "1Password 7.app", "npm_config_cache", "token_type", "Tokens",
          "password is incorrect", "the passphrase for the volume was wrong", "Контакты", "Пароли.app", "密码管理器",
          "/Users/me/Library/Application Support/Foo/state.db", "/Applications/Foo.app/Contents/MacOS/Foo",
          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "没有那个文件或目录",
          "No such file or directory", "已创建 macOS Stub Portal: Foo.app -> /Volumes/Ext/Foo.app"}) {
        EXPECT_FALSE(DiagnosticRedactionSession::holdsSecret(kept)) << kept << " -> "
                                                                    << DiagnosticRedactionSession::redactSecrets(kept);
    }
    // A code is a few words, never a sentence; a secret of the right shape
    // is still found by the net.
    for (const char* code : {"copy_verify", "macOS 14.5 (23F79)", "Up to 10 Gb/s", "Apple M1 Pro"})
        EXPECT_TRUE(log_value_kind::conforms(LogPartKind::code, code)) << code;
    for (const char* sentence : {"the quick brown fox jumps", "my vault key is quartz", "a b c d e f g"})
        EXPECT_FALSE(log_value_kind::conforms(LogPartKind::code, sentence)) << sentence;
}
