// Every way the program puts up a sheet draws it in the one sheet frame:
// a window's confirmation sheet (moving or restoring a data folder, a
// folder's restore, an unfinished data operation all come through it), the
// same request in a dialog of its own, and the application-modal panel,
// which stands over the middle of the program's window, not of the screen.
// Every sheet of its own kind wears the same frame and dims the window
// behind it while it is up, as the progress card does.
#include "tests/ui/SheetLook.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/kit/AppModalPanel.hpp"
#include "ui/kit/SheetFrame.hpp"
#include "ui/boundary/BoundaryConsensusView.hpp"
#include "ui/data-directories/CleanupResolutionSheet.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/SearchExclusionSheet.hpp"
#include "ui/settings/MigrationSections.hpp"
#include "ui/sidebar/AppLibraryImageCreationSheet.hpp"
#include "ui/update/AppUpdateSheet.hpp"
#include "ui/volume-password/VolumePasswordSheet.hpp"
#include "ui/whats-new/WhatsNewSheet.hpp"
#include "ui/writer-resolution/WriterResolutionSheet.hpp"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>

using namespace moorwick;

namespace {

class SheetFramesTest : public test::UiTest {};

// One request serves each way of putting up a sheet, so a difference in look can only come from
// what carries it, not from its content.
WarningSheetRequest confirmation() {
    WarningSheetRequest r;
    r.title = "迁移数据目录";
    r.icon = "questionmark.circle.fill";
    r.tint = "blue";
    r.intro = "说明";
    r.cancelTitle = "取消";
    r.actions.push_back({"继续", WarningActionStyle::preferred, true, false, false, {}});
    return r;
}

TEST_F(SheetFramesTest, EveryWayASheetIsPutUpDrawsTheSheetFrame) {
    QMainWindow window;
    window.resize(900, 600);
    window.show();
    // The caller owns what makePanel returns. Here a unique_ptr frees it, in the loop below an
    // explicit delete does.
    std::unique_ptr<QWidget> reference(WarningSheet::makePanel(confirmation()));
    reference->show();
    QApplication::processEvents();
    const test::SheetLook framed = test::sheetLook(*reference);
    // Checked on the reference itself, because the comparisons below would also pass if every
    // sheet were equally unframed.
    EXPECT_TRUE(framed.frameless);

    struct Case {
        const char* name;
        // The host is handed in by reference because it has to live on after putUp returns. Only
        // the first case fills it, and the loop uses that to tell who is to close the sheet.
        std::function<QWidget*(std::unique_ptr<WarningSheetHost>&)> putUp;
    };
    const Case cases[] = {
        {"a window's confirmation sheet",
         [&](std::unique_ptr<WarningSheetHost>& host) -> QWidget* {
             host = std::make_unique<WarningSheetHost>(&window);
             host->setRequest(confirmation());
             return host->sheet();
         }},
        {"a request in a dialog of its own",
         [](std::unique_ptr<WarningSheetHost>&) -> QWidget* {
             QDialog* dialog = WarningSheet::makeDialog(confirmation());
             // Makes the close() at the end of the loop body free the dialog as well, so nothing
             // else may delete it.
             dialog->setAttribute(Qt::WA_DeleteOnClose);
             dialog->show();
             return dialog;
         }},
        {"the modal panel", [](std::unique_ptr<WarningSheetHost>&) -> QWidget* {
             return WarningSheet::makePanel(confirmation());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so a host made for one case is gone before the next begins.
        std::unique_ptr<WarningSheetHost> host;
        QWidget* sheet = c.putUp(host);
        ASSERT_NE(sheet, nullptr);
        // Has no effect on a sheet that its own case has already shown. The modal panel is the one
        // that still needs it.
        sheet->show();
        QApplication::processEvents();
        EXPECT_TRUE(sheet_frame::isFramed(*sheet));
        EXPECT_EQ(test::sheetLook(*sheet), framed);
        if (!host) sheet->close();
        // The name is wrapped in a std::string because == on two const char* would compare
        // addresses, not text.
        if (std::string(c.name) == "the modal panel") delete sheet;
    }
}

TEST_F(SheetFramesTest, EverySheetWearsTheFrameAndDimsTheWindowBehindItWhileUp) {
    QMainWindow window;
    window.resize(900, 600);
    window.show();
    QApplication::processEvents();
    // Requests answered by nothing: the sheets only need to stand.
    WriterResolutionModel::Services writers;
    writers.detect = [](const std::string&) { return std::vector<WriterProcess>{}; };
    writers.terminate = [](const std::vector<WriterProcess>&) { return std::vector<int32_t>{}; };
    writers.quitParent = [](int32_t, const std::optional<std::string>&) { return 0; };
    writers.wait = [](int) {};
    writers.run = [](std::function<void()>, std::function<void()>) {};
    WriterInterventionPanel::shared().setServicesFactory([writers] { return writers; });
    // The panel is shared by the whole process, so the factory must not outlive this test. A
    // destructor clears it even when an ASSERT below returns early.
    struct Done {
        ~Done() { WriterInterventionPanel::shared().setServicesFactory({}); }
    } done;
    CleanupResolutionModel::Inputs cleanup;
    cleanup.title = "清理旧副本";

    struct Case {
        const char* name;
        std::function<QWidget*()> putUp;
    };
    // Each entry only builds its sheet when called, so no two sheets of the table stand over the
    // window at once.
    const Case cases[] = {
        {"the boundaries", [&]() -> QWidget* { return new BoundaryConsensusDialog(&window); }},
        {"what's new", [&]() -> QWidget* { return new WhatsNewDialog(&window); }},
        {"an update", [&]() -> QWidget* { return new AppUpdateSheet(AppUpdateInfo{"9.9"}, {}, &window); }},
        {"the classic mode", [&]() -> QWidget* { return new ClassicModeAcknowledgementSheet([] {}, &window); }},
        {"the search exclusion", [&]() -> QWidget* { return new SearchExclusionSheet([](auto) {}, {}, &window); }},
        {"a library image", [&]() -> QWidget* {
             return new AppLibraryImageCreationSheet({}, [](QWidget*) { return std::nullopt; }, &window);
         }},
        {"a volume password",
         [&]() -> QWidget* {
             // The last argument is a runner that ignores both functions, so no volume work could
             // start from this sheet.
             return new VolumePasswordDialog(false, [](const APFSVolumeEncryption::Credentials&) {}, &window,
                                             [](std::function<void()>, std::function<void()>) {});
         }},
        {"an old copy's cleanup",
         [&]() -> QWidget* { return new CleanupResolutionDialog(CleanupResolutionModel::make(cleanup), &window); }},
        {"the writer panel", [&]() -> QWidget* {
             // present() is not used for a result here; the widget to examine is fetched from the
             // shared panel afterwards.
             WriterInterventionPanel::shared().present("/Users/tester/Documents", {}, [](bool) {});
             return WriterInterventionPanel::shared().window();
         }},
    };
    // For a window of 900 by 600 this is the point (450, 598), just above the lower edge. Its
    // colour is taken before any sheet is up, as the measure for each case.
    const QPoint spot(window.width() / 2, window.height() - 2);
    const QColor unshaded = window.grab().toImage().pixelColor(spot);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a shade left by the previous case could pass for the one this sheet should
        // bring. ASSERT stops the table there.
        ASSERT_EQ(sheet_frame::dimLayer(window), nullptr) << "nothing dims the window before the sheet";
        // A QPointer turns null when its widget is destroyed, so the delete at the end of the loop
        // body happens only if closing did not already destroy the sheet.
        QPointer<QWidget> sheet = c.putUp();
        ASSERT_NE(sheet, nullptr);
        // open() makes the dialog window-modal and returns at once, where exec() would block the
        // test. A sheet that is no QDialog is simply shown.
        if (auto* dialog = qobject_cast<QDialog*>(sheet.data())) dialog->open();
        else sheet->show();
        QApplication::processEvents();
        EXPECT_TRUE(sheet_frame::isFramed(*sheet));
        QWidget* layer = sheet_frame::dimLayer(window);
        ASSERT_NE(layer, nullptr) << "the window behind the sheet is dimmed";
        // The layer's geometry is in the window's coordinates, so equality means it covers the
        // whole window from (0, 0).
        EXPECT_EQ(layer->geometry(), window.rect());
        // grab() draws the window with its child widgets but not separate windows on top, so the
        // darker point comes from the shade and not from the sheet.
        EXPECT_LT(window.grab().toImage().pixelColor(spot).lightness(), unshaded.lightness()) << "and looks darker";
        sheet->close();
        QApplication::processEvents();
        EXPECT_EQ(sheet_frame::dimLayer(window), nullptr) << "the shade goes with the sheet";
        if (sheet) delete sheet.data();
    }
}

TEST_F(SheetFramesTest, TheModalPanelStandsOverTheMiddleOfTheProgramsWindow) {
    QMainWindow window;
    // The middle of this area is near (389, 309). On a larger screen, a panel centred on the
    // screen would land elsewhere and miss the tolerance below.
    window.setGeometry(40, 60, 700, 500);
    window.show();
    window.activateWindow();
    QApplication::processEvents();
    AppModalPanel::Environment environment;
    // Runs the scheduled work on the spot instead of on a later turn of the event loop.
    environment.schedule = [](std::function<void()> work) { work(); };
    environment.hasActiveModal = [] { return false; };
    QPoint centre;
    bool framed = false;
    // Takes the place of the blocking modal loop: it positions the panel, copies out what the
    // checks need and answers cancel. The checks afterwards therefore never touch the panel.
    environment.runModal = [&](AppModalPanel::KeyableModalPanel& panel) -> ModalResponse {
        AppModalPanel::placeOverWindow(panel);
        centre = panel.geometry().center();
        framed = sheet_frame::isFramed(panel);
        return modal_response::cancel;
    };
    // Starts as a different answer, so that seeing cancel proves the completion was called.
    ModalResponse ended = modal_response::ok;
    AppModalPanel::present(QStringLiteral("导出诊断包"), 420, 200, modal_response::cancel,
                           [](AppModalPanel::Finish) { return new QLabel(QStringLiteral("内容")); },
                           [&](ModalResponse response) { ended = response; }, environment);
    ASSERT_TRUE(test::waitUntil([&] { return ended == modal_response::cancel; }));
    EXPECT_TRUE(framed);
    const QPoint windowCentre = window.frameGeometry().center();
    // The distance is the horizontal and vertical offsets added up, which leaves room for
    // rounding: 3 across and 1 down passes, 3 across and 2 down does not.
    EXPECT_LE((centre - windowCentre).manhattanLength(), 4)
        << centre.x() << "," << centre.y() << " against " << windowCentre.x() << "," << windowCentre.y();
}

}  // namespace
