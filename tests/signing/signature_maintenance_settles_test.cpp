// The upkeep pass with a real code signer settles what a killed re-signing
// left behind: killed after the exchange, the next pass commits it (the
// bundle stays re-signed, its original kept, the journal empty); killed while
// the candidate was being prepared, the pass rolls it back (the official
// bundle untouched, no temporary folder left).
#include "apps/transfer/AppTransferStore.hpp"
#include "core/l10n/Localization.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "signing/CodeSigner.hpp"
#include "signing/SignatureInspector.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

using namespace moorwick;
using Phase = SignatureOperationRecord::Phase;

namespace {

constexpr const char* kIdentifier = "com.example.maintained";
constexpr int kKilled = 77;

bool haveTool() { return std::getenv("MOORWICK_SANDBOX") && ::access("/usr/bin/codesign", X_OK) == 0; }

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (auto* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") out.push_back(name);
        }
        ::closedir(d);
    }
    return out;
}

struct World {
    test::TempDir dir;
    std::string applications = dir / "Applications";
    std::string app = applications + "/Maintained.app";
    std::string backups = dir / "state/signature-backups";
    AppTransferStore transfers{dir / "transfers"};
    std::string officialFingerprint;

    World() {
        test::BundleSpec spec;
        spec.identifier = kIdentifier;
        test::makeBundle(app, spec);
        test::writeFile(app + "/Contents/Resources/data.bin", std::string(20000, 'd'));
        EXPECT_EQ(test::shell("/usr/bin/codesign --force --sign MWTEST0001 '" + app + "' 2>/dev/null"), 0);
        officialFingerprint = SignatureSnapshot::fingerprint(app);
    }
    signing::CodeSigner::Configuration configuration() {
        signing::CodeSigner::Configuration c;
        c.backupDirectoryPath = backups;
        c.homeDirectory = dir.path();
        c.transferStore = &transfers;
        return c;
    }
    // Re-signs in a child process that dies at the given phase's journal
    // write, or right after the exchange.
    void signKilled(std::optional<Phase> killAtPhase) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto c = configuration();
            if (killAtPhase)
                c.services.checkpoint = [phase = *killAtPhase](const SignatureOperationRecord& record) {
                    if (record.phase == phase) ::_exit(kKilled);
                };
            else
                c.services.exchangeApplications = [](const std::string& a, const std::string& b) {
                    SignatureSnapshot::exchange(a, b);
                    ::_exit(kKilled);
                };
            try {
                signing::CodeSigner(std::move(c)).sign(app, kIdentifier, false, std::nullopt, std::nullopt);
            } catch (...) {
            }
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), kKilled);
    }
    size_t journalEntries() const {
        const auto inventory = SignatureOperationStore(backups).inventory();
        return inventory.records.size() + inventory.unreadable.size();
    }
    std::vector<std::string> temporaryFolders() const {
        std::vector<std::string> out;
        for (const auto& name : namesIn(applications))
            if (name.rfind(".Moorwick-signature-", 0) == 0) out.push_back(name);
        return out;
    }
    // No warning of the pass names the application.
    static void expectNothingAbout(const std::vector<std::string>& warnings, const std::string& name) {
        for (const auto& warning : warnings) EXPECT_EQ(warning.find(name), std::string::npos) << warning;
    }
};

}  // namespace

TEST(SignatureMaintenanceSettles, ARunKilledAfterTheExchangeIsCommittedByTheNextPass) {
    if (!haveTool()) GTEST_SKIP() << "needs the world's signing tool";
    World world;
    world.signKilled(std::nullopt);
    ASSERT_EQ(world.journalEntries(), 1u);

    const auto warnings = signing::CodeSigner(world.configuration()).performAutomaticMaintenance(1.0);
    World::expectNothingAbout(warnings, "Maintained.app");
    EXPECT_EQ(world.journalEntries(), 0u);
    EXPECT_TRUE(world.temporaryFolders().empty());
    const auto inspection = signing::SignatureInspector::inspect(world.app);
    EXPECT_TRUE(inspection.isAdHoc) << "the exchange is never undone";
    const auto backup = SignatureHistoryStore::forBackupDirectory(world.backups).read(kIdentifier);
    ASSERT_TRUE(backup.has_value()) << "the official original stays kept";
    EXPECT_EQ(backup->originalFingerprint, world.officialFingerprint);
    ASSERT_TRUE(backup->snapshotName.has_value());
    EXPECT_EQ(SignatureSnapshot::fingerprint(world.backups + "/" + *backup->snapshotName), world.officialFingerprint);

    // A second pass finds nothing more to settle.
    World::expectNothingAbout(signing::CodeSigner(world.configuration()).performAutomaticMaintenance(1.0), "Maintained.app");
    EXPECT_TRUE(signing::SignatureInspector::inspect(world.app).isAdHoc);
}

TEST(SignatureMaintenanceSettles, ARunKilledBeforeTheExchangeIsRolledBackByTheNextPass) {
    if (!haveTool()) GTEST_SKIP() << "needs the world's signing tool";
    World world;
    world.signKilled(Phase::prepared);
    ASSERT_EQ(world.journalEntries(), 1u);
    ASSERT_FALSE(world.temporaryFolders().empty());

    const auto warnings = signing::CodeSigner(world.configuration()).performAutomaticMaintenance(1.0);
    World::expectNothingAbout(warnings, "Maintained.app");
    EXPECT_EQ(world.journalEntries(), 0u);
    EXPECT_TRUE(world.temporaryFolders().empty());
    EXPECT_EQ(SignatureSnapshot::fingerprint(world.app), world.officialFingerprint) << "the official bundle is untouched";
    EXPECT_FALSE(signing::SignatureInspector::inspect(world.app).isAdHoc);
}
