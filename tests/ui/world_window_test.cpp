// The screens' window over the world closes with a sheet still up: the
// sheet goes while the stores the window keeps beside it (its busy state,
// its task center) are still there, for its own teardown asks them, whether
// the window is the content alone or the program's window around it.
#include "tasks/AppOperationState.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/WindowSamples.hpp"
#include "ui/main-window/WorldWindow.hpp"

#include <gtest/gtest.h>

#include <QDialog>
#include <QPointer>
#include <QVBoxLayout>

namespace moorwick {
namespace {

using namespace moorwick::test;

TEST(WorldWindowTest, ASheetStillUpGoesBeforeTheStoresItsWindowKeeps) {
    uiApplication();
    TempDir apps;
    const window_samples::Pages pages = window_samples::pages();
    const window_samples::Frame around = [](ContentView* content) -> QWidget* {
        auto* frame = new QWidget();
        (new QVBoxLayout(frame))->addWidget(content);
        return frame;
    };
    for (const bool framed : {false, true}) {
        SCOPED_TRACE(framed ? "in the program's window" : "the content alone");
        window_samples::install(pages, framed ? around : window_samples::Frame(), {});
        QWidget* window = world_window::programWindow(apps.path(), std::nullopt);
        ContentView* view = window_samples::contentOf(window);
        ASSERT_TRUE(view);
        ASSERT_EQ(view != window, framed);
        AppOperationState* operations = view->services().operationState;
        QPointer<QObject> stores = window->findChild<QObject*>(QStringLiteral("windowStores"), Qt::FindDirectChildrenOnly);
        ASSERT_TRUE(stores);

        // Put up once the window is there, as the row menu's repair sheet is,
        // and observing the busy state until it goes, as that sheet does.
        auto* sheet = new QDialog(view);
        const auto observer = operations->addObserver([] {});
        bool storesThereAtSheetsEnd = false;
        QObject::connect(sheet, &QObject::destroyed, [&, operations, observer] {
            storesThereAtSheetsEnd = !stores.isNull();
            if (storesThereAtSheetsEnd) operations->removeObserver(observer);
        });
        window->show();
        sheet->open();
        waitUntil([&] { return sheet->isVisible(); });

        delete window;
        EXPECT_TRUE(storesThereAtSheetsEnd);
        EXPECT_TRUE(stores.isNull()) << "the stores go with their window";
    }
    window_samples::install(pages, {}, {});
}

}  // namespace
}  // namespace moorwick
