// The redaction-token lookup: which restored path is shown and revealed,
// the real lstat answers behind it, and the sheet over a real map store,
// whose lookups never touch the file system on the interface thread and
// whose late answers never replace a newer keystroke's.
#include "core/diagnostics/DiagnosticRedactionSession.hpp"
#include "core/diagnostics/DiagnosticTokenLookup.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/kit/AppModalPanel.hpp"
#include "ui/settings/DiagnosticTokenLookupDialog.hpp"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using token_lookup::PathPresence;

namespace {

// Builds a lookup result by hand, without a session or a store, so the selection tests vary
// nothing but the path list. The fixed text is what the selection falls back to when that list is
// empty.
DiagnosticTokenLookupResult resultWith(std::vector<std::string> paths) {
    DiagnosticTokenLookupResult r;
    r.restoredText = "restored text";
    r.resolvedPaths = std::move(paths);
    return r;
}

TEST(TokenLookupSelection, ChoosesTheFirstUsablePathByTheRules) {
    const std::map<std::string, PathPresence> world = {
        {"/a", PathPresence::missing},         {"/b", PathPresence::exists},
        {"/c", PathPresence::exists},          {"/Users/x/secret/f", PathPresence::permissionDenied},
        {"/Users/x/secret", PathPresence::permissionDenied}, {"/Users/x", PathPresence::exists},
        {"/x", PathPresence::permissionDenied}};
    int queries = 0;
    // Stands in for the file system. A path not listed in the table counts as missing, and the
    // counter lets the test prove that an empty list asks nothing.
    auto presence = [&](const std::string& path) {
        ++queries;
        auto found = world.find(path);
        return found == world.end() ? PathPresence::missing : found->second;
    };
    struct Case {
        std::vector<std::string> paths;
        int limit;
        token_lookup::DisplaySelection expected;
    };
    // Expected values are the text shown, the path to reveal, the other paths, and whether
    // everything is missing. In the second case /a is missing, so /b is chosen and /a and /c
    // remain in their order; a repeated /b is dropped. A denied path still counts as usable, but
    // its reveal path climbs past the denied /Users/x/secret to /Users/x. If all are missing, the
    // first is shown with nothing to reveal. The limit cuts only the other paths, and a negative
    // one acts like 0.
    const Case cases[] = {
        {{}, 4, {"restored text", std::nullopt, {}, false}},
        {{"/a", "/b", "/c"}, 4, {"/b", "/b", {"/a", "/c"}, false}},
        {{"/b", "/a", "/b"}, 4, {"/b", "/b", {"/a"}, false}},
        {{"/Users/x/secret/f", "/a"}, 4, {"/Users/x/secret/f", "/Users/x", {"/a"}, false}},
        {{"/x"}, 4, {"/x", std::nullopt, {}, false}},
        {{"/a", "/gone"}, 4, {"/a", std::nullopt, {"/gone"}, true}},
        {{"/b", "/1", "/2", "/3", "/4", "/5", "/6"}, 4, {"/b", "/b", {"/1", "/2", "/3", "/4"}, false}},
        {{"/b", "/1"}, 0, {"/b", "/b", {}, false}},
        {{"/b", "/1"}, -2, {"/b", "/b", {}, false}},
    };
    for (const auto& c : cases) {
        queries = 0;
        const auto got = token_lookup::resolveDisplaySelection(resultWith(c.paths), c.limit, presence);
        EXPECT_EQ(got, c.expected) << (c.paths.empty() ? "no paths" : c.paths.front()) << " (" << c.paths.size() << ")";
        if (c.paths.empty()) EXPECT_EQ(queries, 0) << "nothing to ask";
    }
    // None of these three has an ancestor to offer: the root has no parent, and an empty or
    // relative name gives no absolute path to climb.
    EXPECT_EQ(token_lookup::nearestAccessibleAncestor("/", presence), std::nullopt);
    EXPECT_EQ(token_lookup::nearestAccessibleAncestor("", presence), std::nullopt);
    EXPECT_EQ(token_lookup::nearestAccessibleAncestor("relative/name", presence), std::nullopt);
}

TEST(TokenLookupSelection, TheDefaultQueryIsLstat) {
    TempDir dir;
    const std::string file = dir / "file", dangling = dir / "dangling", closed = dir / "closed";
    // One shell line makes three cases: a plain file, a link whose target does not exist, and a
    // folder with a file inside that is closed further down.
    shell("touch '" + file + "' && ln -s '" + std::string(dir / "nowhere") + "' '" + dangling + "' && mkdir '" +
          closed + "' && touch '" + closed + "/inside'");
    EXPECT_EQ(token_lookup::lstatPresence(file), PathPresence::exists);
    EXPECT_EQ(token_lookup::lstatPresence(dangling), PathPresence::exists) << "a link is examined itself";
    EXPECT_EQ(token_lookup::lstatPresence(dir / "none"), PathPresence::missing);
    // Without search permission on the folder, lstat on anything inside it fails, although the
    // folder itself can still be examined from its parent.
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    // Root passes permission checks regardless of the mode, so the denied answer can be seen only
    // by an ordinary user.
    if (::geteuid() != 0) {
        EXPECT_EQ(token_lookup::lstatPresence(closed + "/inside"), PathPresence::permissionDenied);
        const auto shown = token_lookup::resolveDisplaySelection(resultWith({closed + "/inside"}), 4);
        EXPECT_EQ(shown.revealPath, closed) << "the closed folder itself can be shown";
    }
    ::chmod(closed.c_str(), 0755);
}

class TokenLookupSheetTest : public UiTest {
protected:
    // The order matters: the folder is redacted before the session's record is made, so that the
    // saved map knows the token the tests type later. The token is kept in redacted because it is
    // made by the session and not known beforehand.
    void SetUp() override {
        UiTest::SetUp();
        home = dir / "home";
        std::filesystem::create_directories(home + "/Documents/Report");
        store = std::make_shared<DiagnosticRedactionMapStore>(dir / "maps", 10);
        // A real export's session redacts the folder; its map stays here.
        DiagnosticRedactionSession session("20261201-100000-abcd", DiagnosticRedactionMode::redactedPaths, home, {},
                                           {});
        redacted = session.redactStructuredPath(home + "/Documents/Report");
        auto record = session.makeMapRecord("2026-12-01 10:00:00");
        ASSERT_TRUE(record);
        store->save(*record);
    }

    // Call this on the interface thread, since it notes the calling thread as that one. The
    // closures hold this, so the fixture has to outlive any lookup still running.
    DiagnosticTokenLookupSheetView::Services services() {
        DiagnosticTokenLookupSheetView::Services s;
        s.run = runInBackground;
        s.homeDirectory = home;
        const auto interface = std::this_thread::get_id();
        s.presence = [this, interface](const std::string& path) {
            if (std::this_thread::get_id() == interface) ++onInterfaceThread;
            ++queries;
            // Slow enough that keystrokes overtake it.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return token_lookup::lstatPresence(path);
        };
        s.reveal = [this](const std::string& path) { revealed.push_back(path); };
        s.copy = [this](const std::string& text) { copied.push_back(text); };
        return s;
    }

    std::string home, redacted;
    std::shared_ptr<DiagnosticRedactionMapStore> store;
    // Atomic because presence runs on background threads while the test reads the counters. The
    // vectors below need no such care: they are filled during a button click, and the test reads
    // them straight after it.
    std::atomic<int> onInterfaceThread{0};
    std::atomic<int> queries{0};
    std::vector<std::string> revealed, copied;
};

TEST_F(TokenLookupSheetTest, TypingLooksUpOffTheInterfaceThreadAndShowsTheNewestAnswer) {
    bool closed = false;
    DiagnosticTokenLookupSheetView sheet(store, [&] { closed = true; }, services());
    sheet.show();
    // The records are loaded after the sheet is built, so typing has to wait until the one saved
    // record is there.
    ASSERT_TRUE(waitUntil([&] { return !sheet.isLoading() && sheet.records().size() == 1; }));
    EXPECT_TRUE(sheet.queryField()->isEnabled());
    EXPECT_FALSE(sheet.revealButton()->isEnabled());

    // The keys arrive one at a time, each changing the query. With 30 ms per presence answer,
    // later keys can overtake earlier lookups, and only the answer for the complete token may
    // remain on show.
    QTest::keyClicks(sheet.queryField(), QString::fromStdString(redacted));
    ASSERT_TRUE(waitUntil([&] { return !sheet.isLoading(); }));
    EXPECT_GT(queries, 0);
    EXPECT_EQ(onInterfaceThread, 0) << "a keystroke asked the file system on the interface thread";
    EXPECT_EQ(sheet.primaryText().toStdString(), home + "/Documents/Report");
    EXPECT_FALSE(sheet.showsMissingNote());
    ASSERT_TRUE(sheet.revealButton()->isEnabled());
    sheet.revealButton()->click();
    sheet.copyButton()->click();
    EXPECT_EQ(revealed, (std::vector<std::string>{home + "/Documents/Report"}));
    EXPECT_EQ(copied, (std::vector<std::string>{home + "/Documents/Report"}));

    // The folder goes: the same query now says so, and nothing can be shown.
    std::filesystem::remove_all(home + "/Documents/Report");
    // The added blank changes the field's text without changing its token. Setting the identical
    // text would emit no textChanged, so the folder would not be looked at again.
    sheet.queryField()->setText(sheet.queryField()->text() + " ");
    ASSERT_TRUE(waitUntil([&] { return !sheet.isLoading(); }));
    EXPECT_TRUE(sheet.showsMissingNote());
    EXPECT_FALSE(sheet.revealButton()->isEnabled());

    // A query without a token: nothing restored, nothing asked of the disk.
    sheet.queryField()->clear();
    ASSERT_TRUE(waitUntil([&] { return !sheet.isLoading(); }));
    EXPECT_TRUE(sheet.primaryText().isEmpty());
    EXPECT_FALSE(sheet.copyButton()->isEnabled());
    EXPECT_EQ(onInterfaceThread, 0);
    sheet.closeButton()->click();
    EXPECT_TRUE(closed);
}

// In its panel, as the settings show it: a token this Mac never made, then a
// long line of redacted paths. The buttons stay inside the panel, and the
// panel no taller than the smallest main window.
TEST_F(TokenLookupSheetTest, ThePanelKeepsItsButtonsAndStaysWithinTheWindowWhateverTheResult) {
    constexpr int smallestWindowHeight = 620;
    // An ASSERT inside this lambda returns from the lambda only, not from the test. That is why
    // the caller still has to end the panel afterwards.
    auto check = [&](AppModalPanel::KeyableModalPanel* panel) {
        auto* sheet = panel->findChild<DiagnosticTokenLookupSheetView*>();
        ASSERT_TRUE(sheet);
        ASSERT_TRUE(waitUntil([&] { return !sheet->isLoading() && sheet->records().size() == 1; }));
        std::string line;
        // Forty paths below the same redacted folder, joined by blanks, give a query that restores
        // to far more text than the panel can show at full height.
        for (int i = 0; i < 40; ++i) line += redacted + "/file-" + std::to_string(i) + " ";
        const std::pair<const char*, std::string> queries[] = {
            {"a token not found", "<item_00000000>"},
            {"a long line", line},
        };
        for (const auto& [what, query] : queries) {
            SCOPED_TRACE(what);
            sheet->queryField()->setText(QString::fromStdString(query));
            ASSERT_TRUE(waitUntil([&] { return !sheet->isLoading(); }));
            // The panel follows its content once the layout has settled.
            QTest::qWait(50);
            QApplication::processEvents();
            EXPECT_FALSE(sheet->statusText().isEmpty());
            EXPECT_LE(panel->height(), smallestWindowHeight);
            for (QPushButton* button : {sheet->clearButton(), sheet->closeButton()}) {
                ASSERT_TRUE(button->isVisibleTo(panel)) << button->text().toStdString();
                // The button's position is relative to its own parent, so it is mapped to the
                // panel first. contains() then requires the whole rectangle to lie inside, not
                // just its corner.
                const QRect inPanel(button->mapTo(panel, QPoint(0, 0)), button->size());
                EXPECT_TRUE(panel->rect().contains(inPanel))
                    << button->text().toStdString() << " at " << inPanel.y() << "+" << inPanel.height()
                    << " in a panel " << panel->height() << " high";
            }
        }
        QTest::mouseClick(sheet->closeButton(), Qt::LeftButton);
        EXPECT_TRUE(panel->hasEnded()) << "Close ends the panel";
    };
    // Presenting does not wait for the panel to close. The checks run once the panel is visible,
    // and the wait at the end keeps the test alive until it has gone.
    DiagnosticTokenLookupDialog::present(store, services());
    whenReady([] { return AppModalPanel::currentPanel() && AppModalPanel::currentPanel()->isVisible(); }, [&] {
        auto* panel = AppModalPanel::currentPanel();
        check(panel);
        // A failed check leaves the panel up: it goes all the same.
        if (!panel->hasEnded()) panel->stopModal(modal_response::ok);
    });
    ASSERT_TRUE(waitUntil([] { return !AppModalPanel::isPresenting(); })) << "the panel never closed";
}

TEST_F(TokenLookupSheetTest, WithoutRecordsNothingCanBeLookedUp) {
    // The map saved in SetUp is removed before the sheet is built, so the sheet loads an empty
    // store instead of losing records while open.
    store->clearAll();
    DiagnosticTokenLookupSheetView sheet(store, [] {}, services());
    ASSERT_TRUE(waitUntil([&] { return !sheet.isLoading(); }));
    EXPECT_TRUE(sheet.records().empty());
    EXPECT_FALSE(sheet.queryField()->isEnabled());
    EXPECT_FALSE(sheet.clearButton()->isEnabled());
    EXPECT_FALSE(sheet.statusText().isEmpty()) << "the sheet says why";
}

}  // namespace
