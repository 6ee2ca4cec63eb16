/*
 * Exercises a preferences file through separate UserDefaults objects and forked processes that
 * share nothing but its path. What one sets the others must read, concurrent writes must all
 * survive, and a write killed midway must leave the old value. Damaged contents are kept under a
 * suffixed name, reported once and replaced by a fresh domain. A path that is no plain readable
 * file makes reads and writes throw instead, and stays as it was.
 */
#include "platform/portable/FolderNames.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tests/support/PipeWatchdog.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

using namespace moorwick;

TEST(UserDefaults, TypedReadsAndAbsentKeys) {
    test::TempDir dir;
    UserDefaults d(dir / "Preferences/com.quorlen.Moorwick.plist");
    EXPECT_FALSE(d.boolean("LogEnabled"));
    d.set("LogEnabled", false);
    d.set("MaxLogSizeBytes", int64_t{-1});
    d.set("LogFilePath", "/x/app.log");
    d.set("AsText", "42");
    EXPECT_EQ(d.boolean("LogEnabled"), false);
    EXPECT_EQ(d.integer("MaxLogSizeBytes"), -1);
    EXPECT_EQ(d.string("LogFilePath"), "/x/app.log");
    EXPECT_EQ(d.integer("AsText"), 42);
    // Text reads as an integer only when it spells one: "42" gives 42, while a path gives nullopt
    // and not 0.
    EXPECT_EQ(d.integer("LogFilePath"), std::nullopt);
    d.remove("LogEnabled");
    EXPECT_FALSE(d.object("LogEnabled"));

    struct stat st{};
    ASSERT_EQ(::stat(d.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "preferences must be readable by the owner only";
}

TEST(UserDefaults, ConcurrentProcessesKeepEachOthersKeys) {
    test::TempDir dir;
    const std::string path = dir / "com.quorlen.Moorwick.plist";
    constexpr int kChildren = 6, kWrites = 20;
    for (int c = 0; c < kChildren; ++c) {
        // Each child writes keys no other child uses, child0_0 to child0_19 for the first. The
        // file must end with 6 * 20 = 120 keys; fewer means one process saved over keys another
        // had just added.
        if (pid_t pid = fork(); pid == 0) {
            UserDefaults mine(path);
            for (int i = 0; i < kWrites; ++i) mine.set("child" + std::to_string(c) + "_" + std::to_string(i), int64_t{i});
            // _exit keeps the child from going on with the fork loop and from running the test
            // runner's exit handlers.
            _exit(0);
        }
    }
    for (int c = 0; c < kChildren; ++c) {
        int status = 0;
        // Children are collected in whatever order they end, and all of them have ended before the
        // reader opens the file.
        wait(&status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    UserDefaults reader(path);
    EXPECT_EQ(reader.dictionaryRepresentation().size(), size_t{kChildren * kWrites}) << "a concurrent write was lost";
}

TEST(UserDefaults, SeesWhatAnotherInstanceWrote) {
    test::TempDir dir;
    // Both objects exist before the first write, so each read below must pick up a change made
    // after its reader was constructed.
    UserDefaults a(dir / "d.plist"), b(dir / "d.plist");
    a.set("selectedLanguage", "fr");
    EXPECT_EQ(b.string("selectedLanguage"), "fr");
    b.set("selectedLanguage", "ar");
    EXPECT_EQ(a.string("selectedLanguage"), "ar");
}

TEST(UserDefaults, ADamagedFileIsKeptAsideAndReportedOnceBeforeItIsReplaced) {
    // Cut to half its length in the table below, this keeps the binary header but loses the
    // trailer a reader needs to find the objects.
    std::string binary = plist::Value(plist::Dictionary{{"LogFilePath", "/x/app.log"}, {"MaxLogSizeBytes", int64_t{5}}})
                             .serialize(plist::Format::binary);
    std::string deep = "<plist version=\"1.0\">";
    // None of these arrays is closed. A parser that recursed once per level without a limit could
    // run out of stack before it noticed.
    for (int i = 0; i < 200000; ++i) deep += "<array>";
    deep += "</plist>";
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"truncated XML", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>LogEnabled</key><tr"},
        {"truncated binary", binary.substr(0, binary.size() / 2)},
        {"garbage", std::string("\x00\xff\x13garbage\x7f", 11)},
        {"an array root", plist::Value(plist::Array{plist::Value("a")}).serialize(plist::Format::xml)},
        {"200,000 nested arrays", deep},
        {"an integer beyond 64 bits",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>MaxLogSizeBytes</key>"
         "<integer>99999999999999999999</integer></dict></plist>"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const std::string path = dir / "com.quorlen.Moorwick.plist";
        test::writeFile(path, c.bytes, 0600);
        UserDefaults d(path);
        std::vector<std::string> reports;
        d.set("selectedLanguage", "fr");  // found damaged before any reporter is installed
        // The report left over from the set above must arrive during this call, as nothing else is
        // asked of d before the count is checked.
        d.setDamageReporter([&](const Error& e) { reports.push_back(e.description()); });
        EXPECT_EQ(test::readFile(path + UserDefaults::damagedSuffix), c.bytes) << "the damaged file is kept: " << c.what;
        ASSERT_EQ(reports.size(), 1u) << "reported exactly once: " << c.what;
        EXPECT_NE(reports[0].find(path + UserDefaults::damagedSuffix), std::string::npos) << reports[0];
        EXPECT_EQ(d.string("selectedLanguage"), "fr") << c.what;
        d.set("LogEnabled", true);
        EXPECT_EQ(reports.size(), 1u) << "the replaced domain is not reported again: " << c.what;
    }

    // Found by a read, the damage is set aside and reported at once.
    test::TempDir dir;
    test::writeFile(dir / "d.plist", "not a property list", 0600);
    UserDefaults d(dir / "d.plist");
    int reports = 0;
    d.setDamageReporter([&](const Error&) { ++reports; });
    EXPECT_FALSE(d.boolean("LogEnabled"));
    // The first read has set the file aside, so this one finds the key simply absent and adds no
    // report.
    EXPECT_FALSE(d.boolean("LogEnabled"));
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(test::readFile(dir / "d.plist.damaged"), "not a property list");
}

TEST(UserDefaults, AFileThatCannotBeReadIsAnErrorAndIsNeverReplaced) {
    struct Case {
        const char* what;
        std::string make;  // shell command creating the obstacle at $P
    } cases[] = {
        {"unreadable file", "printf keep > \"$P\" && chmod 000 \"$P\""},
        {"folder", "mkdir \"$P\""},
        {"pipe", "mkfifo \"$P\""},
        {"link to another file", "printf other > \"$P.target\" && ln -s \"$P.target\" \"$P\""},
    };
    for (const auto& c : cases) {
        // Root reads every file, whatever its mode says.
        if (::geteuid() == 0 && std::string(c.what) == "unreadable file") continue;
        test::TempDir dir;
        const std::string path = dir / "com.quorlen.Moorwick.plist";
        ASSERT_EQ(test::shell("P='" + path + "'; " + c.make), 0) << c.what;
        // lstat describes a link itself and not its target, so a link replaced by a regular file
        // would show as a different inode at the end.
        struct stat before{};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        // Opening a pipe to read blocks until a writer comes, so the watchdog must be in place
        // before the settings first touch the path.
        test::PipeWatchdog watchdog(path);
        UserDefaults d(path);
        // An empty answer here would hide the obstacle from the caller, and a set that trusted it
        // would write over whatever stands at the path.
        EXPECT_THROW(d.boolean("LogEnabled"), Error) << "read as an empty domain: " << c.what;
        EXPECT_THROW(d.set("LogEnabled", false), Error) << "replaced: " << c.what;
        EXPECT_FALSE(watchdog.finish()) << "the settings waited on a pipe";
        struct stat after{};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.what;
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file at the path was replaced: " << c.what;
        ::chmod(path.c_str(), 0600);
    }
}

TEST(UserDefaults, ASettingSurvivesEveryKillAndLeavesNoTemporaryFilesBehind) {
    test::TempDir dir;
    const std::string path = dir / "Preferences/com.quorlen.Moorwick.plist";
    UserDefaults d(path);
    d.set("LogEnabled", true);
    const char* steps[] = {"durable-write.created", "durable-write.written", "durable-write.synced",
                           "durable-write.before-rename"};
    for (const char* step : steps) {
        pid_t child = ::fork();
        // The fault is set after the fork, so it is armed in the child alone and the parent's d
        // goes on reading and writing unharmed.
        if (child == 0) {
            ::setenv("MOORWICK_FAULT", step, 1);
            UserDefaults mine(path);
            mine.set("LogEnabled", false);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // Death by signal also shows that the step was reached. A step name the writer never
        // passes would let the child exit normally.
        ASSERT_TRUE(WIFSIGNALED(status)) << "no kill at " << step;
        EXPECT_EQ(d.boolean("LogEnabled"), true) << "a write killed at " << step << " changed the setting";
    }
    // This write must come before the listing: SIGKILL gave the children no chance to remove their
    // own temporary files.
    d.set("MaxLogSizeBytes", int64_t{1});
    int leftovers = 0;
    auto names = folder_names::list(dir / "Preferences");
    ASSERT_TRUE(names);
    // rfind with position 0 matches only at the start of a name, so a temporary file adds 1 and
    // the preferences file adds 0.
    for (const auto& name : *names) leftovers += name.rfind(".moorwick-write-", 0) == 0;
    EXPECT_EQ(leftovers, 0) << "temporary files of killed writers are removed by the next write";
}
