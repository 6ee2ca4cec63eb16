// Sample screens of the What's New sheet, one per page, each demonstration
// stopped part way through its real script.
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/whats-new/DemoScreenClock.hpp"
#include "ui/whats-new/WhatsNewSheet.hpp"

using namespace moorwick;

MOORWICK_SCREENS(WhatsNewScreens) {
    // When each page's picture is taken: the moment of its script that shows the most.
    const double moments[] = {0, 3.6, 2.0, 3.0, 3.4, 2.4};
    for (int page = 0; page < 6; ++page) {
        const double at = moments[page];
        catalog.add({"whats-new-sheet-" + std::to_string(page + 1),
                     [page] {
                         demo_screen_clock::begin();
                         auto* sheet = new WhatsNewSheet([] {});
                         sheet->setPage(page);
                         return sheet;
                     },
                     true, [at](QWidget* w) {
                         demo_screen_clock::advance(at);
                         demo_screen_clock::settle(w);
                     }});
    }
}
