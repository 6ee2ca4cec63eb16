// The window's re-sign and restore flows over the real code signer in a
// world: an official sample of team A, moved out behind a portal, is
// inspected, confirmed and re-signed ad hoc from the window, found by the
// reminder's search, then restored from the window with its official bytes
// back, its backup gone and the reminder with nothing left to say; an
// official copy of team B chosen for it is refused with nothing written.
#include "core/l10n/Localization.hpp"
#include "core/signing/CodeSignerError.hpp"
#include "core/signing/SignatureRecordFile.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tasks/AppOperationState.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"
#include "ui/main-window/SignatureFlow.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>

using namespace moorwick;
using namespace moorwick::test;

namespace {

int shell(const std::string& command) { return std::system(command.c_str()); }

std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

std::string teamOf(const std::string& bundle) {
    const std::string text = output("/usr/bin/codesign -dv '" + bundle + "' 2>&1");
    const auto at = text.find("TeamIdentifier=");
    if (at == std::string::npos) return {};
    std::string team = text.substr(at + 15, text.find('\n', at) - at - 15);
    return team == "not set" ? std::string() : team;
}

// An official build: the sample program in a bundle sealed by a team of the test authority.
void makeOfficialSample(const std::string& app, const std::string& identifier, const std::string& team) {
    BundleSpec spec;
    spec.identifier = identifier;
    spec.executable = "Sample";
    makeBundle(app, spec);
    const char* host = std::getenv("MOORWICK_HOST");
    ASSERT_TRUE(host) << "the test runs in a sandbox world";
    std::string sample = host;
    sample = sample.substr(0, sample.rfind('/')) + "/moorwick-sample-app";
    ASSERT_EQ(shell("cp '" + sample + "' '" + app + "/Contents/MacOS/Sample'"), 0);
    std::ofstream(app + "/Contents/Resources/notes.txt") << "official resources of " << identifier;
    ASSERT_EQ(shell("/usr/bin/codesign -f -s " + team + " '" + app + "' 2>/dev/null"), 0);
    ASSERT_EQ(teamOf(app), team);
}

class PostQueue {
public:
    void post(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    bool drainUntil(const std::function<bool()>& done) {
        return eventually([&] {
            for (;;) {
                std::function<void()> next;
                {
                    std::lock_guard lock(mutex_);
                    if (queue_.empty()) break;
                    next = std::move(queue_.front());
                    queue_.pop_front();
                }
                next();
            }
            return done();
        });
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

class SignatureServiceFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
        place = attachWorldDisk("Window Signing");
        real = place + "/Apps/Sample.app";
        portal = applications + "/Sample.app";
        makeDirectories(place + "/Apps");
        makeDirectories(applications);
        makeOfficialSample(real, "com.example.sample", "MWTEST0001");
        makeStubPortal(portal, real, "com.example.sample.portal", "com.example.sample");
        official = SignatureSnapshot::fingerprint(real);
        defaults = std::make_unique<UserDefaults>(dir / "defaults.plist");

        SignatureFlow::Host host;
        host.operationState = &operations;
        host.defaults = defaults.get();
        host.isRunning = [](const std::string&) { return false; };
        host.post = [this](std::function<void()> work) { queue.post(std::move(work)); };
        host.showError = [this](const std::string& title, const std::string& message) {
            alerts.push_back(title + ": " + message);
        };
        host.setProgress = [this](std::optional<ProgressOverlayValues> values) { progress = values.has_value(); };
        host.scan = [this](bool, bool) { ++scans; };
        host.oweRescan = [this] { ++scans; };
        host.chooseOriginal = [this](std::function<void(std::optional<std::string>)> answer) { answer(chosenCopy); };
        SignatureFlow::Services services;
        services.makeSigner = [this] {
            signing::CodeSigner::Configuration c;
            c.backupDirectoryURL = backups;
            return std::make_unique<signing::CodeSigner>(std::move(c));
        };
        flow = std::make_unique<SignatureFlow>(std::move(host), std::move(services));
    }
    void TearDown() override {
        if (flow) flow->waitForTask();
        flow.reset();
        detachWorldDisk("Window Signing");
    }

    void settle() {
        ASSERT_TRUE(queue.drainUntil([&] { return !operations.isBusy() && !progress; }));
        flow->waitForTask();
        queue.drainUntil([] { return true; });
    }

    AppItem row() const {
        AppItem a;
        a.name = "Sample.app";
        a.path = portal;
        a.status = "已链接";
        return a;
    }

    TempDir dir;
    std::string backups = dir / "Support/signature-backups";
    std::string applications = dir / "Applications";
    std::string place, real, portal, official;
    std::unique_ptr<UserDefaults> defaults;
    AppOperationState operations;
    PostQueue queue;
    std::unique_ptr<SignatureFlow> flow;
    std::vector<std::string> alerts;
    bool progress = false;
    int scans = 0;
    std::optional<std::string> chosenCopy;
};

TEST_F(SignatureServiceFlowTest, ReSignedFromTheWindowThenRestoredFromTheWindow) {
    flow->performSingleResign(row(), std::nullopt);
    settle();
    ASSERT_TRUE(alerts.empty()) << alerts.front();
    ASSERT_TRUE(flow->pending().manualResignRequest);
    ASSERT_TRUE(flow->pending().pendingManualResignTarget);
    EXPECT_EQ(flow->pending().pendingManualResignTarget->url, real) << "the portal leads to the real bundle";
    EXPECT_EQ(teamOf(real), "MWTEST0001") << "nothing is signed before the confirmation";

    flow->pending().manualResignRequest->actions.front().handler();
    settle();
    ASSERT_TRUE(alerts.empty()) << alerts.front();
    EXPECT_EQ(teamOf(real), "") << "re-signed ad hoc";
    EXPECT_NE(SignatureSnapshot::fingerprint(real), official);

    flow->performRestoreSignature(row());
    settle();
    ASSERT_TRUE(alerts.empty()) << alerts.front();
    EXPECT_FALSE(flow->pending().signatureRestoreSourceRequest) << "the kept original was used";
    EXPECT_EQ(SignatureSnapshot::fingerprint(real), official) << "the official bytes are back";
    EXPECT_EQ(teamOf(real), "MWTEST0001");
    signing::CodeSigner::Configuration c;
    c.backupDirectoryURL = backups;
    signing::CodeSigner after(std::move(c));
    EXPECT_FALSE(after.history.read("com.example.sample")) << "the backup record is still there";
    EXPECT_GE(scans, 2);
}

TEST_F(SignatureServiceFlowTest, AnOfficialCopyOfAnotherTeamIsRefusedWithNothingWritten) {
    flow->performSingleResign(row(), std::nullopt);
    settle();
    ASSERT_TRUE(flow->pending().manualResignRequest);
    flow->pending().manualResignRequest->actions.front().handler();
    settle();
    ASSERT_TRUE(alerts.empty()) << alerts.front();
    const std::string reSigned = SignatureSnapshot::fingerprint(real);

    const std::string foreign = dir / "Downloads/Sample.app";
    makeDirectories(dir / "Downloads");
    makeOfficialSample(foreign, "com.example.sample", "MWTEST0002");
    chosenCopy = foreign;
    flow->offerOriginalApplication(row(), localized("选择同版本的官方原版应用"));
    flow->pending().signatureRestoreSourceRequest->actions.front().handler();
    settle();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].rfind("恢复签名失败: ", 0), 0u) << alerts[0];
    EXPECT_EQ(SignatureSnapshot::fingerprint(real), reSigned) << "the application was touched";
    EXPECT_EQ(teamOf(foreign), "MWTEST0002");
}

}  // namespace
