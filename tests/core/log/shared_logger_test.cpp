// The process-wide logger of a process that is not the program keeps its
// files in the temporary folder and ignores a custom log path.
#include "core/log/AppLogger.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

using namespace moorwick;

TEST(SharedLogger, OutsideTheProgramWritesIntoTheTemporaryFolder) {
    test::TempDir dir;
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    UserDefaults::standard().set(AppLogger::logPathKey, dir / "custom/app.log");

    auto& logger = AppLogger::shared();
    EXPECT_TRUE(logger.settings().usesTestLogDirectory());
    std::string expected = dir / ("MoorwickTestLogs-" + std::to_string(::getpid()) + "/Moorwick_Log.txt");
    EXPECT_EQ(logger.logFilePath(), expected);
    EXPECT_FALSE(logger.settings().isUsingCustomLogPath());
    logger.log("shared entry");
    logger.drain();
    EXPECT_NE(test::readFile(expected).find("shared entry"), std::string::npos);
    EXPECT_EQ(logger.settings().diagnosticMapsDirectoryPath(), dir / ("MoorwickTestLogs-" + std::to_string(::getpid()) + "/DiagnosticMaps"));
}
