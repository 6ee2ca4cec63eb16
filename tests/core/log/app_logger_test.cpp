/*
 * Drives a logger against real files in a temporary folder and checks what reaches the log, the
 * trace log, the summaries file and the captured system log. The fixture builds preferences,
 * language and logger in that order, and a test may replace the logger while the preferences and
 * captured records live on. Entries pass through a queue, so tests call drain before they read a
 * file or count records. Many cases put a folder, link, pipe or size limit in the writer's way and
 * check that other files stay untouched and that the failure is reported. The file-name and
 * size-budget rules are tested without a logger.
 */
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/SystemLanguages.hpp"
#include "core/log/AppLogger.hpp"
#include "core/log/LogLock.hpp"
#include "platform/log/UnifiedLog.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tests/support/PipeWatchdog.hpp"
#include "tests/support/TempDir.hpp"
#include "platform/portable/ProcessKind.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <cstdlib>
#include <regex>
#include <sstream>

using namespace moorwick;

namespace {

// The line feed that ends a text adds no empty last element, so "a\nb\n" gives two lines and the
// size can be compared with the number of lines written.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

// Uses lstat so that a link counts by itself, even a dangling one; stat would look at the target
// and report a dangling link as missing.
bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// A logger writing to a log file of its own in a temporary folder.
class AppLoggerTest : public ::testing::Test {
protected:
    // The log path has to be stored before the logger is made, so that not even its first write
    // can go to the default place.
    void SetUp() override {
        // These loggers stand for the program's own.
        process_kind::declare(ProcessKind::program);
        // Pins the system language and region so that results do not depend on the machine running
        // the tests.
        SystemLanguages::setOverride(SystemLanguages::Override{{"en-US"}, "en_US"});
        defaults = std::make_unique<UserDefaults>(dir / "prefs.plist");
        languages = std::make_unique<LanguageManager>(*defaults);
        LanguageManager::setSharedOverride(languages.get());
        defaults->set(AppLogger::logPathKey, logPath());
        makeLogger();
    }
    // The logger goes first because it was given pointers to the preferences and the captured log;
    // the overrides are withdrawn while the objects behind them still exist.
    void TearDown() override {
        logger.reset();
        LanguageManager::setSharedOverride(nullptr);
        SystemLanguages::setOverride(std::nullopt);
        process_kind::declare(ProcessKind::testRun);
    }
    // Ends the old logger before making the next, so two of them never work on the same files at
    // once. The captured records are kept across the change, so a test that counts failures after
    // it needs a difference.
    void makeLogger(AppLogger::TrashItemHandler trash = {}) {
        logger.reset();
        AppLogger::Options o;
        o.userDefaults = defaults.get();
        o.unifiedLog = &unified;
        // Keeps the default log location and the diagnostic maps inside the temporary folder, away
        // from the real support folder of whoever runs the tests.
        o.applicationSupportDirectory = dir / "Support";
        o.temporaryDirectory = dir.path();
        o.trashItemHandler = std::move(trash);
        logger = std::make_unique<AppLogger>(std::move(o));
    }
    std::string logPath() const { return dir / "logs/Moorwick_Log.txt"; }
    int reportedWriteFailures() const {
        int failures = 0;
        for (const auto& r : unified.records())
            if (r.format.find("日志文件写入失败") != std::string::npos) ++failures;
        return failures;
    }
    // A missing file reads as empty text, so a check that something was not written also passes
    // when there is no file at all.
    std::string read(const std::string& path) const { return exists(path) ? test::readFile(path) : std::string(); }

    // Members are destroyed in reverse order, so the folder outlives everything that writes into
    // it and the captured log outlives the logger.
    test::TempDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<LanguageManager> languages;
    CapturingUnifiedLog unified;
    std::unique_ptr<AppLogger> logger;
};

}  // namespace

TEST_F(AppLoggerTest, WritesPrefixedLinesWithSortedDetails) {
    // Five pairs become three detail lines: the empty and the absent value are left out, and
    // "zeta" moves behind both "alpha" values although it was given first.
    logger->logContext("迁移失败", {{"zeta", "z"}, {"alpha", "1"}, {"empty", ""}, {"absent", std::nullopt}, {"alpha", "2"}},
                       LogLevel::error);
    logger->drain();
    auto got = lines(read(logPath()));
    ASSERT_EQ(got.size(), 4u) << read(logPath());
    std::regex prefix(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[ERROR\] \[session:[0-9A-F]{8}\] \[pid:\d+\] )");
    // Detail lines carry the full prefix too, so each line can be traced to its session and
    // process by itself.
    for (const auto& l : got) EXPECT_TRUE(std::regex_search(l, prefix)) << l;
    EXPECT_NE(got[0].find("] 迁移失败"), std::string::npos);
    EXPECT_NE(got[1].find("]   alpha: 1"), std::string::npos) << "details sorted by key, equal keys in given order";
    EXPECT_NE(got[2].find("]   alpha: 2"), std::string::npos);
    EXPECT_NE(got[3].find("]   zeta: z"), std::string::npos);
    EXPECT_NE(got[0].find("[session:" + logger->sessionID() + "] [pid:" + std::to_string(getpid()) + "]"),
              std::string::npos);

    // The whole entry is one record in the system log, with its lines joined by " | ". The message
    // shows twice in the revealed form because it is both the public title and the start of the
    // private body.
    auto records = unified.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "general");
    EXPECT_EQ(records[0].type, UnifiedLogType::error);
    EXPECT_EQ(records[0].render(false), "[" + logger->sessionID() + "] 迁移失败 <private>")
        << "the body stays private in the system log";
    EXPECT_EQ(records[0].render(true), "[" + logger->sessionID() + "] 迁移失败 迁移失败 |   alpha: 1 |   alpha: 2 |   zeta: z");
}

// A name or an output written into an entry cannot write lines or turn a
// reader's text round: its line feeds continue the entry, indented, and its
// other breaks and controls are shown; the program's own words stay as they are.
TEST_F(AppLoggerTest, NamesAndOutputsCannotWriteLinesOfTheirOwn) {
    logger->log("已创建 macOS Stub Portal: " + log_text::path("First line\nSecond line FAKE.app") + " -> " +
                log_text::path("/Volumes/Ext/Invoice \u202Eppa.exe\u202C.app"));
    logger->logContext("命令失败", {{"output", "one\u2028[ERROR] forged\rtwo\x1B[2J"}});
    logger->drain();
    const std::string text = read(logPath());
    // A line may begin only with a time stamp or with the four spaces of a continuation, so text
    // after a line feed inside a name can never pass for an entry.
    for (const auto& l : lines(text))
        EXPECT_TRUE(std::regex_search(l, std::regex(R"(^(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[[A-Z]+\] |    ))"))) << l;
    EXPECT_NE(text.find("First line\n    Second line FAKE.app"), std::string::npos) << text;
    EXPECT_NE(text.find("Invoice <U+202E>ppa.exe<U+202C>.app"), std::string::npos) << text;
    // The line separator and the carriage return both appear as U+23CE, and the escape character
    // as U+241B. The words around them stay, so a forged "[ERROR]" is still readable but sits
    // inside its own line.
    EXPECT_NE(text.find("one\u23CE[ERROR] forged\u23CEtwo\u241B[2J"), std::string::npos) << text;
    for (const char* control : {"\u202E", "\u2028", "\r", "\x1B"}) EXPECT_EQ(text.find(control), std::string::npos);
}

TEST_F(AppLoggerTest, TraceEntriesGoToTheTraceLogAndDebugCategory) {
    logger->log("scan step", LogLevel::trace);
    logger->log("plain", LogLevel::warn);
    logger->drain();
    // The trace log is a separate file beside the main one, so frequent scan steps do not use up
    // the main log's volume.
    EXPECT_NE(read(dir / "logs/Moorwick_Trace.txt").find("[TRACE]"), std::string::npos);
    EXPECT_EQ(read(logPath()).find("scan step"), std::string::npos);
    EXPECT_NE(read(logPath()).find("[WARN]"), std::string::npos);
    auto records = unified.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].category, "trace");
    EXPECT_EQ(records[0].type, UnifiedLogType::debug);
    // A warning is filed in the system log under the error type, while the log file keeps the
    // finer [WARN] mark.
    EXPECT_EQ(records[1].type, UnifiedLogType::error);
}

TEST(AppLoggerFiles, DerivesTheSixFileNames) {
    // A name ending in "_Log" has that part replaced by "_Trace"; other names get "_Trace" added.
    // The archive's ".1" goes before the extension, or at the end when there is none. The lock and
    // summaries names start with a dot and drop the extension.
    struct Case {
        const char* log;
        LogFileSet expected;
    } cases[] = {
        {"/a/Moorwick_Log.txt",
         {"/a/Moorwick_Log.txt", "/a/Moorwick_Log.1.txt", "/a/Moorwick_Trace.txt", "/a/Moorwick_Trace.1.txt",
          "/a/.Moorwick_Log.lock", "/a/.Moorwick_Log.operations.json"}},
        {"/x/app.log",
         {"/x/app.log", "/x/app.1.log", "/x/app_Trace.log", "/x/app_Trace.1.log", "/x/.app.lock", "/x/.app.operations.json"}},
        {"/x/applog",
         {"/x/applog", "/x/applog.1", "/x/applog_Trace", "/x/applog_Trace.1", "/x/.applog.lock", "/x/.applog.operations.json"}},
    };
    for (const auto& c : cases) {
        auto s = LogFileSet::forMainLog(c.log);
        EXPECT_EQ(s.mainArchive, c.expected.mainArchive) << c.log;
        EXPECT_EQ(s.traceCurrent, c.expected.traceCurrent) << c.log;
        EXPECT_EQ(s.traceArchive, c.expected.traceArchive) << c.log;
        EXPECT_EQ(s.lockFile, c.expected.lockFile) << c.log;
        EXPECT_EQ(s.operationSummariesFile, c.expected.operationSummariesFile) << c.log;
    }
}

TEST(AppLoggerFiles, SizeBudgetIsSplitAndClamped) {
    // Main gets 60 percent and trace the rest, each halved between current file and archive:
    // 1048576 gives 629145 / 2 = 314572 and 419431 / 2 = 209715. Zero and negative budgets count
    // as 10485760. Budgets below 4096 count as 4096, where trace would get 819 and is raised to
    // 1024. The largest budget is capped at INT64_MAX / 100 so that multiplying by 60 cannot
    // overflow.
    struct Case {
        int64_t budget, main, trace;
    } cases[] = {
        {0, 3145728, 2097152},          {-5, 3145728, 2097152},     {10485760, 3145728, 2097152},
        {1, 1228, 1024},                {4096, 1228, 1024},         {1048576, 314572, 209715},
        {INT64_MAX, INT64_MAX / 100 * 60 / 200, (INT64_MAX / 100 - INT64_MAX / 100 * 60 / 100) / 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogSettings::singleVolumeLimitBytes(LogStreamKind::main, c.budget), c.main) << c.budget;
        EXPECT_EQ(LogSettings::singleVolumeLimitBytes(LogStreamKind::trace, c.budget), c.trace) << c.budget;
        EXPECT_GT(LogSettings::singleVolumeLimitBytes(LogStreamKind::main, c.budget), 0) << "no overflow for " << c.budget;
    }
}

TEST_F(AppLoggerTest, RotatesIntoOneArchiveGenerationWithANote) {
    defaults->set(AppLogger::maxLogSizeKey, int64_t{4096});  // main limit 1228 bytes
    std::string big(2000, 'x');
    logger->log(log_text::outside(big));  // an empty file never rotates, even for a payload over the limit
    logger->drain();
    EXPECT_FALSE(exists(dir / "logs/Moorwick_Log.1.txt"));
    // The file is already past 1228 bytes, so it is moved aside before this entry is written; the
    // new file then opens with the rotation note and this entry follows.
    logger->log("second");
    logger->drain();
    ASSERT_TRUE(exists(dir / "logs/Moorwick_Log.1.txt"));
    EXPECT_NE(read(dir / "logs/Moorwick_Log.1.txt").find(big), std::string::npos);
    auto current = lines(read(logPath()));
    ASSERT_EQ(current.size(), 2u);
    EXPECT_NE(current[0].find("[DIAG]"), std::string::npos);
    EXPECT_NE(current[0].find("日志轮转已执行，上一卷大小: "), std::string::npos);
    EXPECT_NE(current[1].find("second"), std::string::npos);

    // Two rotations happen here. The big entry does not fit beside "second", so that volume is
    // archived; "third" does not fit beside the big entry, so the archive is replaced and "second"
    // is gone.
    logger->log(log_text::outside(big));
    logger->log("third");
    logger->drain();
    EXPECT_EQ(read(dir / "logs/Moorwick_Log.1.txt").find("second"), std::string::npos)
        << "the second rotation replaces the archive";

    // The same logger goes on, so the new limit has to be picked up without a restart.
    defaults->set(AppLogger::maxLogSizeKey, int64_t{-1});
    // Five payloads of 2000 bytes make 10000 before any prefix is counted, so a size above that
    // shows they all stayed in one file.
    for (int i = 0; i < 5; ++i) logger->log(log_text::outside(big));
    logger->drain();
    EXPECT_GT(LogWriter::fileSizeBytes(logPath()), 10000) << "unlimited never rotates";
}

TEST_F(AppLoggerTest, DisabledLoggingWritesNoFileButStillTheUnifiedLog) {
    logger->maintenance().setLoggingEnabled(false);
    logger->log("hidden");
    logger->drain();
    auto text = read(logPath());
    EXPECT_NE(text.find("日志记录已禁用"), std::string::npos) << "switching off is itself logged";
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    // The switch covers only the files; the system log still gets the entry, with its text in the
    // record's last field.
    EXPECT_EQ(unified.records().back().fields.back().text, "hidden");
    logger->maintenance().setLoggingEnabled(true);
    logger->drain();
    EXPECT_NE(read(logPath()).find("日志记录已启用"), std::string::npos);
}

TEST_F(AppLoggerTest, AFolderAtTheLogPathDropsEntriesAndReportsEach) {
    // A folder where the file should be makes every append fail, whoever runs the test.
    test::shell("mkdir -p '" + logPath() + "'");
    logger->log("one");
    logger->log("two");
    logger->drain();
    int failures = 0;
    for (const auto& r : unified.records())
        if (r.format.find("日志文件写入失败") != std::string::npos) ++failures;
    // Each lost entry gives its own report; repeated failures are not folded into one.
    EXPECT_EQ(failures, 2);
}

TEST_F(AppLoggerTest, NeverFollowsALinkAtACustomLogPath) {
    test::shell("mkdir -p '" + dir.path() + "/logs'");
    std::string victim = dir / "victim.txt";
    test::writeFile(victim, "precious\n");
    // The link is in place before the first entry, so the very first open has to refuse it;
    // following it would append to the victim.
    ASSERT_EQ(::symlink(victim.c_str(), logPath().c_str()), 0);
    logger->log("must not land in the victim");
    logger->drain();
    EXPECT_EQ(test::readFile(victim), "precious\n");
    bool reported = false;
    for (const auto& r : unified.records()) reported = reported || r.format.find("日志文件写入失败") != std::string::npos;
    EXPECT_TRUE(reported) << "the refusal is logged";

    // Rotation and clearing leave the link's target alone too.
    defaults->set(AppLogger::maxLogSizeKey, int64_t{4096});
    // With 3000 bytes the target is well over the 1228-byte limit, so a size check that looked
    // through the link would find a volume due for rotation.
    test::writeFile(victim, std::string(3000, 'v'));
    logger->log("rotate?");
    logger->maintenance().clearLog();
    EXPECT_EQ(test::readFile(victim), std::string(3000, 'v'));
    EXPECT_TRUE(exists(logPath())) << "the link itself is not removed either";
}

// A hard link at the log path is another name of a file that lives
// elsewhere (one a custom log folder shared with others could be given):
// entries are refused rather than appended to that file.
TEST_F(AppLoggerTest, NeverAppendsToAFileThatHasANameElsewhere) {
    test::shell("mkdir -p '" + dir.path() + "/logs'");
    std::string victim = dir / "victim.txt";
    test::writeFile(victim, "precious\n");
    // A hard link is an ordinary file to lstat, so the check for symbolic links cannot catch it;
    // only the link count, here 2, tells that the file has another name.
    ASSERT_EQ(::link(victim.c_str(), logPath().c_str()), 0);
    logger->log("must not land in the victim");
    logger->drain();
    EXPECT_EQ(test::readFile(victim), "precious\n");
    EXPECT_GE(reportedWriteFailures(), 1) << "the refusal is logged";
    // Besides the system log's report, the writer keeps the trouble as a standing problem that can
    // be asked for later.
    EXPECT_FALSE(logger->writer().loggingProblems().empty()) << "the log says it stopped";
}

TEST_F(AppLoggerTest, ClearingMovesFilesAndRemovesSummariesAndMaps) {
    std::vector<std::string> trashed;
    // The handler stands in for the trash and has to take the file away itself, or the old entries
    // would still be at the log path afterwards.
    makeLogger([&](const std::string& p) {
        trashed.push_back(p);
        ::unlink(p.c_str());
    });
    logger->log("old entry");
    logger->log("old trace", LogLevel::trace);
    logger->logOperationSummary("app_link", "op-1", "success", std::nullopt, std::nullopt, {});
    // All three files must exist before clearing, or the checks below would pass with nothing to
    // remove.
    logger->drain();
    std::string maps = logger->settings().diagnosticMapsDirectoryPath();
    EXPECT_EQ(maps, dir / "Support/DiagnosticMaps") << "maps live beside the default log, not a custom one";
    test::shell("mkdir -p '" + maps + "' && echo '{}' > '" + maps + "/20240101-000000-abcd.json'");
    ASSERT_TRUE(exists(dir / "logs/.Moorwick_Log.operations.json"));

    logger->maintenance().clearLog();
    // Only the main and the trace log go through the handler; the summaries file and the maps are
    // removed without it.
    EXPECT_EQ(trashed.size(), 2u);
    EXPECT_FALSE(exists(dir / "logs/.Moorwick_Log.operations.json"));
    // Deleting a lock file that another process holds would let a third one lock a new file of the
    // same name, and both would believe they were alone.
    EXPECT_TRUE(exists(dir / "logs/.Moorwick_Log.lock")) << "the lock file stays";
    EXPECT_FALSE(exists(maps + "/20240101-000000-abcd.json"));
    auto current = lines(read(logPath()));
    // The note about clearing is written after the files are gone, so it is the only line of a new
    // log.
    ASSERT_EQ(current.size(), 1u);
    EXPECT_NE(current[0].find("日志已清空"), std::string::npos);
    EXPECT_TRUE(logger->summaries().recentOperationSummariesSnapshot().empty());
}

TEST_F(AppLoggerTest, ClearingDoesNotFollowALinkInPlaceOfTheMapsFolder) {
    std::string elsewhere = dir / "elsewhere";
    test::shell("mkdir -p '" + elsewhere + "' '" + dir.path() + "/Support' && echo keep > '" + elsewhere + "/a.json'");
    // The link stands exactly where the maps folder is expected. Clearing deletes map files, so
    // following it would remove a .json file that belongs to someone else.
    ASSERT_EQ(::symlink(elsewhere.c_str(), logger->settings().diagnosticMapsDirectoryPath().c_str()), 0);
    logger->maintenance().clearLog();
    EXPECT_TRUE(exists(elsewhere + "/a.json"));
}

TEST_F(AppLoggerTest, SettingsMigrationAndSizeTexts) {
    // Only a stored 5242880 is raised to 10485760. A larger choice, the unlimited -1 and a missing
    // value stay as they are, and a missing value is not filled in.
    struct Case {
        std::optional<int64_t> stored;
        std::optional<int64_t> after;
    } cases[] = {{5242880, 10485760}, {20971520, 20971520}, {-1, -1}, {std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        // Each case gets a preferences file of its own, because the version mark one case leaves
        // behind would stop the migration in the next.
        UserDefaults d(dir / ("m" + std::to_string(c.stored.value_or(0)) + ".plist"));
        if (c.stored) d.set(AppLogger::maxLogSizeKey, *c.stored);
        AppLogger::Options o;
        o.userDefaults = &d;
        o.unifiedLog = &unified;
        // Constructing the logger is enough to run the migration; the explicit call further down
        // is a second run, which must change nothing.
        AppLogger l(std::move(o));
        EXPECT_EQ(d.integer(AppLogger::maxLogSizeKey), c.after);
        EXPECT_EQ(d.integer(AppLogger::maxLogSizeDefaultVersionKey), 1);
        // The user picks the very value that was migrated before; the version mark, now 1, is what
        // tells this choice from the earlier default.
        d.set(AppLogger::maxLogSizeKey, int64_t{5242880});
        l.settings().migrateDefaultMaxLogSizeIfNeeded();
        EXPECT_EQ(d.integer(AppLogger::maxLogSizeKey), 5242880) << "a later choice is never overridden";
    }
    languages->setLanguage("en");
    defaults->set(AppLogger::maxLogSizeKey, int64_t{-1});
    EXPECT_EQ(logger->settings().formattedMaxLogSize(), "unlimited");
    defaults->set(AppLogger::maxLogSizeKey, int64_t{0});
    // Zero stands for the default of 10485760 bytes, and the text counts a megabyte as 1000000
    // bytes: 10.48576 becomes 10.5.
    EXPECT_EQ(logger->settings().formattedMaxLogSize(), "10.5 MB");
    EXPECT_EQ(logger->maintenance().getLogSizeString(), "0 KB");

    EXPECT_TRUE(logger->settings().isUsingCustomLogPath());
    // The paths are compared after normalising, so the extra "./" does not make the default
    // location look like a custom one.
    logger->maintenance().setLogPath(dir / "Support/./Moorwick_Log.txt");
    EXPECT_FALSE(logger->settings().isUsingCustomLogPath()) << "the default path, however written, is not custom";
    logger->maintenance().resetLogPathToDefault();
    // Resetting removes the stored key instead of writing the default path into it.
    EXPECT_FALSE(defaults->string(AppLogger::logPathKey));
}

TEST_F(AppLoggerTest, ErrorEntriesCarryTheErrorChainAndPathState) {
    Error inner(error_domain::posix, 2, "No such file or directory");
    // The argument is filled into the "%@" of the message, so the description reads "无法移动 A".
    Error outer("Moorwick.Test", 7, "无法移动 %@", {"A"});
    outer.withPath("/nonexistent/x").withDiagnosticField("lock_path", "/tmp/l").withUnderlying(inner);
    auto d = AppLogger::errorDetails(outer);
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : d) m[k] = v.value_or("");
    EXPECT_EQ(m["error_description"], "无法移动 A");
    EXPECT_EQ(m["error_domain"], "Moorwick.Test");
    EXPECT_EQ(m["error_code"], "7");
    EXPECT_EQ(m["error_type"], "moorwick::Error");
    // A diagnostic field is listed under its own name with "error_" in front, so "lock_path"
    // becomes "error_lock_path".
    EXPECT_EQ(m["error_lock_path"], "/tmp/l");
    EXPECT_EQ(m["error_file_path"], "/nonexistent/x");
    EXPECT_EQ(m["error_underlying_code"], "2");
    // The four are description, domain, code and type; path, extra fields and underlying error add
    // pairs only when they are set.
    EXPECT_EQ(AppLogger::errorDetails(inner).size(), 4u) << "a plain error has exactly four pairs";

    EXPECT_EQ(AppLogger::describeBSDFlags(0), "0x0");
    // 0x8002 is 0x8000 (UF_HIDDEN) plus 0x2 (UF_IMMUTABLE), named from the lowest bit up. A bit
    // without a known name, as in the 0x10 case, leaves only the number.
    EXPECT_EQ(AppLogger::describeBSDFlags(0x8002), "0x8002(UF_IMMUTABLE,UF_HIDDEN)");
    EXPECT_EQ(AppLogger::describeBSDFlags(0x40000000), "0x40000000(SF_DATALESS)");
    EXPECT_EQ(AppLogger::describeBSDFlags(0x10), "0x10");

    std::string file = dir / "health.txt";
    test::writeFile(file, "x", 0644);
    EXPECT_EQ(AppLogger::fileHealthSummary(file),
              "kind=file owner=current_user mode=0644 flags=0x0 acl=false dataless=false path_bytes=" +
                  std::to_string(file.size()) + " name_bytes=10");

    // The path is tidied as text: "gone" does not exist, so the file system could not resolve the
    // ".." behind it.
    auto missing = LogErrorDetails::pathStateDetails(dir / "gone/../missing");
    ASSERT_EQ(missing.size(), 6u);
    EXPECT_EQ(missing[1].second, dir / "missing");
    EXPECT_EQ(missing[2].second, "false");

    // The link is relative and counts from the folder that holds it, Portal.app, so "../Store"
    // leads to the Store folder beside it. The details must give the resulting full path, not the
    // raw link text.
    test::shell("mkdir -p '" + dir.path() + "/Store/App.app/Contents' '" + dir.path() + "/Portal.app' && ln -s ../Store/App.app/Contents '" +
                dir.path() + "/Portal.app/Contents'");
    std::string linked;
    for (const auto& [k, v] : LogErrorDetails::pathStateDetails(dir / "Portal.app"))
        if (k == "contents_symlink_target") linked = v.value_or("");
    EXPECT_EQ(linked, dir / "Store/App.app/Contents");

    // The code passed here is logged as error_code although the error itself carries 7, and the
    // path given as "source" gets a section of its own describing its state.
    logger->logError("移动失败", &outer, "OPERATION-LOCK-UNAVAILABLE", {}, {{"source", dir / "Portal.app"}});
    logger->drain();
    auto text = read(logPath());
    EXPECT_NE(text.find("]   error_code: OPERATION-LOCK-UNAVAILABLE"), std::string::npos);
    EXPECT_NE(text.find("] 路径状态[source]"), std::string::npos);
}

TEST_F(AppLoggerTest, OperationSummariesAreLoggedRecordedAndMerged) {
    std::string file = dir / "logs/.Moorwick_Log.operations.json";
    // The capital S matters: results are compared exactly, so this one counts as a failure and is
    // logged as an error.
    logger->logOperationSummary("app_link", "op-1", "Success", std::nullopt, std::nullopt,
                                {{"app_name", "A"}, {"app_name", "B"}, {"empty", ""}, {"absent", std::nullopt}});
    logger->drain();
    auto records = logger->summaries().recentOperationSummariesSnapshot();
    ASSERT_EQ(records.size(), 1u);
    // The record holds one value per key, so the later "B" stays, while the log text, checked
    // below, still lists both.
    EXPECT_EQ(records[0].details, (std::map<std::string, std::string>{{"app_name", "B"}})) << "the last value wins";
    EXPECT_FALSE(records[0].startedAt);
    // Without a start time there is nothing to measure, so the duration is left out instead of
    // being given as zero.
    EXPECT_FALSE(records[0].durationMs);
    std::string stored = test::readFile(file);
    EXPECT_EQ(stored.find("startedAt"), std::string::npos) << "absent fields are left out, never null";
    std::string text = read(logPath());
    EXPECT_NE(text.find("[ERROR]"), std::string::npos) << "\"Success\" is not \"success\"";
    EXPECT_NE(text.find("  app_name: A"), std::string::npos);
    EXPECT_NE(text.find("  app_name: B"), std::string::npos);
    EXPECT_EQ(text.find("duration_ms"), std::string::npos);

    auto started = std::chrono::system_clock::now() - std::chrono::milliseconds(1500);
    // Memory takes every call as it comes, so two identical summaries count twice there and the
    // total is three.
    logger->logOperationSummary("data_cleanup", "op-2", "rolled_back", started, std::string("X-Y"), {});
    logger->logOperationSummary("data_cleanup", "op-2", "rolled_back", started, std::string("X-Y"), {});
    logger->drain();
    EXPECT_EQ(logger->summaries().recentOperationSummariesSnapshot().size(), 3u);
    auto merged = logger->summaries().mergedOperationSummaries(LogFileSet::forMainLog(logPath()));
    // The same records are both in memory and in the file, so simply joining the two would list
    // six. The bound is loose because the two identical calls may or may not merge into one.
    EXPECT_LE(merged.size(), 3u);
    EXPECT_GE(merged.back().durationMs.value_or(0), 1500);

    // Content that cannot be read must not stop later summaries. The file starts over from the new
    // record, and the older ones this process still remembers are not written back.
    test::writeFile(file, "not json");
    logger->logOperationSummary("x", "op-3", "success", std::nullopt, std::nullopt, {});
    logger->drain();
    EXPECT_NE(test::readFile(file).find("op-3"), std::string::npos);
    EXPECT_EQ(test::readFile(file).find("op-1"), std::string::npos) << "an unreadable file is replaced";

    // Memory holds 100 records with the oldest first, so 101 new ones push out everything before
    // them and also bulk-0.
    for (int i = 0; i < 101; ++i) logger->logOperationSummary("x", "bulk-" + std::to_string(i), "success", std::nullopt, std::nullopt, {});
    logger->drain();
    auto memory = logger->summaries().recentOperationSummariesSnapshot();
    ASSERT_EQ(memory.size(), 100u);
    EXPECT_EQ(memory.front().operationID, "bulk-1");

    logger->maintenance().setLoggingEnabled(false);
    ::unlink(file.c_str());
    logger->logOperationSummary("x", "offline", "failed", std::nullopt, std::nullopt, {});
    logger->drain();
    EXPECT_FALSE(exists(file)) << "no summaries file while logging is off";
    // The summary was never stored, so it can only come from memory: merging lists what this
    // process remembers even when there is no file.
    EXPECT_EQ(logger->summaries().mergedOperationSummaries(LogFileSet::forMainLog(logPath())).back().operationID, "offline");

    logger->updateAppInventorySnapshot("local", {{"local", "A.app", "s", std::nullopt, "bundle", false, false, false}});
    logger->updateAppInventorySnapshot("external", {{"external", "B.app", "s", std::nullopt, "stub", false, false, false}});
    // An update replaces the whole list of its own location, so an empty one clears "local" and
    // leaves "external" alone.
    logger->updateAppInventorySnapshot("local", {});
    auto inventory = logger->summaries().appInventorySnapshot();
    EXPECT_TRUE(inventory["local"].empty());
    EXPECT_EQ(inventory["external"].size(), 1u);
}

TEST_F(AppLoggerTest, ALockFileThatCannotBeTakenGivesWayToTheSecondLockAndIsToldOnce) {
    std::string lock = dir / "logs/.Moorwick_Log.lock";
    std::string fallback = LogLock::fallbackPath(LogFileSet::forMainLog(logPath()));
    std::string summaries = dir / "logs/.Moorwick_Log.operations.json";
    std::string victim = dir / "victim.txt";
    // Each obstacle sits at the lock's path and must neither stop the log nor be followed. The two
    // links also check that their target is not used as a lock.
    struct Case {
        const char* obstacle;
        std::string make;
    } cases[] = {
        {"folder", "mkdir '" + lock + "'"},
        {"link", "echo precious > '" + victim + "' && ln -s '" + victim + "' '" + lock + "'"},
        {"dangling link", "ln -s '" + dir / "gone" + "' '" + lock + "'"},
        {"pipe", "mkfifo '" + lock + "'"},
    };
    test::shell("mkdir -p '" + dir.path() + "/logs'");
    for (const auto& c : cases) {
        // Removes the previous case's obstacle, second lock, log and summaries first, so that what
        // is found afterwards was written in this case.
        test::shell("rm -rf '" + lock + "' '" + fallback + "' '" + logPath() + "' '" + summaries + "' && " + c.make);
        // Whether the note was already given is remembered by the logger, so each case needs a new
        // one to expect a note again.
        makeLogger();
        logger->log("entry beside a " + log_text::outside(c.obstacle));
        logger->logOperationSummary("app_link", "op", "success", std::nullopt, std::nullopt, {});
        logger->log("second entry");
        logger->drain();
        const std::string text = read(logPath());
        EXPECT_NE(text.find("entry beside"), std::string::npos) << "the log stopped: " << c.obstacle;
        EXPECT_NE(text.find("second entry"), std::string::npos) << c.obstacle;
        EXPECT_TRUE(exists(summaries)) << "the summary was dropped: " << c.obstacle;
        size_t told = 0;
        // The note is recognised by the second lock's path, which no other line of this log
        // mentions.
        for (const auto& line : lines(text)) told += line.find(fallback) != std::string::npos ? 1 : 0;
        EXPECT_EQ(told, 1u) << "the log tells once that it uses the second lock: " << c.obstacle << "\n" << text;
        // Working with the second lock is not a standing problem, as entries and summaries still
        // get stored.
        EXPECT_TRUE(logger->writer().loggingProblems().empty()) << c.obstacle;
    }
    EXPECT_EQ(test::readFile(victim), "precious\n");

    // Neither lock can be taken: nothing is written unlocked, and the log
    // says that it is off and why.
    test::shell("rm -rf '" + lock + "' '" + fallback + "' '" + logPath() + "' '" + summaries + "' && mkfifo '" + lock +
                "' && mkdir '" + fallback + "'");
    makeLogger();
    // The captured records outlive the loggers, so reports from before this point have to be
    // subtracted.
    int before = reportedWriteFailures();
    logger->log("entry with no lock at all");
    logger->logOperationSummary("app_link", "op", "success", std::nullopt, std::nullopt, {});
    logger->drain();
    EXPECT_EQ(read(logPath()).find("entry with no lock"), std::string::npos) << "written without a lock";
    EXPECT_FALSE(exists(summaries));
    EXPECT_GE(reportedWriteFailures() - before, 2) << "every refused write is reported";
    const auto problems = logger->writer().loggingProblems();
    // The log and the summaries keep a problem each, and both name the first lock file, so a
    // reader learns which path to look at.
    ASSERT_EQ(problems.size(), 2u) << "the log and the summaries are both off";
    for (const auto& problem : problems) EXPECT_NE(problem.find(".Moorwick_Log.lock"), std::string::npos) << problem;
}

TEST_F(AppLoggerTest, AFailedAppendLeavesNoTornLineAndATornLineIsClosed) {
    logger->log("first");
    logger->drain();
    std::string before = read(logPath());
    ASSERT_EQ(before.back(), '\n');

    // A file-size limit just past the current end makes the next append stop
    // half-way, as a full disk does.
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process; ignored, the write past the limit fails with
    // an error the logger can handle.
    auto savedSignal = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = saved;
    // A bracketed time stamp alone takes 21 bytes, so 20 more let the append begin but cut it off
    // inside the first line's stamp.
    tight.rlim_cur = static_cast<rlim_t>(before.size() + 20);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    logger->log("an entry that does not fit " + log_text::outside(std::string(200, 'x')));
    // The queue has to be empty before the limit is lifted, or the entry might be written later
    // and fit.
    logger->drain();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, savedSignal);
    EXPECT_EQ(read(logPath()), before) << "the half-written entry is cut off again";
    EXPECT_GE(reportedWriteFailures(), 1);

    // A writer killed mid-line leaves no line end; the next entry starts its own line.
    test::writeFile(logPath(), before + "[2024-05-01 09:30:12] [INFO] torn", 0644);
    logger->log("after");
    logger->drain();
    auto got = lines(read(logPath()));
    // The torn text is kept as its own line between "first" and "after"; without a line feed added
    // in front, the new entry would run on from it.
    ASSERT_EQ(got.size(), 3u) << read(logPath());
    EXPECT_EQ(got[1], "[2024-05-01 09:30:12] [INFO] torn");
    EXPECT_NE(got[2].find("] after"), std::string::npos) << got[2];
}

TEST_F(AppLoggerTest, APipeAtTheSummariesPathNeverBlocksTheLog) {
    std::string summaries = dir / "logs/.Moorwick_Log.operations.json";
    // Opening a pipe to read normally waits until someone opens it to write, so a logger that
    // opened this path as an ordinary file would hang its queue.
    test::shell("mkdir -p '" + dir.path() + "/logs' && mkfifo '" + summaries + "'");
    // Started before the first call that touches the pipe, so that a wait ends in a failed check
    // and not in a test run that never finishes.
    test::PipeWatchdog watchdog(summaries);
    logger->logOperationSummary("app_link", "op-1", "success", std::nullopt, std::nullopt, {});
    logger->drain();
    // Reading the summaries back opens the same path by another route, so it is tried while the
    // watchdog still runs.
    auto merged = logger->summaries().mergedOperationSummaries(LogFileSet::forMainLog(logPath()));
    EXPECT_FALSE(watchdog.finish()) << "the log waited on a pipe";
    ASSERT_EQ(merged.size(), 1u) << "the summary this process remembers is still listed";
    struct stat st{};
    ASSERT_EQ(::lstat(summaries.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe is reported, not replaced";
    bool named = false;
    // The name is searched for in the record's fields, where the system log keeps the variable
    // parts, and not in the fixed format text.
    for (const auto& r : unified.records())
        for (const auto& f : r.fields) named = named || f.text.find(".Moorwick_Log.operations.json") != std::string::npos;
    EXPECT_TRUE(named) << "the report names the file";
    const auto problems = logger->writer().loggingProblems();
    // Only the summaries are off: the log file itself still works, so it adds no second problem.
    ASSERT_EQ(problems.size(), 1u) << "the summaries that are not stored are not dropped without a word";
    EXPECT_NE(problems[0].find(".Moorwick_Log.operations.json"), std::string::npos) << problems[0];
}
