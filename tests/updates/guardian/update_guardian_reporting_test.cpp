#include "apps/search/AppSearchRecordStore.hpp"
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
                                                 "  monitored_count: 0", "  receipt_count: 1",
                                                 "  pending_rollback_count: 2"}))
        << "switched off, the counts are still collected; no records file watches nothing";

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

TEST(UpdateGuardianReporting, TheWatchedCountComesFromTheTakeoversRecordsOfTheDataFolder) {
    test::TempDir dir;
    UserDefaults defaults(dir / "prefs.plist");
    auto record = [](const std::string& id, bool expects) {
        return AppSearchRecord{"A", "/Applications/" + id + ".app", "/Volumes/Ext/" + id + ".app", std::nullopt,
                               expects, std::nullopt, std::nullopt, id, std::nullopt};
    };
    test::writeFile(dir / AppSearchRecordStore::fileName,
                    AppSearchRecordStore::encode({record("com.example.a", true), record("com.example.b", true),
                                                  record("com.example.gone", false)}));
    auto s = UpdateGuardianReporting::collect(defaults, dir.path(), [] { return std::optional<int>(); });
    EXPECT_EQ(s.monitoredCount, 2);
    EXPECT_FALSE(s.ready) << "no ready guardian: the probe found none";
    test::writeFile(dir / AppSearchRecordStore::fileName, "[{\"name\":");
    EXPECT_EQ(UpdateGuardianReporting::diagnosticSection(
                  UpdateGuardianReporting::collect(defaults, dir.path(), [] { return std::optional<int>(); }))[3],
              "  monitored_count: unknown");
    // Without a probe of its own, readiness is the running guardian's: none runs here.
    EXPECT_FALSE(UpdateGuardianReporting::collect(defaults, dir.path(), nullptr).ready);

    // Settings that cannot be read (a folder where the file belongs) count as never set.
    test::shell("mkdir -p '" + dir.path() + "/unreadable.plist'");
    UserDefaults unreadable(dir / "unreadable.plist");
    std::optional<UpdateGuardianReporting::Snapshot> snapshot;
    ASSERT_NO_THROW(snapshot = UpdateGuardianReporting::collect(unreadable, dir.path(), [] { return std::optional<int>(7); }));
    EXPECT_EQ(UpdateGuardianReporting::diagnosticSection(snapshot),
              (std::vector<std::string>{"update_guardian", "  enabled: true", "  ready: true", "  monitored_count: unknown",
                                        "  receipt_count: 0", "  pending_rollback_count: 0"}));
}
