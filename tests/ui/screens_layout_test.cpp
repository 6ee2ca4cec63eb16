// Every catalogued view lays out without cutting a text off, in Chinese,
// English and Arabic (right to left), light and dark. The screens of real
// moves are made here too when the test runs in a world with its bench.
#include "app/BrackwellApp.hpp"
#include "app/ProgramServices.hpp"
#include "core/l10n/AppLanguageCatalog.hpp"
#include "core/locks/OperationLock.hpp"
#include "privileged/LaunchReadinessChecker.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/about/AboutWindow.hpp"
#include "ui/boundary/BoundaryConsensusView.hpp"
#include "ui/branding/AppIconPickerView.hpp"
#include "ui/app-list/BadgePopover.hpp"
#include "ui/settings/AppStoreSettingsView.hpp"
#include "ui/settings/DiagnosticTokenLookupDialog.hpp"
#include "ui/update/AppUpdateSheet.hpp"
#include "apps/model/AppStatus.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/MainSidebar.hpp"
#include "ui/main-window/SearchExclusionSheet.hpp"
#include "ui/main-window/SignatureRepairSheet.hpp"
#include "ui/sidebar/SidebarStorageSection.hpp"
#include "ui/sidebar/AppLibraryImageCreationSheet.hpp"
#include "ui/main-window/WindowSamples.hpp"
#include "ui/main-window/WorldWindow.hpp"
#include "ui/onboarding/WelcomeView.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "tests/ui/UiTest.hpp"
#include "tools/screens/ProgramWindow.hpp"
#include "tools/screens/WorldBench.hpp"
#include "ui/kit/ScreenBench.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ProgressOverlay.hpp"
#include "ui/kit/ScreenRendering.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/kit/AppInstallationLocation.hpp"
#include "ui/kit/PaintedTextFit.hpp"
#include "ui/app-list/AppRowView.hpp"
#include "ui/custom-dirs/AddCustomDirSheet.hpp"
#include "ui/custom-dirs/CustomDirsView.hpp"
#include "data/model/DataDirStatus.hpp"
#include "ui/data-browser/AppDataDirectoryBrowser.hpp"
#include "ui/data-browser/DataDirRowView.hpp"
#include "ui/data-browser/DirectoryVisibility.hpp"
#include "ui/data-directories/AppDataPane.hpp"
#include "ui/tasks/MigrationTaskDetail.hpp"
#include "ui/tasks/MigrationTaskList.hpp"
#include "ui/tasks/MigrationTaskRow.hpp"
#include "ui/writer-resolution/WriterResolutionSheet.hpp"
#include "ui/whats-new/WhatsNewSheet.hpp"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QMenu>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QListWidget>
#include <QProgressBar>
#include <QStyledItemDelegate>
#include <QWidget>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <utility>

using namespace moorwick;

namespace {
class ScreensLayoutTest : public test::UiTest {};

// What a person reads in a view and can press, in the order of its widget
// tree: every visible label's text and button's text and tip.
std::vector<std::string> shownTexts(QWidget* view) {
    std::vector<std::string> texts;
    for (QWidget* w : view->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(view)) continue;
        if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty())
            texts.push_back("label " + label->text().toStdString());
        else if (auto* button = qobject_cast<QAbstractButton*>(w))
            texts.push_back("button " + button->text().toStdString() + " " + button->toolTip().toStdString());
    }
    return texts;
}

// The view of the same C++ type as `sample` within the live window `live` (the first one shown).
QWidget* sameViewIn(QWidget* live, QWidget* sample) {
    const char* type = sample->metaObject()->className();
    for (QWidget* w : live->findChildren<QWidget*>())
        if (std::string(w->metaObject()->className()) == type && w->isVisibleTo(live)) return w;
    return nullptr;
}

// What the sample shows that the live window lacks, and what it lacks of the
// live window's, in their order; empty when both show the same controls.
std::string controlsDiffer(const std::vector<std::string>& sample, const std::vector<std::string>& live) {
    if (sample == live) return {};
    std::string out;
    for (const auto& c : sample)
        if (std::find(live.begin(), live.end(), c) == live.end()) out += "\n  only in the sample: " + c;
    for (const auto& c : live)
        if (std::find(sample.begin(), sample.end(), c) == sample.end()) out += "\n  only in the window: " + c;
    return out.empty() ? "\n  the same controls in another order" : out;
}

// Whether a text holds a Chinese character (a title made in the language of the sources).
bool holdsChinese(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF; });
}

// What is wrong with a screen of the program's window over the world (empty:
// nothing): the window lists the world's applications, those moved out
// earlier as links onto the chosen folder of the drive that holds them; over
// empty folders it lists nothing; before a folder is chosen it shows none;
// its settings are open on the screen's tab; a row's menu offers what to do
// with the linked row; a badge's explanation says something; the App Store's
// guidance names the other disk the store installs onto.
std::string worldWindowFault(const std::string& name, QWidget* widget) {
    if (auto* menu = qobject_cast<QMenu*>(widget)) return menu->actions().isEmpty() ? "a row's menu without items" : "";
    if (auto* question = dynamic_cast<WarningSheet*>(widget)) {
        // The permissions to grant again: the two the world withholds.
        if (name == "main-window-permission-regrant")
            return question->model().request().bullets.size() == 2 ? "" : "a question that names no two permissions";
        // The App Store's guidance names the disk the store installs onto.
        std::string read;
        for (const auto& text : shownTexts(question)) read += text + "\n";
        return read.find("Old Disk") == std::string::npos ? "a question that names no disk of the App Store's:\n" + read : "";
    }
    if (auto* popover = dynamic_cast<BadgePopover*>(widget))
        return popover->message().isEmpty() ? "a badge's explanation that says nothing" : "";
    // What the settings' buttons open: the release notes paged on to the screen's page, the
    // boundary statement, the About window; the icon choice, the pointer on a look.
    if (auto* notes = dynamic_cast<WhatsNewDialog*>(widget))
        return notes->sheet()->currentIndex() + 1 == std::stoi(name.substr(16)) ? "" : "the release notes on another page";
    if (dynamic_cast<BoundaryConsensusDialog*>(widget)) return "";
    if (name == "branding-icon-picker") {
        auto* icons = world_window::shownOfType<AppIconSettingsSection>(widget);
        return !icons ? "no icon choice" : icons->picker()->hoveredChoice() == AppIconChoice::frost ? "" : "no look under the pointer";
    }
    if (widget->objectName() == QStringLiteral("AboutWindow"))
        return world_window::shownOfType<AboutView>(widget) ? "" : "an About window without its view";
    if (WelcomeView* welcome = window_samples::welcomeOf(widget)) {
        // The flow the start picked from what the earlier start left, on the screen's page.
        using Kind = WelcomeStep::Kind;
        static const std::map<std::string, std::pair<bool, Kind>> pages{
            {"onboarding-welcome", {false, Kind::intro}},
            {"onboarding-app-icon", {false, Kind::appIcon}},
            {"onboarding-boundary", {false, Kind::boundaryConsensus}},
            {"onboarding-readiness", {false, Kind::readiness}},
            {"onboarding-upgrade-boundary", {true, Kind::boundaryConsensus}},
            {"onboarding-upgrade-whats-new", {true, Kind::whatsNew}}};
        const auto page = pages.find(name);
        if (page == pages.end()) return "a guided flow this check does not know";
        const bool upgrade = welcome->flow().mode().kind == WelcomePresentationMode::Kind::upgrade;
        if (upgrade != page->second.first) return upgrade ? "an upgrade's flow at a first start" : "a first start's flow after an upgrade";
        return welcome->flow().currentStep().kind == page->second.second ? "" : "the flow on another page";
    }
    ContentView* view = window_samples::contentOf(widget);
    if (!view) return "no window";
    const auto& state = view->state();
    if (name.rfind("settings-", 0) == 0) {
        auto* page = widget->findChild<AppStoreSettingsView*>();
        if (!page || !page->isVisible()) return "no settings page shown";
        const auto tab = name.rfind("settings-general", 0) == 0 ? AppStoreSettingsView::SettingsTab::general
                         : name == "settings-migration" ? AppStoreSettingsView::SettingsTab::migration
                                                        : AppStoreSettingsView::SettingsTab::logsAndAbout;
        if (page->selectedTab() != tab) return "the settings open on another tab";
        if (name == "settings-general-without-full-disk-access") {
            using Item = LaunchReadinessChecker::Item;
            bool refused = false;
            for (const auto& item : page->readiness().items())
                refused = refused || (item.action == Item::Action::fullDiskAccess && item.level == Item::Level::failed);
            if (!refused) return "readiness that reads Full Disk Access as granted";
        }
        return "";
    }
    if (name == "main-window-empty")
        return state.localApps.empty() && state.externalApps.empty() && state.externalDrivePath ? ""
                                                                                               : "rows over empty folders";
    if (name == "main-window-no-folder")
        return !state.externalDrivePath && !state.localApps.empty() ? "" : "a folder, or no applications, before any is chosen";
    if (!state.externalDrivePath || state.externalApps.empty()) return "no applications on the chosen drive";
    std::error_code unresolved;
    const auto chosen = std::filesystem::canonical(*state.externalDrivePath, unresolved).string() + "/";
    for (const auto& row : state.localApps)
        if (row.status == app_status::linked &&
            std::filesystem::canonical(row.path, unresolved).string().rfind(chosen, 0) == 0)
            return "";
    return "no application of this Mac linked onto the chosen folder";
}

// The screens of the signature flows' run and what each names.
const std::map<std::string, std::vector<const char*>>& signatureScreens() {
    static const std::map<std::string, std::vector<const char*>> named{
        {"resign-1-confirmation", {"Sparkly Notes"}},
        {"restore-1-official-copy", {}},
        {"signature-reminder", {"TextPad", "Writer's Desk"}},
        {"repair-1-checking", {"TextPad"}},
        {"repair-2-linked-containers", {"TextPad"}},
        {"repair-3-restoring-containers", {"TextPad", "com.example.TextPad"}},
        {"repair-4-restored", {"TextPad", "MWTEST0001"}}};
    return named;
}

// Each of the three languages is a test of its own: with the screens of its
// real runs, one takes minutes on a loaded machine, and a run's time limit
// holds one of them, not three.
class MainLanguagesLayoutTest : public test::UiTest, public ::testing::WithParamInterface<const char*> {
protected:
    // A real run is told afresh in each language, and the runs live as long
    // as the process: they end once, after the last language it drew.
    static void TearDownTestSuite() { screen_bench::endRuns(); }
};
}  // namespace

TEST_P(MainLanguagesLayoutTest, EveryViewFitsItsTexts) {
    ASSERT_FALSE(ScreenCatalog::shared().entries().empty());
    // A real run's portals get the program's own launcher.
    const std::string exe = currentExecutablePath();
    const std::string resources = exe.substr(0, exe.find_last_of('/')) + "/../Moorwick.app/Contents/Resources";
    ::setenv("MOORWICK_RESOURCES_DIR", resources.c_str(), 1);
    // The library image's file checks start the built program.
    ScreenCatalog::shared().setProgramBundle(resources + "/../..");
    screen_bench::install(screens::worldBench());
    // The main window's samples in the program's window, with its pages, as the pictures show them.
    screens::installProgramWindow();
    int realRuns = 0;
    // A real run's screens show its steps in the catalog's order.
    const char* language = GetParam();
    setLanguage(language);
    for (const auto& entry : ScreenCatalog::shared().entries()) {
        if (entry.fromRealRun && !screen_bench::installed()) continue;
        for (Appearance appearance : {Appearance::light, Appearance::dark}) {
            // A screen may switch the appearance itself (as the window's button does).
            AppAppearance::apply(test::uiApplication(), appearance);
            std::unique_ptr<QWidget> widget;
            try {
                widget.reset(screen_rendering::show(entry));
            } catch (const std::exception& e) {
                ADD_FAILURE() << entry.name << " in " << language << ": " << e.what();
                return;
            }
            EXPECT_EQ(widget->layoutDirection(), std::string(language) == "ar" ? Qt::RightToLeft : Qt::LeftToRight)
                << entry.name;
            if (entry.fromRealRun && entry.madeAgainAlike) {
                // The program's window over the world's applications, or what it opened there.
                ++realRuns;
                EXPECT_EQ(worldWindowFault(entry.name, widget.get()), "") << entry.name << " in " << language;
            } else if (entry.fromRealRun && entry.name.rfind("custom-dirs", 0) == 0 &&
                widget->objectName() == QStringLiteral("WarningSheetDialog")) {
                // A confirmation the pairs' flow raised over a real pair: the carrier choice, or
                // the advisory for the exFAT drive.
                ++realRuns;
                const char* title = entry.name == "custom-dirs-carrier-choice" ? "选择迁移方式" : "这块磁盘不保存文件所有者";
                EXPECT_EQ(widget->windowTitle(), QString::fromStdString(localized(title))) << entry.name;
            } else if (entry.fromRealRun && entry.name.rfind("custom-dirs", 0) == 0) {
                // The pairs' run: the page lists what the real moves left, the sheet the world's disk.
                ++realRuns;
                // Neither is a QObject class of its own: found by their C++ types.
                CustomDirsView* page = nullptr;
                AddCustomDirSheet* sheet = nullptr;
                for (auto* child : widget->findChildren<QWidget*>()) {
                    if (!page) page = dynamic_cast<CustomDirsView*>(child);
                    if (!sheet) sheet = dynamic_cast<AddCustomDirSheet*>(child);
                }
                if (page) {
                    const size_t pairs = entry.name == "custom-dirs-empty" ? 0 : 4;
                    EXPECT_EQ(page->model().pairs().size(), pairs) << entry.name;
                    EXPECT_EQ(page->localRows().empty(), pairs == 0) << entry.name;
                    EXPECT_EQ(page->externalRows().empty(), pairs == 0) << entry.name;
                } else if (sheet && sheet->model().carrier() == CustomDirConfig::Carrier::volume) {
                    EXPECT_FALSE(sheet->model().volumeCandidates().empty()) << entry.name;
                } else if (sheet) {
                    // The folders chosen in its panels, the drive's lack of owners found by its file system.
                    EXPECT_TRUE(sheet->model().localPath() && sheet->model().externalBasePath()) << entry.name;
                    EXPECT_TRUE(sheet->model().ownershipNotice().has_value()) << entry.name;
                } else {
                    ADD_FAILURE() << entry.name << " shows neither the page nor the sheet of its run";
                }
            } else if (entry.fromRealRun && entry.name == "data-folder-rows") {
                // The world's tool folders as scanned, one of them moved by link.
                ++realRuns;
                bool linked = false;
                for (auto* child : widget->findChildren<QWidget*>())
                    if (auto* row = dynamic_cast<DataDirRowView*>(child))
                        linked = linked || row->model().item.status == DataDirStatus::linked;
                EXPECT_TRUE(linked) << entry.name;
            } else if (entry.fromRealRun && entry.name == "data-visibility-options") {
                // The options over the scanned folders of the world's application.
                ++realRuns;
                const AppDataVisibilityButton* button = nullptr;
                for (auto* child : widget->findChildren<QWidget*>())
                    if (!button) button = dynamic_cast<const AppDataVisibilityButton*>(child);
                ASSERT_TRUE(button) << entry.name;
                EXPECT_EQ(button->options().activeCount(), 2) << entry.name;
            } else if (entry.fromRealRun && entry.name == "data-wechat-accounts") {
                // The world's WeChat accounts after a real split: each a row, the split one on its volumes.
                ++realRuns;
                auto* pane = widget->findChild<AppDataPane*>();
                ASSERT_TRUE(pane) << entry.name;
                int accounts = 0, mounted = 0;
                for (const auto& group : pane->browser()->model().inputs().groups)
                    for (const auto& item : group.items)
                        if (item.path.find("/xwechat_files/wxid_") != std::string::npos) {
                            ++accounts;
                            if (item.status == DataDirStatus::mounted) ++mounted;
                        }
                EXPECT_GE(accounts, 2) << entry.name;
                EXPECT_EQ(mounted, 1) << entry.name;
            } else if (entry.fromRealRun && entry.name.rfind("data-wechat", 0) == 0) {
                // A sheet over the world's account, measured by the service, or the
                // confirmation of a split account's restore.
                ++realRuns;
            } else if (entry.fromRealRun && entry.name.rfind("data-browser", 0) == 0) {
                // The browser's run: the scanned folders of the world's application, one moved by link.
                ++realRuns;
                auto* browser = dynamic_cast<AppDataDirectoryBrowser*>(widget.get());
                ASSERT_TRUE(browser) << entry.name;
                bool linked = false;
                for (const auto& group : browser->model().inputs().groups)
                    for (const auto& item : group.items) linked = linked || item.status == DataDirStatus::linked;
                EXPECT_TRUE(linked) << entry.name;
            } else if (entry.fromRealRun && entry.name.rfind("data-", 0) == 0) {
                // The data page's run: its folders moved by link, onto a volume and left on the drive.
                ++realRuns;
                if (entry.name == "data-app-dirs") {
                    // The pane is no QObject class of its own: found by its C++ type.
                    AppDataPane* pane = nullptr;
                    for (auto* child : widget->findChildren<QWidget*>())
                        if (!pane) pane = dynamic_cast<AppDataPane*>(child);
                    ASSERT_TRUE(pane) << entry.name;
                    std::set<std::string> statuses;
                    for (const auto& group : pane->browser()->model().inputs().groups)
                        for (const auto& item : group.items) statuses.insert(item.status);
                    for (const char* status : {DataDirStatus::linked, DataDirStatus::mounted,
                                               DataDirStatus::awaitingReconnect, DataDirStatus::local})
                        EXPECT_TRUE(statuses.count(status)) << entry.name << " shows no folder " << status;
                }
            } else if (entry.fromRealRun && entry.name.rfind("tasks-", 0) == 0) {
                // The task center of the pulled drive's run: the move the pull interrupted, the
                // one that finished after the drive came back, the one held while it copies.
                ++realRuns;
                std::vector<std::shared_ptr<MigrationJob>> shown;
                if (auto* list = qobject_cast<MigrationTaskList*>(widget.get())) {
                    for (auto* row : list->rows()) shown.push_back(row->job());
                    std::set<std::string> states;
                    for (const auto& job : shown)
                        states.insert(job->control->state().paused ? "paused" : MigrationJob::rawValue(job->status()));
                    for (const char* state : {MigrationJob::rawValue(MigrationJob::Status::completed), "paused"})
                        EXPECT_TRUE(states.count(state)) << entry.name << " lists no job " << state;
                    // A job the return settled reads as what became of it, status and message alike.
                    for (const auto& job : shown) {
                        if (job->observedKey) continue;
                        const std::string said = job->message();
                        if (said.rfind(localized("上次中断的操作已自动完成。"), 0) == 0)
                            EXPECT_EQ(job->status(), MigrationJob::Status::completed) << entry.name << ": " << said;
                        if (said.rfind(localized("上次中断的操作已自动撤销，应用仍在原来的位置。"), 0) == 0)
                            EXPECT_EQ(job->status(), MigrationJob::Status::incomplete) << entry.name << ": " << said;
                    }
                } else if (auto* detail = qobject_cast<MigrationTaskDetail*>(widget.get())) {
                    shown.push_back(detail->job());
                    const auto& job = *detail->job();
                    const std::string state = job.control->state().paused ? "paused" : MigrationJob::rawValue(job.status());
                    // The move the pull interrupted is complete once the return carried it through,
                    // incomplete once it was undone: its status as its message tells.
                    const bool carriedThrough = job.message().rfind(localized("上次中断的操作已自动完成。"), 0) == 0;
                    const std::string expected =
                        entry.name == "tasks-detail-held" ? "paused"
                        : entry.name == "tasks-detail-failed" && !carriedThrough
                            ? MigrationJob::rawValue(MigrationJob::Status::incomplete)
                            : MigrationJob::rawValue(MigrationJob::Status::completed);
                    EXPECT_EQ(state, expected) << entry.name << ": " << job.message();
                } else {
                    ADD_FAILURE() << entry.name << " shows neither the task list nor a job's details";
                }
                for (const auto& job : shown)
                    EXPECT_EQ(holdsChinese(QString::fromStdString(job->title())), std::string(language) == "zh-Hans")
                        << entry.name << " in " << language << ": " << job->title();
            } else if (auto* question = dynamic_cast<WarningSheet*>(widget.get());
                       entry.fromRealRun && question && entry.name.rfind("move-", 0) == 0) {
                // A question the real move asked before it started, about the application it moved
                // or the drive it moved to.
                ++realRuns;
                EXPECT_FALSE(question->model().request().actions.empty()) << entry.name;
                std::string read;
                for (const auto& text : shownTexts(question)) read += text + "\n";
                static const std::map<std::string, const char*> about{
                    {"move-out-1-own-bundle", "Moorwick"},
                    {"move-out-2-protected", "Numbers Deluxe"},
                    {"move-out-4-risk", "Tauri Studio"},
                    {"move-out-5-update-protection", "Sparkly Notes"},
                    {"move-out-6-replacement", "Sparkly Notes"},
                    // The drive that keeps no hard links, on the way out and back.
                    {"move-out-3-storage-limitation", "ExFAT External"},
                    {"move-back-1-degraded", "ExFAT External"},
                    // The permission the world has turned off.
                    {"move-out-2-app-management", nullptr}};
                const auto named = about.find(entry.name);
                ASSERT_NE(named, about.end()) << entry.name << " asks about nothing this test knows";
                if (named->second)
                    EXPECT_NE(read.find(named->second), std::string::npos) << entry.name << ":\n" << read;
                else
                    EXPECT_EQ(question->model().request().title, localized("需要「App 管理」权限")) << entry.name;
            } else if (entry.fromRealRun && signatureScreens().count(entry.name)) {
                // The signature flows over the run's re-signed applications: what a sheet names; the
                // repair with the container on the drive, while it checks a large official build, while
                // the container comes home, and once the official build is back in place.
                ++realRuns;
                std::string read;
                for (const auto& text : shownTexts(widget.get())) read += text + "\n";
                for (const char* named : signatureScreens().at(entry.name))
                    EXPECT_NE(read.find(named), std::string::npos) << entry.name << " in " << language << ":\n" << read;
                if (auto* repair = qobject_cast<SignatureRepairSheet*>(widget.get())) {
                    const auto& model = repair->model();
                    const bool restored = entry.name == "repair-4-restored";
                    EXPECT_EQ(model.signatureRestored, restored) << entry.name;
                    EXPECT_EQ(model.linkedContainerItems.empty(), restored) << entry.name;
                    EXPECT_EQ(model.isRestoring, entry.name == "repair-3-restoring-containers") << entry.name;
                    EXPECT_EQ(model.isCheckingSignature, entry.name == "repair-1-checking") << entry.name;
                    // While it checks it shows the busy wheel the other sheets show, not a busy bar (a
                    // coloured square at this size).
                    if (model.isCheckingSignature)
                        EXPECT_TRUE(repair->findChild<SymbolLabel*>("signatureCheckBusy")) << entry.name;
                    EXPECT_EQ(repair->findChild<QProgressBar*>(), nullptr) << entry.name;
                }
                else if (auto* question = dynamic_cast<WarningSheet*>(widget.get()))
                    EXPECT_FALSE(question->model().request().actions.empty()) << entry.name;
                else
                    ADD_FAILURE() << entry.name << " shows neither a question nor the repair sheet";
            } else if (auto* writers = dynamic_cast<WriterResolutionSheet*>(widget.get());
                       entry.fromRealRun && writers) {
                // The panel over the real writer of the folder to move, and once that writer was ended and
                // came back.
                ++realRuns;
                EXPECT_FALSE(writers->model().all().empty()) << entry.name;
                EXPECT_EQ(writers->model().restarted(), entry.name == "kit-writer-resolution-restarted") << entry.name;
            } else if (entry.fromRealRun && entry.name == "readiness-installation-guidance") {
                // What the checklist's reset answers for a copy outside the Applications folder.
                ++realRuns;
                auto* guidance = dynamic_cast<WarningSheet*>(widget.get());
                ASSERT_TRUE(guidance) << entry.name;
                EXPECT_EQ(guidance->model().request().title, AppInstallationLocation::makeGuidanceRequest().title);
            } else if (entry.fromRealRun && entry.name.rfind("kit-volume-password-", 0) == 0) {
                // The password the data page asks before it makes an encrypted volume for a folder, or
                // to unlock a locked one it mounts.
                ++realRuns;
                EXPECT_EQ(widget->objectName(), QStringLiteral("volumePasswordDialog")) << entry.name;
            } else if (entry.fromRealRun &&
                       (entry.name.rfind("settings-", 0) == 0 || entry.name == "kit-warning-sheet-destructive")) {
                // The sheets of the logs: the export's dialog, the lookup before any export hid a name and
                // of the person's folder a real export hid, the confirmation before the log is cleared; the
                // update sheet as the check against the world's release host opened it, and its download.
                ++realRuns;
                if (auto* lookup = dynamic_cast<DiagnosticTokenLookupSheetView*>(widget.get());
                    lookup && entry.name == "settings-token-lookup-result")
                    EXPECT_TRUE(lookup->primaryText().contains(QStringLiteral("Client Projects")))
                        << entry.name << ": " << lookup->primaryText().toStdString();
                else if (lookup)
                    EXPECT_TRUE(lookup->primaryText().isEmpty()) << entry.name << ": " << lookup->statusText().toStdString();
                else if (auto* update = dynamic_cast<AppUpdateSheet*>(widget.get())) {
                    const QStringList buttons = update->controls()->buttonTitles();
                    const std::string shown = update->status()->shownText().toStdString();
                    if (entry.name == "settings-update-sheet")
                        EXPECT_TRUE(buttons.contains(QString::fromStdString(localized("国内更新")))) << entry.name;
                    else if (entry.name == "settings-update-sheet-downloading")
                        EXPECT_TRUE(update->status()->showsProgress()) << entry.name << ": " << shown;
                    else if (entry.name == "settings-update-sheet-ready")
                        EXPECT_TRUE(buttons.contains(QString::fromStdString(localized("安装并重新启动")))) << entry.name;
                    else
                        EXPECT_TRUE(update->status()->showsError()) << entry.name << ": " << shown;
                } else if (auto* confirmation = dynamic_cast<WarningSheet*>(widget.get()))
                    EXPECT_EQ(confirmation->model().request().title, localized("确定要清空日志吗？")) << entry.name;
                else
                    EXPECT_EQ(widget->windowTitle(), QString::fromStdString(localized("导出诊断包"))) << entry.name;
            } else if (auto* sheet = qobject_cast<SearchExclusionSheet*>(widget.get()); entry.fromRealRun && sheet) {
                // The sheet over the world's drive: what its library holds, while and after the real pass
                // moves what waits out of the index.
                ++realRuns;
                if (entry.name == "search-exclusion-1-checking") {
                    EXPECT_TRUE(sheet->isLoading()) << entry.name << " read its status past the held lock";
                } else {
                    const bool passed = entry.name == "search-exclusion-4-result";
                    EXPECT_EQ(sheet->isProcessing(), entry.name == "search-exclusion-3-processing") << entry.name;
                    EXPECT_TRUE(sheet->columnTexts(true).contains("Hidden Player")) << entry.name;
                    EXPECT_TRUE(sheet->columnTexts(passed).contains("Relocated Notes"))
                        << entry.name << ": " << sheet->columnTexts(passed).join(", ").toStdString();
                }
            } else if (auto* images = dynamic_cast<AppLibraryImageCreationSheet*>(widget.get()); entry.fromRealRun && images) {
                // The sidebar's new image, its folder chosen on the world's card; the capacity refused
                // that the card cannot hold.
                ++realRuns;
                EXPECT_FALSE(images->locationLabel()->text().isEmpty()) << entry.name;
                EXPECT_EQ(images->errorLabel()->isVisible(), entry.name == "sidebar-image-creation-sheet-refused") << entry.name;
            } else if (entry.fromRealRun && entry.name.rfind("sidebar-", 0) == 0 && !qobject_cast<QMenu*>(widget.get())) {
                // The program's own readings: this Mac's disk and the world's drive, or none of the pulled one.
                ++realRuns;
                auto* section = widget->findChild<SidebarStorageSection*>();
                ASSERT_TRUE(section) << entry.name;
                const bool pulled = entry.name == "sidebar-storage-pulled-drive";
                EXPECT_TRUE(section->model().localSpace().has_value()) << entry.name;
                EXPECT_TRUE(section->model().hasReadTarget()) << entry.name;
                EXPECT_EQ(section->model().targetSpace().has_value(), !pulled) << entry.name;
            } else if (entry.fromRealRun && qobject_cast<QMenu*>(widget.get())) {
                // A drive's real ejection that the Finder refused: the drive stays paused and is
                // offered again. The image the sidebar's sheet made is on record: it can be mounted again.
                ++realRuns;
                const bool image = entry.name == "sidebar-image-menu";
                const QString offered = QString::fromStdString(localized(image ? "重新挂载映像" : "重试弹出"));
                bool offers = false;
                for (auto* action : qobject_cast<QMenu*>(widget.get())->actions())
                    offers = offers || action->text() == offered;
                EXPECT_TRUE(offers) << entry.name << " offers no " << offered.toStdString();
            } else if (entry.fromRealRun) {
                // The card tells what the real run's job reports: a move held while it copies shows
                // the bytes so far and its file; an ended one its result.
                ++realRuns;
                // The card is no QObject class of its own: found by its C++ type.
                const ProgressOverlay* shown = nullptr;
                for (auto* child : widget->findChildren<QWidget*>())
                    if (auto* card = dynamic_cast<const ProgressOverlay*>(child); card && card->isVisible()) shown = card;
                if (!shown) {
                    ADD_FAILURE() << entry.name << " shows no card of its run";
                } else if (const auto& card = shown->values();
                           entry.name.find("progress") != std::string::npos) {
                    EXPECT_GT(card.copiedBytes, 0) << entry.name;
                    EXPECT_LT(card.copiedBytes, card.totalBytes) << entry.name;
                    EXPECT_FALSE(card.currentFile.empty()) << entry.name;
                } else {
                    EXPECT_TRUE(card.result.has_value()) << entry.name;
                }
            }
            if (entry.live) {
                // The sample shows what the program's window shows over the same run.
                std::unique_ptr<QWidget> live(entry.live());
                QWidget* view = sameViewIn(live.get(), widget.get());
                if (!view) ADD_FAILURE() << entry.name << ": the live window shows no " << widget->metaObject()->className();
                else
                    EXPECT_EQ(controlsDiffer(shownTexts(widget.get()), shownTexts(view)), "") << entry.name << " in " << language;
            }
            for (const auto& problem : screen_rendering::clippedTexts(widget.get()))
                ADD_FAILURE() << entry.name << " in " << language << ": " << problem;
            for (const auto& problem :
                 screen_rendering::lowContrastTexts(widget.get(), screen_rendering::capture(widget.get())))
                ADD_FAILURE() << entry.name << " in " << language << ": " << problem;
            if (entry.upWhileSwitching) {
                // Switched while it is up, as the window's own button does, and back.
                for (Appearance then : {appearance == Appearance::dark ? Appearance::light : Appearance::dark, appearance}) {
                    AppAppearance::apply(test::uiApplication(), then);
                    for (int i = 0; i < 3; ++i) QApplication::processEvents();
                    for (const auto& problem :
                         screen_rendering::lowContrastTexts(widget.get(), screen_rendering::capture(widget.get())))
                        ADD_FAILURE() << entry.name << " in " << language << " after a switch: " << problem;
                }
            }
            EXPECT_FALSE(screen_rendering::capture(widget.get()).isNull()) << entry.name;
        }
    }
    if (screen_bench::installed()) {
        // The last three of the move questions: App Management turned off, the exFAT drive out and back;
        // then the settings' own sheets, the guided flows, the writer panel, the image sheet, the menu
        // of the image it made and what a search-exclusion pass did.
        EXPECT_EQ(realRuns, (8 + 3 + 1 + 8 + 6 + 2 + 4 + 3 + 21 + 4 + 1 + 4 + 3 + 3 + 8 + 1 + 1 + 7 + 3 + 6 + 9 + 2 + 7 + 1 + 1) * 2) << "every real run's screen in " << language << ", light and dark";
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, MainLanguagesLayoutTest, ::testing::Values("zh-Hans", "en", "ar"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The languages beyond the three above: longer words (German, French, Italian),
// scripts whose strokes are thin at caption size (Thai, Hindi) and taller lines.
// Every screen drawn from a sample state or over the world at rest, light
// and dark; the screens of a run that goes on from screen to screen are made
// in the three above. The languages are dealt into eight parts, each
// run as a test of its own within one run's time limit, even on two cores.
class FurtherLanguagesLayoutTest : public test::UiTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        test::UiTest::SetUp();
        // Every table the program ships, not the fixture's two.
        const std::string exe = currentExecutablePath();
        shipped = std::make_unique<LocalizationBundle>(exe.substr(0, exe.find_last_of('/')) +
                                                       "/../Moorwick.app/Contents/Resources");
        LocalizationBundle::setMainOverride(shipped.get());
        // The main window's samples in the program's window, whose sidebar lists every page.
        screens::installProgramWindow();
        // The program's window over the world, drawn in every language.
        screen_bench::install(screens::worldBench());
    }
    std::unique_ptr<LocalizationBundle> shipped;
};

// Screens whose texts in a language are known not to fit yet and are still to
// be laid out anew: their faults are printed, not failed, and each pair must
// still show one, so that a mended screen leaves this table. Every screen
// fits in every language now: a screen added here needs its reason beside it.
const std::set<std::pair<std::string, std::string>>& screensStillToLayOut() {
    static const std::set<std::pair<std::string, std::string>> pairs = {};
    return pairs;
}

TEST_P(FurtherLanguagesLayoutTest, EveryViewFitsItsTexts) {
    constexpr int parts = 8;
    std::vector<std::string> mine;
    int further = 0;
    for (const auto& option : AppLanguageCatalog::selectableLanguages()) {
        if (option.code == "zh-Hans" || option.code == "en" || option.code == "ar") continue;
        if (further++ % parts == GetParam()) mine.push_back(option.code);
    }
    ASSERT_FALSE(mine.empty());
    for (const auto& code : mine) {
        setLanguage(code);
        // The window's own texts in this language, not the Chinese they fall back to.
        ASSERT_NE(localized("搜索应用..."), "搜索应用...") << code;
        const char* language = code.c_str();
        for (const auto& entry : ScreenCatalog::shared().entries()) {
            if (entry.fromRealRun && !(entry.madeAgainAlike && screen_bench::installed())) continue;
            const bool known = screensStillToLayOut().count({entry.name, code}) > 0;
            std::vector<std::string> problems;
            // Light only: a text's width is the language's, its colours are the
            // appearance's, and every view is checked dark in the three main
            // languages above.
            for (Appearance appearance : {Appearance::light}) {
                AppAppearance::apply(test::uiApplication(), appearance);
                std::unique_ptr<QWidget> widget;
                try {
                    widget.reset(screen_rendering::show(entry));
                } catch (const std::exception& e) {
                    ADD_FAILURE() << entry.name << " in " << language << ": " << e.what();
                    continue;
                }
                const std::string where = entry.name + " in " + code + (appearance == Appearance::dark ? " (dark): " : " (light): ");
                for (const auto& problem : screen_rendering::clippedTexts(widget.get())) problems.push_back(where + problem);
                for (const auto& problem :
                     screen_rendering::lowContrastTexts(widget.get(), screen_rendering::capture(widget.get())))
                    problems.push_back(where + problem);
            }
            if (known) {
                for (const auto& problem : problems) std::printf("still to lay out: %s\n", problem.c_str());
                EXPECT_FALSE(problems.empty()) << entry.name << " in " << language
                                               << " fits now: take it out of the screens still to lay out";
            } else {
                for (const auto& problem : problems) ADD_FAILURE() << problem;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Parts, FurtherLanguagesLayoutTest, ::testing::Range(0, 8));

TEST_F(ScreensLayoutTest, TheCheckFindsTextsTooFaintToRead) {
    QWidget window;
    window.resize(240, 90);
    window.setAutoFillBackground(true);
    QPalette light = window.palette();
    light.setColor(QPalette::Window, QColor(242, 242, 242));
    window.setPalette(light);
    auto* faint = new QLabel(QStringLiteral("Free 123.6 GB"), &window);
    faint->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 0.55);"));  // a dark mode colour left behind
    faint->setGeometry(10, 10, 200, 20);
    auto* readable = new QLabel(QStringLiteral("Free 123.6 GB"), &window);
    readable->setStyleSheet(QStringLiteral("color: rgba(0, 0, 0, 0.85);"));
    readable->setGeometry(10, 40, 200, 20);
    window.show();
    QApplication::processEvents();
    const auto problems = screen_rendering::lowContrastTexts(&window, screen_rendering::capture(&window));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("Free 123.6 GB"), std::string::npos) << problems[0];
    EXPECT_NEAR(screen_rendering::contrastRatio(Qt::black, Qt::white), 21.0, 0.01);
}

namespace {
// Draws each row's text itself and tells when the row is narrower than it.
class LayoutCheckRowsDelegate : public QStyledItemDelegate, public PaintedTextFit {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Rows as wide as the list, whatever their text, as the application lists draw theirs.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {80, 20}; }
    std::vector<QString> cutTexts(const QRect& rect, const QModelIndex& index) const override {
        const QString text = index.data().toString();
        if (QFontMetrics(QFont()).horizontalAdvance(text) <= rect.width()) return {};
        return {text};
    }
};
}  // namespace

TEST_F(ScreensLayoutTest, TheCheckFindsTextsThatDoNotFit) {
    QWidget window;
    window.resize(200, 100);
    auto* narrow = new QLabel(QStringLiteral("一段放不下的很长很长的文字"), &window);
    narrow->setGeometry(0, 0, 30, 20);
    auto* wrapped = new QLabel(QStringLiteral("一段放不下的很长很长的文字，换行以后也放不下"), &window);
    wrapped->setWordWrap(true);
    wrapped->setGeometry(0, 30, 60, 16);
    auto* elided = new QLabel(QStringLiteral("/a/very/long/path/shortened/in/the/middle"), &window);
    elided->setProperty("elidesText", true);
    elided->setGeometry(0, 60, 30, 20);
    auto* list = new QListWidget(&window);
    list->setItemDelegate(new LayoutCheckRowsDelegate(list));
    list->addItems({QStringLiteral("短"), QStringLiteral("一行放不下的很长很长很长很长的文字")});
    list->setGeometry(100, 0, 90, 90);
    window.show();
    list->doItemsLayout();  // the rows laid out now rather than on the list's next turn
    const auto problems = screen_rendering::clippedTexts(&window);
    ASSERT_EQ(problems.size(), 3u) << ::testing::PrintToString(problems);
    EXPECT_EQ(std::count_if(problems.begin(), problems.end(),
                            [](const std::string& p) { return p.find("一行放不下") != std::string::npos; }),
              1)
        << ::testing::PrintToString(problems);
}

// A row's name is drawn clipped to its place: a name partly in a script the
// name font lacks (a group's count in Thai) keeps every line whole, its ink
// within that place, as a name in the font's own script does.
TEST_F(ScreensLayoutTest, RowNamesKeepTheirInkWithinTheirPlaceInEveryScript) {
    AppRowDelegate delegate(false, {});
    for (const char* name : {"Orbit Suite (2 apps)", "Orbit Suite (2 แอป)", "轨道套件 (2 个应用)"}) {
        AppListEntry entry;
        entry.id = name;
        entry.app.name = name;
        const QRectF place = delegate.geometry(QRect(0, 0, 640, AppRowDelegate::rowHeight), entry).name;
        // The name drawn unclipped, with room to spare below the place the row gives it.
        QImage ink(640, 200, QImage::Format_RGB32);
        ink.fill(Qt::white);
        QPainter painter(&ink);
        painter.setFont(AppRowDelegate::nameFont());
        painter.setPen(Qt::black);
        painter.drawText(QRectF(place.left(), place.top(), place.width(), 150), Qt::AlignLeft | Qt::AlignTop, QString::fromUtf8(name));
        painter.end();
        int lowest = -1;
        for (int y = 0; y < ink.height(); ++y)
            for (int x = 0; x < ink.width(); ++x)
                if (qGray(ink.pixel(x, y)) < 250) lowest = y;
        ASSERT_GE(lowest, 0) << name;
        EXPECT_LT(lowest, place.bottom()) << name << ": its ink reaches " << lowest << ", its place ends at " << place.bottom();
    }
}

namespace {

// The controls a person finds in a window's chrome, in their order: each
// menu of the menu bar with its items, the sidebar's entries, the toolbar's
// buttons and fields, with their texts.
std::vector<std::string> chromeControls(QWidget* window) {
    std::vector<std::string> controls;
    if (auto* main = qobject_cast<QMainWindow*>(window)) {
        std::function<void(QMenu*, const std::string&)> walk = [&](QMenu* menu, const std::string& path) {
            for (QAction* action : menu->actions()) {
                if (action->isSeparator() && action->text().isEmpty()) continue;
                // A line that only informs (the log's size so far) is no control.
                if (!action->isEnabled() && !action->isSeparator()) continue;
                const std::string item = path + " > " + action->text().toStdString();
                controls.push_back("menu " + item);
                if (action->menu()) walk(action->menu(), item);
            }
        };
        for (QAction* action : main->menuBar()->actions()) {
            controls.push_back("menu " + action->text().toStdString());
            if (action->menu()) walk(action->menu(), action->text().toStdString());
        }
    }
    if (WelcomeView* welcome = window_samples::welcomeOf(window)) {
        for (QWidget* w : welcome->findChildren<QWidget*>())
            if (auto* button = qobject_cast<QAbstractButton*>(w); button && button->isVisibleTo(window))
                controls.push_back("welcome button " + button->text().toStdString());
        return controls;
    }
    ContentView* content = window_samples::contentOf(window);
    if (!content) return controls;
    const std::pair<QWidget*, const char*> parts[] = {{content->parts().sidebar, "sidebar"}, {content->parts().pageToolbar, "toolbar"}};
    for (const auto& [part, name] : parts) {
        for (QWidget* w : part->findChildren<QWidget*>()) {
            if (!w->isVisibleTo(window)) continue;
            // Where the applications go and how full the disks are is the state's, not the window's.
            if (content->parts().sidebar->targetSection()->isAncestorOf(w) || content->parts().sidebar->storageSection()->isAncestorOf(w))
                continue;
            if (auto* button = qobject_cast<QAbstractButton*>(w))
                controls.push_back(std::string(name) + " button " + button->text().toStdString() + " " +
                                   button->toolTip().toStdString());
            else if (auto* field = qobject_cast<QLineEdit*>(w))
                controls.push_back(std::string(name) + " field " + field->placeholderText().toStdString());
        }
    }
    return controls;
}

}  // namespace

// The main window's pictures show the window the program opens: its menus,
// the sidebar's entries for every page the program has, its toolbar; and the
// guided flow's pictures its menus and buttons, its language switcher among
// them; the About window states the built program's version.
TEST_F(ScreensLayoutTest, TheWindowsSamplesShowTheLiveWindowsControls) {
    screens::installProgramWindow();
    // The main window's pictures are the program's window over the world.
    screen_bench::install(screens::worldBench());
    ASSERT_TRUE(screen_bench::installed());
    const std::string exe = currentExecutablePath();
    const std::string bundle = exe.substr(0, exe.find_last_of('/')) + "/../Moorwick.app";
    ScreenCatalog::shared().setProgramBundle(bundle);
    AppOperationState operations;
    MigrationTaskCenter center{MigrationTaskHistoryStore(dir / "history.json"), &operations,
                               [lock = dir / "operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); },
                               nullptr};
    for (const char* language : {"zh-Hans", "en", "ar"}) {
        setLanguage(language);
        // The window as the program opens it, its pages the program's own.
        MainWindow live([&] {
            ContentViewServices s = {};
            s.taskCenter = &center;
            s.operationState = &operations;
            s.defaults = defaults.get();
            s.alert = [](const std::string&, const std::string&) {};
            s.confirm = [](const std::string&, const std::string&, const std::string&) { return false; };
            s.pages = program_services::pages();
            return new ContentView(s);
        });
        live.show();
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        const auto expected = chromeControls(&live);
        ASSERT_GT(std::count_if(expected.begin(), expected.end(),
                                [](const std::string& c) { return c.rfind("sidebar button", 0) == 0; }),
                  4)
            << ::testing::PrintToString(expected);
        for (const char* name : {"main-window", "main-window-empty", "main-window-no-folder"}) {
            const ScreenEntry* entry = ScreenCatalog::shared().find(name);
            ASSERT_TRUE(entry) << name;
            std::unique_ptr<QWidget> sample(screen_rendering::show(*entry));
            EXPECT_EQ(controlsDiffer(chromeControls(sample.get()), expected), "") << name << " in " << language;
        }
        live.hide();

        // The guided flow's first page in the window as a first start opens it: nobody has chosen
        // a language, the system's is this one.
        std::vector<std::string> firstStart;
        {
            ScreenEntry nothingChosen;
            nothingChosen.followsSystemLanguage = true;
            const screen_rendering::EntryLanguage systems(nothingChosen, language);
            WelcomeViewOptions options;
            options.defaults = defaults.get();
            options.operations = &operations;
            MainWindow welcome([]() -> ContentView* { return nullptr; }, WelcomePresentationMode::fullOnboarding(), options);
            welcome.show();
            for (int i = 0; i < 5; ++i) QApplication::processEvents();
            firstStart = chromeControls(&welcome);
        }
        const ScreenEntry* entry = ScreenCatalog::shared().find("onboarding-welcome");
        ASSERT_TRUE(entry);
        const screen_rendering::EntryLanguage drawn(*entry, language);
        std::unique_ptr<QWidget> sample(screen_rendering::show(*entry));
        EXPECT_EQ(controlsDiffer(chromeControls(sample.get()), firstStart), "") << "onboarding-welcome in " << language;
    }

    const ScreenEntry* about = ScreenCatalog::shared().find("about-window");
    ASSERT_TRUE(about);
    std::unique_ptr<QWidget> sample(screen_rendering::show(*about));
    const BundleVersion built = BundleVersion::ofBundle(bundle);
    ASSERT_TRUE(built.shortVersion && built.build);
    const QString version = aboutVersionText(built.shortVersion, built.build);
    bool stated = false;
    for (auto* label : sample->findChildren<QLabel*>()) stated = stated || label->text() == version;
    EXPECT_TRUE(stated) << version.toStdString() << " is not in the About window's picture";
}
