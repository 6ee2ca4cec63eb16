#include "ui/kit/AppPageVisibility.hpp"

#include <QVariant>
#include <QWidget>

namespace moorwick::AppPageVisibility {

static const char* const kPageActive = "moorwickPageActive";

void setActive(QWidget* page, bool active) {
    page->setProperty(kPageActive, active);
    // A hidden widget keeps its children and their state; it is not drawn,
    // takes no input and is left out of the accessibility tree.
    page->setVisible(active);
    if (active) page->raise();
}

bool isPageActive(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        QVariant v = w->property(kPageActive);
        if (v.isValid()) return v.toBool();
    }
    return true;
}

}  // namespace moorwick::AppPageVisibility
