#include "platform/defaults/UserDefaults.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
        if (pid_t pid = fork(); pid == 0) {
            UserDefaults mine(path);
            for (int i = 0; i < kWrites; ++i) mine.set("child" + std::to_string(c) + "_" + std::to_string(i), int64_t{i});
            _exit(0);
        }
    }
    for (int c = 0; c < kChildren; ++c) {
        int status = 0;
        wait(&status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    UserDefaults reader(path);
    EXPECT_EQ(reader.dictionaryRepresentation().size(), size_t{kChildren * kWrites}) << "a concurrent write was lost";
}

TEST(UserDefaults, SeesWhatAnotherInstanceWrote) {
    test::TempDir dir;
    UserDefaults a(dir / "d.plist"), b(dir / "d.plist");
    a.set("selectedLanguage", "fr");
    EXPECT_EQ(b.string("selectedLanguage"), "fr");
    b.set("selectedLanguage", "ar");
    EXPECT_EQ(a.string("selectedLanguage"), "ar");
}
