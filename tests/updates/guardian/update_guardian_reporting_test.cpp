#include "platform/defaults/UserDefaults.hpp"
#include "tests/support/TempDir.hpp"
#include "updates/guardian/UpdateGuardianReporting.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace moorwick;

TEST(UpdateGuardianReporting, CountsReceiptsAndRollbacksByName) {
    test::TempDir dir;
    test::shell("mkdir -p '" + dir.path() + "/shipit-recovery'");
    for (const char* name : {"a.json", "a.task.json", "b.rollback.json", "b.rollback-intent.json", "c.rollback-intent.json", ".d.json"})
        test::writeFile(dir / (std::string("shipit-recovery/") + name), "{}");
    UserDefaults defaults(dir / "prefs.plist");
    defaults.set(UpdateGuardianReporting::guardianEnabledKey, false);
    auto section = UpdateGuardianReporting::diagnosticSection(UpdateGuardianReporting::collect(defaults, dir.path(), [] {
        return std::optional<int>(42);
    }));
    EXPECT_EQ(section, (std::vector<std::string>{"update_guardian", "  enabled: false", "  ready: false",
                                                 "  monitored_count: unknown", "  receipt_count: 1",
                                                 "  pending_rollback_count: 2"}));

    defaults.remove(UpdateGuardianReporting::guardianEnabledKey);
    UpdateGuardianReporting::installMonitoredIdentifiers([](const std::string&) -> std::set<std::string> {
        return {"com.example.a", "com.example.b"};
    });
    auto on = UpdateGuardianReporting::collect(defaults, dir / "missing", [] { return std::optional<int>(42); });
    EXPECT_TRUE(on.enabled) << "the switch is on when the key is missing";
    EXPECT_TRUE(on.ready);
    EXPECT_EQ(on.monitoredCount, 2);
    EXPECT_EQ(on.receiptCount, 0);

    UpdateGuardianReporting::installMonitoredIdentifiers([](const std::string&) -> std::set<std::string> {
        throw std::runtime_error("records unreadable");
    });
    EXPECT_FALSE(UpdateGuardianReporting::collect(defaults, dir.path(), [] { return std::optional<int>(); }).monitoredCount);
    EXPECT_FALSE(UpdateGuardianReporting::collect(defaults, dir.path(), [] { return std::optional<int>(); }).ready);
    UpdateGuardianReporting::installMonitoredIdentifiers(nullptr);
}
