/*
 * Drives the real main window with synthetic mouse clicks and reads the results back from its
 * widgets and from the task center. openWindow comes first, because it creates the window and,
 * through a page factory, the page that the other helpers reach into. A test then clicks an
 * application, polls for a folder's buttons, answers the sheets that follow and waits for the job.
 * The window and page work on the base fixture's task center, operation state, defaults and
 * ejection controller, so the window has to go before these do.
 */
#pragma once
// The data page of the main window offscreen in a world with real drives:
// the window opened on it, an application clicked in its list, a folder's
// row and buttons found once the browser shows it in a status, the page's
// confirmations answered, and the task center's jobs awaited.
#include "apps/lists/AppListCacheStore.hpp"
#include "apps/lists/AppSizeCacheStore.hpp"
#include "apps/running/AppRunningState.hpp"
#include "tests/support/WorldDisks.hpp"
#include "tests/ui/DataDirsFixture.hpp"
#include "ui/data-browser/AppDataDirectoryBrowser.hpp"
#include "ui/data-browser/AppDataDirectoryRow.hpp"
#include "ui/data-browser/DataDirOperationButtons.hpp"
#include "ui/data-directories/AppDataPane.hpp"
#include "ui/data-directories/DataDirsWidgets.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/DataDirsPage.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QListView>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace moorwick::test {

inline constexpr int longWait = 240'000;

// lstat looks at the entry itself, so a link whose target is gone still counts as one; a path that
// can't be read gives false.
inline bool isLink(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A failed ASSERT or FAIL in a void helper returns from that helper only; the test body runs on
// unless it checks for a fatal failure.
class DataDirsWindowFixture : public DataDirsFixture {
protected:
    void SetUp() override {
        if (!worldCanAttachDisks()) GTEST_SKIP() << "no world that can attach disks";
        DataDirsFixture::SetUp();
        listCache = std::make_unique<AppListCacheStore>(dir / "lists");
        sizeCache = std::make_unique<AppSizeCacheStore>(dir / "sizes.json");
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp skipped, and the base was not set up then.
        if (IsSkipped()) return;
        // The window holds plain pointers to the task center and defaults, so it is deleted before
        // the base resets the center. If it was never opened, this deletes null, which does
        // nothing.
        delete window;
        window = nullptr;
        DataDirsFixture::TearDown();
    }

    void openWindow() {
        ContentViewServices s;
        s.taskCenter = center.get();
        s.operationState = &operations;
        s.defaults = defaults.get();
        s.listCache = listCache.get();
        s.sizeCache = sizeCache.get();
        s.runningApplications = [] { return AppRunningState::workspaceApplications(); };
        s.storage.ejection = &ejection;
        // Runs when the window builds the data page, and keeps the pointer that pane() and model()
        // dereference.
        s.pages[MainTab::dataDirs] = [this](ContentView& w, QWidget* parent) -> QWidget* {
            page = new DataDirsPage(w, services(), {}, parent);
            return page;
        };
        window = new ContentView(s);
        window->resize(1280, 800);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        window->appear();
        // Not scanning is also true before a scan has begun, so the list must have entries too.
        ASSERT_TRUE(waitUntil([&] { return !window->state().localScanState.isScanning && !window->state().localApps.empty(); },
                              longWait));
        window->selectDataDirsTab(DataDirsTab::appDirs);
        ASSERT_TRUE(page);
    }
    AppDataPane& pane() { return *page->view()->appDataPane(); }
    // The page has a screen of its own. The base's screen member stays null unless makeScreen is
    // called, so the base's drain() can't stand in for waiting here.
    DataDirsScreen& model() { return page->screen(); }

    // Clicks the application's entry in the list.
    void clickApp(const AppItem& app) {
        QListView* list = pane().appList();
        ASSERT_TRUE(waitUntil([&] {
            for (int r = 0; r < list->model()->rowCount(); ++r)
                if (list->model()->index(r, 0).data(AppDataAppListModel::idRole).toString().toStdString() == app.id())
                    return true;
            return false;
        }));
        // The row is looked up again after the wait instead of carrying an index out of it.
        // Scrolling comes before visualRect, since the click needs a point inside the visible
        // viewport.
        for (int r = 0; r < list->model()->rowCount(); ++r) {
            const QModelIndex index = list->model()->index(r, 0);
            if (index.data(AppDataAppListModel::idRole).toString().toStdString() != app.id()) continue;
            list->scrollTo(index);
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
        }
    }
    // The row of a folder once the browser shows it with the status.
    DataDirOperationButtons* buttonsOf(const std::string& path, const std::string& status) {
        // The vector type is spelled out to select the other overload rather than this one again.
        return buttonsOf(path, std::vector<std::string>{status});
    }
    // The row's buttons once it shows any one of these states.
    DataDirOperationButtons* buttonsOf(const std::string& path, const std::vector<std::string>& statuses) {
        DataDirOperationButtons* found = nullptr;
        // The outcome of the wait is not asserted: on a timeout the caller gets null and must
        // check it. Rows seen during a scan are passed over, and a row whose actions are another
        // kind of widget keeps the wait going.
        waitUntil([&] {
            if (model().state().isScanning) return false;
            auto* row = pane().browser()->row(path);
            if (!row || std::find(statuses.begin(), statuses.end(), row->model().row.item.status) == statuses.end())
                return false;
            found = dynamic_cast<DataDirOperationButtons*>(row->actions());
            return found != nullptr;
        }, longWait);
        return found;
    }
    static QAbstractButton* buttonNamed(DataDirOperationButtons* buttons, const std::string& name) {
        for (auto* b : buttons->buttons())
            if (b->accessibleName().toStdString() == name || b->text().toStdString() == name) return b;
        return nullptr;
    }
    // Answers the confirmation shown now with the action of this title.
    void answer(const std::string& title) {
        // Takes whichever sheet is up, whatever its title. Where one request follows another,
        // answerIn tells them apart.
        WarningSheet* sheet = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            sheet = page->view()->requestSheet()->sheetView();
            return sheet != nullptr;
        })) << "no confirmation for " << title;
        for (size_t i = 0; i < sheet->model().request().actions.size(); ++i)
            if (sheet->actionButton(i) && sheet->actionButton(i)->text().toStdString() == title) {
                QTest::mouseClick(sheet->actionButton(i), Qt::LeftButton);
                return;
            }
        FAIL() << "no action " << title << " in " << sheet->model().request().title;
    }
    // Answers the request of this title with its action of that title, once it is the one shown.
    void answerIn(const std::string& request, const std::string& title, bool acknowledge = false) {
        WarningSheet* sheet = nullptr;
        // Polls by title, so a previous sheet that is still up is not answered by mistake. The
        // pointer lives outside the lambda so that the failure message can name the sheet seen
        // last.
        ASSERT_TRUE(waitUntil([&] {
            sheet = page->view()->requestSheet()->sheetView();
            return sheet && sheet->model().request().title == request;
        })) << "no request " << request << (sheet ? "; shown: " + sheet->model().request().title : std::string("; none shown"));
        if (acknowledge) {
            ASSERT_TRUE(sheet->acknowledgementBox());
            // click() toggles, so this expects the box to start unticked.
            sheet->acknowledgementBox()->click();
        }
        for (size_t i = 0; i < sheet->model().request().actions.size(); ++i)
            if (sheet->actionButton(i) && sheet->actionButton(i)->text().toStdString() == title) {
                // A disabled button would ignore the click without a word; this makes it a
                // failure.
                ASSERT_TRUE(sheet->actionButton(i)->isEnabled()) << title;
                QTest::mouseClick(sheet->actionButton(i), Qt::LeftButton);
                return;
            }
        FAIL() << "no action " << title << " in " << request;
    }
    // Waits for at least count jobs and then for the last in the list, whose status alone is
    // checked. With count 2, a single finished job is not enough; with three jobs the third is
    // awaited. On a timeout the test is marked failed but goes on, and the result may be null or
    // unfinished.
    std::shared_ptr<MigrationJob> finishedJob(size_t count) {
        std::shared_ptr<MigrationJob> last;
        EXPECT_TRUE(waitUntil([&] {
            auto jobs = center->jobs();
            if (jobs.size() < count) return false;
            last = jobs.back();
            return MigrationJob::isFinished(last->status());
        }, longWait));
        return last;
    }
    // Reads the line as it is now, without waiting.
    std::vector<std::string> statsTexts() {
        std::vector<std::string> out;
        for (const auto& p : pane().statsLine()->parts()) out.push_back(p.text);
        return out;
    }
    // Compares whole texts: "2 items" is not found in "12 items".
    static bool has(const std::vector<std::string>& texts, const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    std::unique_ptr<AppListCacheStore> listCache;
    std::unique_ptr<AppSizeCacheStore> sizeCache;
    ContentView* window = nullptr;
    DataDirsPage* page = nullptr;
};


}  // namespace moorwick::test
