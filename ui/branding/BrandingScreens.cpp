// The program's icon choice as the settings' General tab shows it in the
// program's window over the sandbox world, the pointer resting on one of
// the four looks, taken out of the page to be drawn alone.
#include "ui/branding/AppIconPickerView.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppSettingsViews.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/main-window/WorldWindow.hpp"

#include <QApplication>
#include <QEnterEvent>
#include <QVBoxLayout>

#include <stdexcept>

using namespace moorwick;

namespace {

QWidget* iconChoiceInSettings() {
    namespace ww = world_window;
    QWidget* window = ww::usedWindow();
    window->show();
    ww::openSettingsPage(window, AppStoreSettingsView::SettingsTab::general);
    auto* section = ww::shownOfType<AppIconSettingsSection>(window);
    if (!section) throw std::runtime_error("the settings' General tab shows no icon choice");
    // The pointer comes to rest on the frosted look.
    QWidget* frost = section->picker()->button(AppIconChoice::frost);
    const QPointF at = QPointF(frost->rect().center());
    QEnterEvent enter(at, frost->mapTo(window, at), frost->mapToGlobal(at));
    QApplication::sendEvent(frost, &enter);
    QApplication::processEvents();
    const QSize size = section->size();
    // On the settings' canvas, with its margin.
    auto* canvas = new QWidget();
    AppAppearance::paintCanvas(canvas, AppSettingsStyle::canvasBackground());
    auto* column = new QVBoxLayout(canvas);
    column->setContentsMargins(16, 16, 16, 16);
    column->addWidget(ww::takenOutOf(window, section));
    section->setFixedSize(size);
    return canvas;
}

}  // namespace

MOORWICK_SCREENS(BrandingScreens) {
    ScreenEntry entry{"branding-icon-picker", iconChoiceInSettings, true, {}};
    entry.fromRealRun = true;
    // The window over the world at rest: opened again, the button opens the same.
    entry.madeAgainAlike = true;
    catalog.add(std::move(entry));
}
