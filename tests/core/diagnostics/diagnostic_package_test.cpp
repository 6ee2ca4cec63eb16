#include "core/diagnostics/DiagnosticCommand.hpp"
#include "core/diagnostics/DiagnosticExportInterface.hpp"
#include "core/diagnostics/DiagnosticPackageExport.hpp"
#include "core/diagnostics/DriveFacts.hpp"
#include "core/diagnostics/LaunchBanner.hpp"
#include "core/diagnostics/ShareSafeLogCopies.hpp"
#include "core/diagnostics/SystemDescription.hpp"
#include "core/log/DiagnosticRedactionMapStore.hpp"
#include "core/diagnostics/DiagnosticRedactionSession.hpp"
#include "core/diagnostics/DiagnosticSections.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/SystemLanguages.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/portable/TextTemplate.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/system/SystemFacts.hpp"
#include "platform/log/UnifiedLog.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tests/support/TempDir.hpp"
#include "platform/portable/ProcessKind.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/WorldDisks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>
#include <cstdio>
#include <regex>
#include <fstream>
#include <set>

using namespace moorwick;

namespace {

// The stand-in from the build tree, or the command where the sandbox world puts it.
std::string standIn(const std::string& macPath) {
    std::string exe = currentExecutablePath();
    std::string built = exe.substr(0, exe.find_last_of('/')) + "/../standins" + macPath;
    struct stat st{};
    return ::stat(built.c_str(), &st) == 0 ? built : macPath;
}

std::string capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

class DiagnosticPackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These loggers stand for the program's own.
        process_kind::declare(ProcessKind::program);
        savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
        home = dir / "Users/alice";
        test::shell("mkdir -p '" + home + "'");
        ::setenv("HOME", home.c_str(), 1);
        SystemLanguages::setOverride(SystemLanguages::Override{{"en-US"}, "en_US"});
        defaults = std::make_unique<UserDefaults>(dir / "prefs.plist");
        languages = std::make_unique<LanguageManager>(*defaults);
        LanguageManager::setSharedOverride(languages.get());
        defaults->set(AppLogger::logPathKey, dir / "logs/Moorwick_Log.txt");
        AppLogger::Options o;
        o.userDefaults = defaults.get();
        o.unifiedLog = &unified;
        o.applicationSupportDirectory = dir / "Support";
        o.temporaryDirectory = dir / "tmp";
        logger = std::make_unique<AppLogger>(std::move(o));
        commands = {"/nonexistent/diskutil", standIn("/usr/sbin/system_profiler"), standIn("/usr/bin/ditto")};
        exporter = std::make_unique<DiagnosticPackageExport>(*logger, commands);
    }
    void TearDown() override {
        exporter.reset();
        logger.reset();
        LanguageManager::setSharedOverride(nullptr);
        SystemLanguages::setOverride(std::nullopt);
        ::setenv("HOME", savedHome.c_str(), 1);
        process_kind::declare(ProcessKind::testRun);
    }

    test::TempDir dir;
    std::string savedHome, home;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<LanguageManager> languages;
    CapturingUnifiedLog unified;
    std::unique_ptr<AppLogger> logger;
    DiagnosticCommands commands;
    std::unique_ptr<DiagnosticPackageExport> exporter;
};

}  // namespace

TEST(DiagnosticCommandTest, BoundsTimeOutputAndStatus) {
    using Kind = DiagnosticCommandError::Kind;
    auto kindOf = [](const std::string& script, double timeout, int64_t cap) -> std::optional<Kind> {
        try {
            DiagnosticCommand::run("/bin/sh", {"-c", script}, timeout, cap);
            return std::nullopt;
        } catch (const DiagnosticCommandError& e) {
            return e.kind();
        }
    };
    EXPECT_EQ(DiagnosticCommand::run("/bin/sh", {"-c", "printf abcd"}, 5, 4), "abcd") << "exactly the cap succeeds";
    EXPECT_EQ(kindOf("printf abcde", 5, 4), Kind::outputLimitExceeded);
    EXPECT_EQ(kindOf("echo x; exit 1", 5, 100), Kind::unsuccessfulExit);
    EXPECT_EQ(kindOf("true", 0, 100), Kind::timedOut);
    EXPECT_EQ(kindOf("true", -1, 100), Kind::timedOut);
    EXPECT_EQ(kindOf("true", std::numeric_limits<double>::infinity(), 100), Kind::timedOut);
    EXPECT_EQ(kindOf("true", 5, -1), Kind::outputLimitExceeded);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kindOf("exec >&-; trap '' TERM; sleep 60", 0.3, 100), Kind::timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
        << "a child ignoring the request to stop is killed after 200 ms";
    EXPECT_THROW(DiagnosticCommand::run("/nonexistent/tool", {}, 1, 10), Error);
}

TEST(DiagnosticSearch, FindsDevicesByVolumeOrBsdNameInNestedItems) {
    auto usb = nlohmann::json::parse(R"([{"_name":"USB Bus","_items":[{"_name":"Hub","_items":[
        {"_name":"Portable SSD","device_speed":"super_speed","host_controller_speed":"super_speed_plus",
         "Media":[{"bsd_name":"disk4","volumes":[{"_name":"Backup Drive"}]}]}]}]}])");
    auto found = DriveFacts::searchDeviceRecursive(usb, {"backup drive"}, "USB");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (LogDetails{{"device_speed", "super_speed"},
                                  {"host_controller_speed", "super_speed_plus"},
                                  {"connection_type", "USB"}}));
    EXPECT_TRUE(DriveFacts::searchDeviceRecursive(usb, {"disk4"}, "USB"));
    EXPECT_FALSE(DriveFacts::searchDeviceRecursive(usb, {}, "USB")) << "no search texts match nothing";
    EXPECT_FALSE(DriveFacts::searchDeviceRecursive(usb, {"disk9"}, "USB"));
    EXPECT_EQ(SystemDescription::marketingModelName("Mac14,2"), "MacBook Air (M2, 2022)");
    EXPECT_FALSE(SystemDescription::marketingModelName("Mac99,1"));
}

TEST_F(DiagnosticPackageTest, LaunchBannerAndDriveBlockAreLogged) {
    LaunchBanner banner(*logger, commands);
    banner.logLaunchSession();
    banner.logExternalDriveInfo(dir.path());
    const std::string log = dir / "logs/Moorwick_Log.txt";
    EXPECT_TRUE(test::eventually(
        [&] { return ::access(log.c_str(), F_OK) == 0 && test::readFile(log).find("[DISK]") != std::string::npos; }))
        << "the drive block never reached the log";
    logger->drain();
    std::string text = test::readFile(dir / "logs/Moorwick_Log.txt");
    for (const char* needle : {"========== Moorwick 启动 ==========", "] [DIAG] ", "  session_id: " , "  max_log_size: 10.5 MB",
                               "  app_language: system", "  processor: ", "  diskutil_error: ", "  interface_speed: undetected_or_internal"})
        EXPECT_NE(text.find(needle), std::string::npos) << needle << "\n" << text;
}

TEST_F(DiagnosticPackageTest, ExportedZipCarriesNoPersonalNamesAndTheMapTurnsTokensBack) {
    std::string host = system_facts::processHostName();
    logger->logContext("挂载网络共享 smb://alice@nas.example.com/Projects 于 Johns-MacBook-Pro.local",
                       {{"path", home + "/Documents/Quarterly Plan.key"},
                        {"external_path", "/Volumes/Backup Drive/Moorwick/Apps/Editor.app"},
                        {"volume_name", "Backup Drive"},
                        {"account", "wxid_secret99 logged in"},
                        {"data_root", home + "/Library/Application Support/QQ/123456789/msg"}});
    logger->log("用户 /Users/alice/Desktop/Taxes 2024.pdf 在主机 " + log_text::outside(host) + " 上");
    logger->log("扫描应用: Secret Scanner.app", LogLevel::info);
    logger->log("trace of /Users/alice/Music/Mixtape", LogLevel::trace);
    logger->logOperationSummary("app_link", "op-1", "failed", std::chrono::system_clock::now(), std::string("APP-LINK-FAILED"),
                                {{"source_path", home + "/Documents/Private Tool/notes.txt"}, {"drive_name", "Backup Drive"}});
    logger->drain();

    // Ten older maps already kept: this export is the eleventh and prunes the oldest.
    std::string maps = dir / "Support/DiagnosticMaps";
    DiagnosticRedactionMapStore store(maps, 10);
    for (int i = 0; i < 10; ++i)
        store.save({"2020010" + std::to_string(i) + "-000000-abcd", "2020-01-01 00:00:00", {{"<item_abcd>", "old"}}, {}});

    std::string zip = dir / "out/Moorwick-Diagnostic-test.zip";
    test::shell("mkdir -p '" + dir.path() + "/out' && echo old > '" + zip + "'");
    exporter->exportDiagnosticArchive(zip, false, false);

    std::string listing = capture("unzip -Z1 '" + zip + "'");
    std::set<std::string> members;
    for (size_t s = 0, e; (e = listing.find('\n', s)) != std::string::npos; s = e + 1) members.insert(listing.substr(s, e - s));
    ASSERT_FALSE(members.empty()) << "the archive must open with an ordinary zip tool";
    std::string top = *members.begin();
    top = top.substr(0, top.find('/'));
    EXPECT_TRUE(std::regex_match(top, std::regex(R"(Moorwick-Diagnostic-\d{8}-\d{6})"))) << top;
    for (const char* m : {"diagnostic-summary.json", "diagnostic-summary.txt", "recent-operations.json",
                          "recent-failures.json", "Moorwick_Log.share-safe.txt", "Moorwick_Trace.share-safe.txt"})
        EXPECT_TRUE(members.count(top + "/" + m)) << m;
    EXPECT_FALSE(members.count(top + "/app-inventory.json"));

    std::string all = capture("unzip -p '" + zip + "'");
    ASSERT_NE(all.find("操作结束摘要"), std::string::npos);
    std::vector<std::string> secrets = {"alice", "nas.example.com", "Johns-MacBook-Pro", "Backup Drive", "wxid_secret99",
                                        "123456789", "Quarterly Plan", "Taxes 2024", "Mixtape", "Private Tool", "Secret Scanner"};
    if (host.size() >= 4) secrets.push_back(host);
    for (const auto& secret : secrets) EXPECT_EQ(all.find(secret), std::string::npos) << secret << " leaked into the package";
    EXPECT_NE(all.find("smb://<redacted-share>"), std::string::npos);

    auto summary = nlohmann::json::parse(capture("unzip -p '" + zip + "' '" + top + "/diagnostic-summary.json'"));
    EXPECT_EQ(summary["recent_failure_count"], "1");
    EXPECT_EQ(summary["volume_state_inventory"], "volume_state_inventory\n  state: not_scanned");
    EXPECT_EQ(summary["redaction_mode"], "share_safe_redacted_paths");
    EXPECT_FALSE(summary.contains("app_inventory_count"));

    // The map stays on this machine, readable by its owner only, and turns every token back.
    auto records = store.listRecords();
    ASSERT_EQ(records.size(), 10u);
    EXPECT_EQ(records.back().exportID, "20200101-000000-abcd") << "the oldest map was pruned";
    const auto& map = records.front();
    struct stat st{};
    ASSERT_EQ(::stat((maps + "/" + map.exportID + ".json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::smatch m;
    std::string rest = all;
    std::set<std::string> tokens;
    while (std::regex_search(rest, m, std::regex("<(item|account)_[0-9a-f]{4,16}>"))) {
        tokens.insert(m.str());
        rest = m.suffix();
    }
    ASSERT_FALSE(tokens.empty());
    for (const auto& token : tokens) {
        auto found = store.lookup(token, map.exportID, home);
        ASSERT_TRUE(found) << token;
        EXPECT_EQ(found->restoredText.find("<item_"), std::string::npos) << token;
    }
    auto back = store.lookup(*tokens.begin(), std::nullopt, home);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->exportID, map.exportID);

    struct stat tmp{};
    EXPECT_EQ(capture("ls -A '" + dir.path() + "/tmp'"), "") << "the work folder is removed";
    (void)tmp;
}

TEST_F(DiagnosticPackageTest, FullNamesModeAndInventoryAndMissingLogs) {
    logger->updateAppInventorySnapshot("local", {{"local", "Zed.app", "本地", "1.0", "bundle", false, false, false},
                                                 {"local", "Alpha.app", "本地", std::nullopt, "bundle", false, true, true}});
    logger->updateAppInventorySnapshot("external", {{"external", "Mid.app", "外置", "2", "stub", false, false, false}});
    logger->drain();
    std::string out = dir / "pkg";
    std::string package = exporter->buildDiagnosticPackage(out, true, true, std::vector<std::string>{"update_guardian", "  enabled: true"});
    auto inventory = nlohmann::json::parse(test::readFile(package + "/app-inventory.json"));
    ASSERT_EQ(inventory.size(), 3u);
    EXPECT_EQ(inventory[0]["scope"], "external");
    EXPECT_EQ(inventory[1]["name"], "Alpha.app");
    EXPECT_FALSE(inventory[1].contains("version"));
    std::string text = test::readFile(package + "/Moorwick_Log.share-safe.txt");
    EXPECT_NE(text.find("日志文件不存在或暂时不可读取"), std::string::npos);
    struct stat st{};
    EXPECT_NE(::stat((package + "/Moorwick_Trace.share-safe.txt").c_str(), &st), 0);
    auto summary = nlohmann::json::parse(test::readFile(package + "/diagnostic-summary.json"));
    EXPECT_EQ(summary["app_inventory_count"], "3");
    EXPECT_EQ(summary["trace_log_size"], "0 KB");
    EXPECT_EQ(summary["main_log_export_truncated"], "false");
    EXPECT_EQ(summary["update_guardian"], "update_guardian\n  enabled: true");
    EXPECT_EQ(summary["redaction_mode"], "share_safe_full_paths");
    std::string summaryText = test::readFile(package + "/diagnostic-summary.txt");
    EXPECT_NE(summaryText.find("last_failure: none"), std::string::npos);
    EXPECT_NE(summaryText.find("  enabled: true"), std::string::npos);
    EXPECT_TRUE(DiagnosticRedactionMapStore(dir / "Support/DiagnosticMaps", 10).listRecords().empty())
        << "a full-names export keeps no map";
}

TEST_F(DiagnosticPackageTest, ShareSafeCopiesReadTheNewestBytesWithinBudget) {
    std::string current = dir / "c.txt", archive = dir / "a.txt";
    test::writeFile(archive, "a1\na2\na3\n");
    test::writeFile(current, "c1\nc2\n");
    auto both = ShareSafeLogCopies::readCombinedLogContent(*logger, archive, current, 100);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->content, "a1\na2\na3\nc1\nc2\n");
    EXPECT_FALSE(both->truncated);

    auto cut = ShareSafeLogCopies::readCombinedLogContent(*logger, archive, current, 10);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->truncated);
    EXPECT_EQ(cut->content.rfind("[DIAG] 诊断包导出副本仅包含最近 ", 0), 0u);
    EXPECT_NE(cut->content.find("a3\nc1\nc2\n"), std::string::npos) << cut->content;
    EXPECT_EQ(cut->content.find("a2"), std::string::npos) << "the archive's partial first line is dropped";

    EXPECT_FALSE(ShareSafeLogCopies::readCombinedLogContent(*logger, dir / "none1", dir / "none2", 100));
    test::writeFile(current, "x\xE4\xB8\xAD");
    EXPECT_EQ(ShareSafeLogCopies::readTailUTF8String(current, 2, false), "\xEF\xBF\xBD\xEF\xBF\xBD");

    std::string scans =
        "[t] [INFO] Scanning app: Foo\n  detail: 1\n[t] [INFO] kept\n   扫描应用：Bar\nstill dropped\n[t] [INFO] back\n";
    EXPECT_EQ(ShareSafeLogCopies::removingAppInventoryEntries(scans), "[t] [INFO] kept\n[t] [INFO] back\n");
}

TEST_F(DiagnosticPackageTest, FileNamesThatAreNotUTF8DoNotBreakSummariesOrTheExport) {
    logger->logOperationSummary("data_cleanup", "op-bad", "failed", std::nullopt, std::nullopt,
                                {{"path", home + "/Documents/bad\xff\xfename"}});
    logger->drain();
    auto records = logger->summaries().recentOperationSummariesSnapshot();
    ASSERT_EQ(records.size(), 1u);
    struct stat st{};
    EXPECT_EQ(::stat((dir / "logs/.Moorwick_Log.operations.json").c_str(), &st), 0) << "the summary still reaches the file";
    std::string package;
    EXPECT_NO_THROW(package = exporter->buildDiagnosticPackage(dir / "pkg", false, false, std::nullopt));
    EXPECT_EQ(nlohmann::json::parse(test::readFile(package + "/recent-failures.json")).size(), 1u);
}

TEST_F(DiagnosticPackageTest, InteractiveExportRunsOnceAndReportsFailures) {
    std::function<void(std::optional<DiagnosticExportOptions>)> pending;
    int dialogs = 0;
    std::vector<std::string> alerts;
    std::vector<std::string> revealed;
    DiagnosticExportInterface::Hooks hooks;
    hooks.presentDialog = [&](const std::string& name, std::function<void(std::optional<DiagnosticExportOptions>)> done) {
        ++dialogs;
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(Moorwick-Diagnostic-\d{8}-\d{6}\.zip)"))) << name;
        pending = std::move(done);
    };
    hooks.showAlert = [&](const std::string& message, const std::string& info, const std::string&, std::function<void()> closed) {
        alerts.push_back(message + ": " + info);
        closed();
    };
    bool browserShows = true;
    hooks.reveal = [&](const std::string& p) {
        revealed.push_back(p);
        return browserShows;
    };
    DiagnosticExportInterface::install(hooks);

    exporter->exportDiagnosticPackageInteractively();
    exporter->exportDiagnosticPackageInteractively();
    EXPECT_EQ(dialogs, 1) << "a second command while one runs does nothing";
    pending(std::nullopt);
    EXPECT_FALSE(exporter->diagnosticExportInProgress()) << "cancelling ends the export";

    exporter->setDiagnosticCommands({"/nonexistent/diskutil", standIn("/usr/sbin/system_profiler"), "/nonexistent/ditto"});
    exporter->exportDiagnosticPackageInteractively();
    pending(DiagnosticExportOptions{dir / "out.zip", false, false});
    for (int i = 0; i < 200 && exporter->diagnosticExportInProgress(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "导出诊断包失败: 无法压缩诊断包");
    logger->drain();
    EXPECT_NE(test::readFile(dir / "logs/Moorwick_Log.txt").find("  error_code: LOG-EXPORT-FAILED"), std::string::npos);

    exporter->setDiagnosticCommands({"/nonexistent/diskutil", standIn("/usr/sbin/system_profiler"), standIn("/usr/bin/ditto")});
    exporter->exportDiagnosticPackageInteractively();
    pending(DiagnosticExportOptions{dir / "out.zip", false, false});
    for (int i = 0; i < 200 && exporter->diagnosticExportInProgress(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(revealed, (std::vector<std::string>{dir / "out.zip"}));
    EXPECT_EQ(alerts.size(), 1u) << "a shown archive needs no alert";

    // No file browser could show it: the person is told where the archive is.
    browserShows = false;
    exporter->exportDiagnosticPackageInteractively();
    pending(DiagnosticExportOptions{dir / "out.zip", false, false});
    for (int i = 0; i < 200 && exporter->diagnosticExportInProgress(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(alerts.size(), 2u) << "a failed reveal is reported";
    EXPECT_EQ(alerts[1], "诊断包已导出: " + *fillTemplate("无法在文件浏览器中显示它。诊断包保存在「%@」。", {dir / "out.zip"}));
    DiagnosticExportInterface::install({});
}

// Packing takes seconds: the export shows that it works until it ends, then
// says where the archive is and shows it in the file browser only when asked;
// a browser that cannot show it leaves the person its place.
TEST_F(DiagnosticPackageTest, InteractiveExportShowsItWorksThenWhereTheArchiveIs) {
    std::function<void(std::optional<DiagnosticExportOptions>)> pending;
    std::vector<std::string> events;
    size_t answer = 1;
    bool browserShows = true;
    DiagnosticExportInterface::Hooks hooks;
    hooks.presentDialog = [&](const std::string&, std::function<void(std::optional<DiagnosticExportOptions>)> done) {
        pending = std::move(done);
    };
    hooks.showProgress = [&](bool exporting) { events.push_back(exporting ? "working" : "done"); };
    hooks.askChoice = [&](const std::string& message, const std::string& info, const std::vector<std::string>& buttons,
                          std::function<void(size_t)> chosen) {
        std::string line = "ask " + message + ": " + info;
        for (const auto& b : buttons) line += " [" + b + "]";
        events.push_back(line);
        chosen(answer);
    };
    hooks.reveal = [&](const std::string& p) {
        events.push_back("reveal " + p);
        return browserShows;
    };
    hooks.showAlert = [&](const std::string& message, const std::string& info, const std::string&, std::function<void()> closed) {
        events.push_back("alert " + message + ": " + info);
        closed();
    };
    DiagnosticExportInterface::install(hooks);
    exporter->setDiagnosticCommands({"/nonexistent/diskutil", standIn("/usr/sbin/system_profiler"), standIn("/usr/bin/ditto")});
    const std::string zip = dir / "out.zip";
    const std::string asked = "ask 诊断包已导出: " + *fillTemplate("诊断包保存在「%@」。", {zip}) + " [在 Finder 中显示] [好的]";
    auto run = [&] {
        events.clear();
        exporter->exportDiagnosticPackageInteractively();
        pending(DiagnosticExportOptions{zip, false, false});
        EXPECT_TRUE(test::eventually([&] { return !exporter->diagnosticExportInProgress(); })) << "the export did not end";
        return events;
    };

    EXPECT_EQ(run(), (std::vector<std::string>{"working", "done", asked})) << "closed: nothing else is opened";
    struct stat st{};
    EXPECT_EQ(::stat(zip.c_str(), &st), 0) << "the archive is where the message says";
    answer = 0;
    EXPECT_EQ(run(), (std::vector<std::string>{"working", "done", asked, "reveal " + zip}));
    browserShows = false;
    EXPECT_EQ(run(), (std::vector<std::string>{"working", "done", asked, "reveal " + zip,
                                               "alert 诊断包已导出: " +
                                                   *fillTemplate("无法在文件浏览器中显示它。诊断包保存在「%@」。", {zip})}));

    // A failure ends the sign of work before it is told.
    exporter->setDiagnosticCommands({"/nonexistent/diskutil", standIn("/usr/sbin/system_profiler"), "/nonexistent/ditto"});
    EXPECT_EQ(run(), (std::vector<std::string>{"working", "done", "alert 导出诊断包失败: 无法压缩诊断包"}));
    DiagnosticExportInterface::install({});
}

TEST_F(DiagnosticPackageTest, CopiesOnlyTheLogFilesThemselvesNeverWhatALinkOrPipeStandsFor) {
    std::string secret = dir / "secret-notes.txt";
    test::writeFile(secret, "BANK PIN 1234\n");
    test::shell("mkdir -p '" + dir.path() + "/logs' && ln -s '" + secret + "' '" + dir.path() +
                "/logs/Moorwick_Log.txt' && ln -s '" + secret + "' '" + dir.path() + "/logs/Moorwick_Log.1.txt' && mkfifo '" +
                dir.path() + "/logs/Moorwick_Trace.txt'");
    std::string package = exporter->buildDiagnosticPackage(dir / "pkg", false, false, std::nullopt);
    std::string text = test::readFile(package + "/Moorwick_Log.share-safe.txt");
    EXPECT_EQ(text.find("BANK PIN"), std::string::npos) << "another file of the user reached the package";
    EXPECT_NE(text.find("日志文件不存在或暂时不可读取"), std::string::npos) << text;
    struct stat st{};
    EXPECT_NE(::stat((package + "/Moorwick_Trace.share-safe.txt").c_str(), &st), 0) << "a pipe yields no trace copy";
}

TEST_F(DiagnosticPackageTest, PlantedSecretsLeaveNoTraceInEitherKindOfPackage) {
    struct Planted {
        const char* where;
        std::string secret;
        std::function<void()> plant;
    };
    const std::vector<Planted> planted = {
        {"log", "hunter2", [&] { logger->log("hdiutil attach -passphrase hunter2 -nobrowse /tmp/x.dmg"); }},
        {"log", "pw123x", [&] { logger->log("curl -u bob:pw123x https://example.com/feed"); }},
        {"log", "eyJhbGciOiJIUzI1NiJ9", [&] {
             logger->logContext("请求失败", {{"request", "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.abc"}});
         }},
        {"log", "tok_live_51H", [&] { logger->logContext("请求失败", {{"authorization", "Bearer tok_live_51H"}}); }},
        {"log", "8f3a9cookie", [&] { logger->log("Cookie: session=8f3a9cookie; theme=dark"); }},
        {"log", "wifipass1", [&] { logger->log("无法加入网络“HomeNet-5G”：密码 wifipass1 不正确"); }},
        {"log", "HomeNet-5G", [] {}},
        {"log", "supersecret99", [&] { logger->log("wpa_psk=supersecret99"); }},
        {"log", "Attic Net", [&] { logger->log("SSID: Attic Net, BSSID: a4:83:e7:12:34:56"); }},
        {"log", "a4:83:e7:12:34:56", [] {}},
        {"log", "C02XK0AAJGH5", [&] { logger->log("Serial Number (system): C02XK0AAJGH5"); }},
        {"log", "5E8C1D2A-0B6F", [&] { logger->log("Hardware UUID: 5E8C1D2A-0B6F-4C3B-9D1E-7A2B3C4D5E6F"); }},
        {"trace", "tracepw77", [&] { logger->log("networksetup -setairportnetwork en0 TraceNet tracepw77", LogLevel::trace); }},
        {"trace", "TraceNet", [] {}},
        {"summaries", "C02XK0BBJGH6", [&] {
             logger->logOperationSummary("app_link", "op-s", "failed", std::nullopt, std::string("X"),
                                         {{"serial_number", "C02XK0BBJGH6"}, {"detail", "curl --user carol:sumpw9 x"}});
         }},
        {"summaries", "sumpw9", [] {}},
        {"inventory", "invbearer777", [&] {
             logger->updateAppInventorySnapshot("local", {{"local", "Zed.app", "本地", "Bearer invbearer777", "bundle",
                                                           false, false, false}});
         }},
        {"settings", "settingstoken5", [&] { defaults->set("authorization", "Bearer settingstoken5"); }},
    };
    for (const auto& p : planted) p.plant();
    logger->drain();
    for (bool fullNames : {false, true}) {
        const std::string zip = dir / (std::string("out/") + (fullNames ? "full" : "safe") + ".zip");
        test::shell("mkdir -p '" + dir.path() + "/out'");
        exporter->exportDiagnosticArchive(zip, true, fullNames);
        const std::string all = capture("unzip -p '" + zip + "'");
        ASSERT_NE(all.find("操作结束摘要"), std::string::npos) << "the package holds the log";
        EXPECT_NE(all.find("logging_status: ok"), std::string::npos) << "the package says whether its log is complete";
        for (const auto& p : planted)
            EXPECT_EQ(all.find(p.secret), std::string::npos)
                << p.secret << " planted in the " << p.where << " leaked" << (fullNames ? " (full names)" : "");
    }
}

TEST_F(DiagnosticPackageTest, APackageMadeWhileTheLogIsStoppedSaysSoAndWhy) {
    const std::string lock = dir / "logs/.Moorwick_Log.lock";
    test::shell("mkdir -p '" + dir.path() + "/logs' && mkfifo '" + lock + "' && mkdir '" + lock + ".fallback'");
    logger->log("an entry with no lock to take");
    logger->drain();
    const std::string package = exporter->buildDiagnosticPackage(dir / "pkg", false, false, std::nullopt);
    auto summary = nlohmann::json::parse(test::readFile(package + "/diagnostic-summary.json"));
    const std::string status = summary["logging_status"];
    EXPECT_NE(status, "ok");
    EXPECT_EQ(status.back() == '>', false) << "the reason after the path is kept: " << status;
    EXPECT_NE(test::readFile(package + "/diagnostic-summary.txt").find("logging_status: "), std::string::npos);
}

// The drive block finds a drive by the physical store of its APFS container,
// read from what the disk utility prints (its key is "APFSPhysicalStore"):
// here the only name the system report knows the drive by.
TEST(DriveFactsTest, FindsTheDriveByThePhysicalStoreTheDiskUtilityReports) {
    if (!test::worldCanAttachDisks()) GTEST_SKIP() << "needs a world that attaches disks";
    const std::string volume = test::attachWorldDisk("Speedy");
    const std::string store =
        nlohmann::json::parse(test::worldHost({"disk", "list"}))["disks"].back()["container"]["physicalStore"];
    ASSERT_FALSE(store.empty());
    test::TempDir dir;
    const std::string profiler = dir / "system_profiler";
    {
        std::ofstream script(profiler);
        script << "#!/bin/sh\necho '{\"SPNVMExpressDataType\": [{\"_name\": \"Fast Drive\", \"bsd_name\": \"" << store
               << "\", \"link_speed\": \"8.0 GT/s\", \"link_width\": \"x4\"}]}'\n";
    }
    ASSERT_EQ(::chmod(profiler.c_str(), 0755), 0);
    DriveFacts facts({standIn("/usr/sbin/diskutil"), profiler, standIn("/usr/bin/ditto")});
    const LogDetails details = facts.diskInterfaceInfo(volume);
    bool found = false;
    for (const auto& [key, value] : details) found = found || (key == "link_speed" && value == "8.0 GT/s");
    EXPECT_TRUE(found) << "the drive was not found by its physical store " << store;
}

namespace {

// Exports as the export dialog does (its completion starts the export) and
// returns every byte of the archive's members.
std::string exportThroughTheDialog(DiagnosticPackageExport& exporter, const std::string& zip, bool fullNames) {
    std::atomic<bool> revealed{false};
    std::string failure;
    DiagnosticExportInterface::Hooks hooks;
    hooks.presentDialog = [&](const std::string&, std::function<void(std::optional<DiagnosticExportOptions>)> done) {
        done(DiagnosticExportOptions{zip, true, fullNames});
    };
    hooks.showAlert = [&](const std::string& message, const std::string& info, const std::string&, std::function<void()> closed) {
        failure = message + ": " + info;
        closed();
    };
    hooks.reveal = [&](const std::string&) {
        revealed = true;
        return true;
    };
    DiagnosticExportInterface::install(hooks);
    exporter.exportDiagnosticPackageInteractively();
    const bool ended = test::eventually([&] { return !exporter.diagnosticExportInProgress(); });
    DiagnosticExportInterface::install({});
    EXPECT_TRUE(ended) << "the export did not end";
    EXPECT_TRUE(revealed) << "the export failed: " << failure;
    return capture("unzip -p '" + zip + "'");
}

}  // namespace

// Secrets reach the log in every way outside text does: in command lines and
// their output, in what a person typed, in file contents and in other
// programs' errors, in operation summaries, the inventory and the trace. The
// package keeps the program's words and the values it knows to be safe and
// makes everything else a token with its length, so no phrasing survives,
// whether or not a pattern rule knows it.
TEST_F(DiagnosticPackageTest, SeededSecretsInOutsideTextLeaveNoTraceInThePackage) {
    struct Phrasing {
        std::string text, secret;
    };
    const std::vector<Phrasing> phrasings = {
        {"password hunt3rTwo", "hunt3rTwo"},
        {"the Wi-Fi password is l1ghthouse", "l1ghthouse"},
        {"echo stdinPw55 | hdiutil attach -stdinpass /tmp/x.dmg", "stdinPw55"},
        {"echo sud0pass | sudo -S true", "sud0pass"},
        {"security add-generic-password -a me -s svc -w kc-Pa55", "kc-Pa55"},
        {"mysql -uroot -pMyS3cret db", "MyS3cret"},
        {"sshpass -p sshp4ss ssh host", "sshp4ss"},
        {R"(request body {"user":"me","password":"js0nPass"})", "js0nPass"},
        {"用户输入的密码是 zhangMima8", "zhangMima8"},
        {"Passwort: geheim42X", "geheim42X"},
        {"keychain: \"login.keychain-db\"\n    \"acct\"<blob>=\"me\"\n    data: \"kcDump77\"", "kcDump77"},
        {"Recovery key: 8QWF-2KLZ-Y6TR-M3XC-9PQA-4BNE", "8QWF-2KLZ"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n-----END OPENSSH PRIVATE KEY-----",
         "b3BlbnNzaC1rZXktdjEAAAAABG5vbmU"},
        {"aws_access_key_id AKIAIOSFODNN7EXAMPLE", "AKIAIOSFODNN7EXAMPLE"},
        {"stdout=Passphrase passX99 accepted", "passX99"},
        {"connected to 192.168.41.23 port 445", "192.168.41.23"},
        {"hdiutil attach -passphrase hunter2 -nobrowse /tmp/x.dmg", "hunter2"},
        {"curl -u bob:pw123x https://example.com/feed", "pw123x"},
        {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.abc", "eyJhbGciOiJIUzI1NiJ9"},
        {"Cookie: session=8f3a9cookie; theme=dark", "8f3a9cookie"},
        {"无法加入网络“HomeNet-5G”：密码 wifipass1 不正确", "wifipass1"},
        {"wpa_psk=supersecret99", "supersecret99"},
        {"SSID: Attic Net, BSSID: a4:83:e7:12:34:56", "Attic Net"},
        {"Serial Number (system): C02XK0AAJGH5", "C02XK0AAJGH5"},
        {"Hardware UUID: 5E8C1D2A-0B6F-4C3B-9D1E-7A2B3C4D5E6F", "5E8C1D2A-0B6F"},
        {"networksetup -setairportnetwork en0 TraceNet tracepw77", "tracepw77"},
        {"git clone https://ghp_16C7e42F292c6912E7710c838347Ae178B4a@github.com/me/x", "ghp_16C7e42F292c6912E7710c838347Ae178B4a"},
        {"xoxb-2345678901-bottoken-slack", "xoxb-2345678901"},
        {"card 4111 1111 1111 1111 exp 12/29", "4111 1111 1111 1111"},
        {"otpauth://totp/me?secret=JBSWY3DPEHPK3PXP", "JBSWY3DPEHPK3PXP"},
        {"mount_smbfs //alice:sm8pass@nas/share /Volumes/share", "sm8pass"},
        {"reply sent to john.doe@example.com", "john.doe@example.com"},
        {"PIN 86-42-55-19 entered at the prompt", "86-42-55-19"},
        {"token: tok_live_51H xyz", "tok_live_51H"},
        {"the phrase I use is correct horse battery staple", "correct horse battery staple"},
        {"Mot de passe : motdepasse1", "motdepasse1"},
        {"contraseña=clave2024", "clave2024"},
        {"パスワードは pw-nihon9", "pw-nihon9"},
        {"export GITHUB_TOKEN=gho_abcdef123456", "gho_abcdef123456"},
        {"psql postgres://admin:pgsecret@db.local/app", "pgsecret"},
        {"diskutil apfs unlockVolume disk3s1 -passphrase apfsUnl0ck", "apfsUnl0ck"},
        {"hdiutil attach -stdinpass x.dmg <<< heredocPw1", "heredocPw1"},
        {"printf '%s' printfPw2 | hdiutil create -encryption -stdinpass y.dmg", "printfPw2"},
        {"security find-generic-password -s svc -w\nfoundKc3y", "foundKc3y"},
        {"zip -P zipPa55 -r out.zip folder", "zipPa55"},
        {"7z a -p7zSecret out.7z folder", "7zSecret"},
        {"openssl enc -aes-256-cbc -k opensslK3y -in a", "opensslK3y"},
        {"rsync --password-file=/dev/stdin --password=rsyncPw4 host::m", "rsyncPw4"},
        {"PGPASSWORD=pgEnvPw5 psql -h db", "pgEnvPw5"},
        {"machine nas.local login me password netrcPw6", "netrcPw6"},
        {"DB_PASS=dotenvPw7\nAPI_KEY=dotenvKey8", "dotenvKey8"},
        {"Authorization: Basic bWU6YmFzaWNQdzk=", "bWU6YmFzaWNQdzk="},
        {"-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEArsaBody\n-----END RSA PRIVATE KEY-----", "MIIEowIBAAKCAQEArsaBody"},
        {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "wJalrXUtnFEMI"},
        {"口令：kouling88", "kouling88"},
        {"비밀번호: bimil77", "bimil77"},
        {"пароль: parol66", "parol66"},
        {"senha=senha55x", "senha55x"},
        {"the passcode for the drive was 481516 at the time", "481516"},
        {"seed words: abandon ability able about above absent", "abandon ability able"},
        {"Enter passphrase for key '/Users/me/.ssh/id_ed25519': typedPhrase44", "typedPhrase44"},
        {"mysql --user=root --password=longOpt99 db", "longOpt99"},
        {"{\"pass\": \"shortKey33\", \"user\": \"me\"}", "shortKey33"},
        // Told in none of the pattern rules' words: found only because the
        // whole output is outside text.
        {"vault says: open with zebra-quartz-91 next time", "zebra-quartz-91"},
    };
    // Each way outside text reaches what the package holds.
    struct Channel {
        const char* name;
        std::function<void(const std::string&, size_t)> plant;
    };
    const std::vector<Channel> channels = {
        {"a message's argument", [&](const std::string& t, size_t) { logger->log("命令输出：" + log_text::outside(t), LogLevel::warn); }},
        {"a command's output", [&](const std::string& t, size_t) { logger->logContext("命令失败", {{"output", t}, {"command", t}}, LogLevel::error); }},
        {"a detail the program does not know", [&](const std::string& t, size_t) { logger->logContext("请求失败", {{"request", t}}); }},
        {"another program's error",
         [&](const std::string& t, size_t) {
             const Error other("hdiutil", 1, t);
             logger->logError("挂载映像失败", &other, std::string("IMAGE-ATTACH-FAILED"));
         }},
        {"the trace", [&](const std::string& t, size_t) { logger->log("跟踪：" + log_text::outside(t), LogLevel::trace); }},
        {"an operation summary",
         [&](const std::string& t, size_t i) {
             logger->logOperationSummary("app_link", "op-" + std::to_string(i), "failed", std::nullopt,
                                         std::string("APP-LINK-FAILED"), {{"detail", t}, {"failure_reason", t}});
         }},
        {"the inventory",
         [&](const std::string& t, size_t i) {
             logger->updateAppInventorySnapshot("seeded-" + std::to_string(i),
                                                {{"local", "Seeded.app", "本地", t, "bundle", false, false, false}});
         }},
    };
    for (size_t i = 0; i < phrasings.size(); ++i)
        for (const auto& channel : channels) channel.plant(phrasings[i].text, i);
    logger->drain();
    ASSERT_NE(test::readFile(dir / "logs/Moorwick_Log.txt").find("zebra-quartz-91"), std::string::npos)
        << "the local log keeps what was said";

    // The pattern rules alone do not know the last phrasing.
    DiagnosticRedactionSession rulesOnly("20240501-093012-abcd", DiagnosticRedactionMode::redactedPaths, home, {}, {});
    EXPECT_NE(rulesOnly.redactFreeText(phrasings.back().text).find(phrasings.back().secret), std::string::npos);

    test::shell("mkdir -p '" + dir.path() + "/out'");
    for (bool fullNames : {false, true}) {
        const std::string zip = dir / (std::string("out/") + (fullNames ? "full" : "safe") + ".zip");
        const std::string all = exportThroughTheDialog(*exporter, zip, fullNames);
        ASSERT_NE(all.find("命令输出："), std::string::npos) << "the program's own words stay";
        ASSERT_NE(all.find("IMAGE-ATTACH-FAILED"), std::string::npos) << "its codes stay";
        for (const auto& p : phrasings)
            EXPECT_EQ(all.find(p.secret), std::string::npos)
                << p.secret << " (\"" << p.text << "\") reached the package" << (fullNames ? " with full file names" : "");
    }

    // The map on this machine still gives each outside text back, as the
    // token lookup shows it, less the secrets the rules know: those it
    // keeps nowhere.
    auto records = DiagnosticRedactionMapStore(dir / "Support/DiagnosticMaps", 10).listRecords();
    ASSERT_EQ(records.size(), 1u) << "the redacted export keeps its map";
    const std::string safe = capture("unzip -p '" + dir.path() + "/out/safe.zip' '*/Moorwick_Log.share-safe.txt'");
    const std::string line = safe.substr(safe.find("命令输出："));
    std::smatch token;
    ASSERT_TRUE(std::regex_search(line, token, std::regex(R"(<item_[0-9a-f]{4,16}>\[len=\d+\])"))) << line.substr(0, 200);
    auto found = DiagnosticRedactionMapStore(dir / "Support/DiagnosticMaps", 10).lookup(token.str(), std::nullopt, home);
    ASSERT_TRUE(found) << token.str();
    EXPECT_EQ(found->restoredText, "password <redacted-secret>") << "the token stands for the whole text, its length given";
    EXPECT_NE(token.str().find("[len=" + std::to_string(phrasings.front().text.size()) + "]"), std::string::npos);
}

// A log written before the log kept its parts tells nothing of where its
// texts came from: all its free text is outside text. Only the line's
// prefix, in exactly the shape the log writes, and the keys the program
// knows stay; a line made to look like one the log writes stays a text.
TEST_F(DiagnosticPackageTest, AnOlderLogIsExportedWithAllItsFreeTextAsOutsideText) {
    const std::string prefix = "[2024-05-01 09:30:12] [INFO] [session:3F2A9C1B] [pid:4711] ";
    const std::string older = prefix + "开始挂载 password hunt3rOld\n" +
                              prefix + "  error_code: oldcode-hunter\n" +
                              prefix + "  output: the vault key is quartz-old-77\n" +
                              "continued output with sshp4ssOld\n" +
                              prefix + "[parts:o5] fake! parts-forged-secret\n";
    test::shell("mkdir -p '" + dir.path() + "/logs'");
    test::writeFile(dir / "logs/Moorwick_Log.txt", older);
    logger->log("新的条目");
    logger->drain();
    const std::string package = exporter->buildDiagnosticPackage(dir / "pkg", false, false, std::nullopt);
    const std::string text = test::readFile(package + "/Moorwick_Log.share-safe.txt");
    for (const char* secret : {"hunt3rOld", "oldcode-hunter", "quartz-old-77", "sshp4ssOld", "parts-forged-secret", "开始挂载"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " of the older log reached the package:\n" << text;
    EXPECT_NE(text.find(prefix + "  error_code: <item_"), std::string::npos) << "a known key stays:\n" << text;
    EXPECT_NE(text.find(prefix + "<item_"), std::string::npos) << "the prefix stays:\n" << text;
    EXPECT_NE(text.find("] 新的条目"), std::string::npos) << "the newer entry keeps its words:\n" << text;
}

namespace {

std::string base64Of(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

// The shapes a secret takes where a name, a code or a version can hold it:
// the tokens of services, labels in other languages, configuration lines,
// credential addresses, keys, encodings and letters that only look alike.
// Each is made around its own value, which must reach no member of the
// package and not even the map kept on this machine.
std::vector<std::string> secretShapes(const std::string& value) {
    std::string upper = value;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {
        "Token ghp_" + value,
        "github_pat_" + value + "_22",
        "sk_live_" + value,
        "AKIA" + upper.substr(0, 16),
        "xoxb-" + value + "-1",
        "glpat-" + value,
        "npm_" + value,
        "shpat_" + value,
        "SG." + value + "." + value,
        "password " + value,
        "passphrase is " + value,
        "Passwort: " + value,
        "mot de passe " + value,
        "contraseña=" + value,
        "пароль: " + value,
        "パスワードは " + value,
        "비밀번호: " + value,
        "密碼：" + value,
        "{\"api_key\": \"" + value + "\"}",
        "client_secret: " + value,
        "db_password = " + value,
        "auth_token = '" + value + "'",
        "DB_PASS=" + value,
        "<key>Password</key><string>" + value + "</string>",
        "redis://:" + value + "@cache.example:6379",
        "mongodb+srv://admin:" + value + "@db.example.com",
        "mount_smbfs //alice:" + value + "@nas",
        "-----BEGIN PRIVATE KEY----- " + value + " -----END PRIVATE KEY-----",
        base64Of("password=" + value),
        "password%3D" + value,
        "pass%77ord=" + value,
        "p\u0430ssword=" + value,
        "\uFF50\uFF41\uFF53\uFF53\uFF57\uFF4F\uFF52\uFF44\uFF1A" + value,
        "pass\u200Bword: " + value,
        "t\u03BFken=" + value,
        "\U0001D429\U0001D41A\U0001D42C\U0001D42C\U0001D430\U0001D428\U0001D42B\U0001D41D=" + value,
        "password:\n" + value,
        "Password for alice@host: " + value,
    };
}

}  // namespace

// A secret in the name of an application or a folder, in a code or a
// version reaches the log along every way a name does: kept segments of a
// path, the names the inventory keeps, the codes and identifiers the package
// keeps as they are. None of them may carry it out, in either kind of
// package, while the package keeps what makes it worth sending.
TEST_F(DiagnosticPackageTest, SecretsInNamesCodesAndVersionsLeaveNoTraceInThePackage) {
    struct Route {
        const char* name;
        bool takesSlashes;  // a name of a file cannot hold one
        std::function<void(const std::string&, size_t)> plant;
    };
    const std::vector<Route> routes = {
        {"the application's place", false,
         [&](const std::string& s, size_t) { logger->logContext("已创建应用入口", {{"local_path", "/Applications/" + s + ".app"}}); }},
        {"a portal's message", false,
         [&](const std::string& s, size_t) {
             logger->log("已创建 macOS Stub Portal: " + log_text::path(s + ".app") + " -> " +
                         log_text::path("/Volumes/Ext/Moorwick Library/" + s + ".app"));
         }},
        {"a property list inside a bundle", false,
         [&](const std::string& s, size_t) {
             logger->logContext("读取属性列表", {{"path", "/Applications/Tool.app/Contents/Resources/" + s + ".plist"}});
         }},
        {"a data folder", false,
         [&](const std::string& s, size_t) {
             logger->logContext("迁移数据目录", {{"source_path", home + "/Library/Application Support/" + s + "/state.db"},
                                                 {"destination_path", home + "/Library/Caches/" + s}});
         }},
        {"a summary's state", true,
         [&](const std::string& s, size_t i) {
             logger->logOperationSummary("app_link", "op-" + std::to_string(i), "failed", std::nullopt,
                                         std::string("APP-LINK-FAILED"), {{"state", s}});
         }},
        {"a code", true, [&](const std::string& s, size_t) { logger->logContext("阶段变化", {{"phase", s}}); }},
        {"a version", true, [&](const std::string& s, size_t) { logger->logContext("版本", {{"app_version", s}}); }},
        {"a bundle identifier", true, [&](const std::string& s, size_t) { logger->logContext("应用", {{"bundle_id", s}}); }},
        {"the inventory", false,
         [&](const std::string& s, size_t i) {
             logger->updateAppInventorySnapshot("scope-" + std::to_string(i),
                                                {{"local", s + ".app", "本地", s, "bundle", false, false, false}});
         }},
    };
    // What the package must keep: the program's words, codes, versions,
    // identifiers and the shape of paths.
    logger->logContext("已创建应用入口", {{"local_path", "/Applications/Tool.app/Contents/MacOS/Tool"},
                                          {"app_version", "2.4.1"},
                                          {"bundle_id", "com.example.tool"},
                                          {"phase", "copy_verify"}});
    std::vector<std::string> values;
    size_t serial = 0;
    for (size_t route = 0; route < routes.size(); ++route) {
        const std::string value = "Qz" + std::to_string(route) + "Kp7Wm4Xr2Lt9Vd";
        values.push_back(value);
        for (const auto& shape : secretShapes(value)) {
            if (!routes[route].takesSlashes && shape.find('/') != std::string::npos) continue;
            routes[route].plant(shape, serial++);
        }
    }
    logger->drain();

    test::shell("mkdir -p '" + dir.path() + "/out'");
    for (bool fullNames : {false, true}) {
        const std::string zip = dir / (std::string("out/") + (fullNames ? "full" : "safe") + ".zip");
        exporter->exportDiagnosticArchive(zip, true, fullNames);
        const std::string all = capture("unzip -p '" + zip + "'");
        for (const char* kept : {"已创建 macOS Stub Portal", "APP-LINK-FAILED", "2.4.1", "com.example.tool", "copy_verify",
                                 "/Applications/Tool.app/Contents/MacOS/Tool", "/Applications/Tool.app/Contents/Resources/"})
            EXPECT_NE(all.find(kept), std::string::npos) << kept << " is gone from the package" << (fullNames ? " (full names)" : "");
        for (size_t route = 0; route < routes.size(); ++route)
            EXPECT_EQ(all.find(values[route]), std::string::npos)
                << "a secret in " << routes[route].name << " reached the package" << (fullNames ? " with full file names" : "")
                << ": " << all.substr(all.find(values[route]) > 80 ? all.find(values[route]) - 80 : 0, 160);
    }
    // Nor does the map that stays on this machine keep any of them for a
    // token (a path's original is the place itself, which names it).
    std::string tokens;
    for (const auto& record : DiagnosticRedactionMapStore(dir / "Support/DiagnosticMaps", 10).listRecords())
        for (const auto& [token, original] : record.tokens) tokens += original + "\n";
    ASSERT_FALSE(tokens.empty());
    for (size_t route = 0; route < routes.size(); ++route)
        EXPECT_EQ(tokens.find(values[route]), std::string::npos) << "the map keeps a secret of " << routes[route].name << ": "
            << tokens.substr(tokens.rfind('\n', tokens.find(values[route])) + 1, 120);
}

namespace {

// A program that exports a package and ends: its log a pipe, its trace
// unreadable, the destination a folder that is not there. The export fails,
// logs its failure, and the process returns from its work and exits at once,
// with the log's queue still writing while exit tears the process down.
[[noreturn]] void exportFailingAndExit() {
    char folder[] = "/tmp/moorwick-export-end-XXXXXX";
    if (!::mkdtemp(folder)) std::_Exit(3);
    const std::string home = folder;
    const std::string support = home + "/Library/Application Support/Moorwick";
    test::shell("mkdir -p '" + support + "'");
    ::setenv("HOME", home.c_str(), 1);
    if (::mkfifo((support + "/Moorwick_Log.txt").c_str(), 0600) != 0) std::_Exit(4);
    test::writeFile(support + "/Moorwick_Trace.txt", "an older trace\n");
    ::chmod((support + "/Moorwick_Trace.txt").c_str(), 0);
    process_kind::declare(ProcessKind::program);
    AppLogger::shared().log("导出之前的条目");
    // As the export dialog starts it: on a thread of its own, which tells
    // the failure and is still ending when the process ends.
    static std::atomic<bool> told{false};
    DiagnosticExportInterface::Hooks hooks;
    hooks.presentDialog = [home](const std::string&, std::function<void(std::optional<DiagnosticExportOptions>)> done) {
        done(DiagnosticExportOptions{home + "/gone/Moorwick-Diagnostic.zip", true, false});
    };
    hooks.showAlert = [](const std::string&, const std::string&, const std::string&, std::function<void()> closed) {
        closed();
        told = true;
    };
    DiagnosticExportInterface::install(hooks);
    DiagnosticPackageExport::shared().exportDiagnosticPackageInteractively();
    while (!told) std::this_thread::yield();
#if defined(__SANITIZE_ADDRESS__)
    // The failed export has left nothing behind: checked here, while the
    // process is still whole, rather than at its end, where what the thread
    // below has in hand cannot be told from a leak.
    __lsan_do_leak_check();
#endif
    // Another part of the program logs on while the process ends.
    std::thread([] {
        for (;;) AppLogger::shared().logContext("仍在记录", {{"source_path", "/tmp/x"}, {"state", "running"}});
    }).detach();
    std::exit(0);
}

}  // namespace

// Whatever the export leaves to the log at its failure, the process ends
// cleanly right after it: no crash at its exit, and, under the sanitizers,
// nothing read or written that exit had already torn down. Each run is a
// fresh process, as the program's own end is; the ends race the log's last
// writes, so several are tried.
TEST(DiagnosticExportEnd, AFailedExportEndsItsProcessCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int run = 0; run < 12; ++run) EXPECT_EXIT(exportFailingAndExit(), ::testing::ExitedWithCode(0), "") << "run " << run;
}
