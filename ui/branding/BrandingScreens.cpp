// Sample screens of the program's icon choice: the settings group with the
// four looks (one selected, one under the pointer) and the brand icon.
#include "ui/branding/AppIconPickerView.hpp"
#include "ui/kit/ScreenCatalog.hpp"

#include <QVBoxLayout>

using namespace moorwick;

MOORWICK_SCREENS(BrandingScreens) {
    catalog.add({"branding-icon-picker", [] {
                     auto* holder = new QWidget();
                     auto* column = new QVBoxLayout(holder);
                     column->setContentsMargins(16, 16, 16, 16);
                     auto* section = new AppIconSettingsSection(&AppIconManager::shared(), holder);
                     section->picker()->pointerEntered(AppIconChoice::frost);
                     column->addWidget(section);
                     auto* brand = new MoorwickBrandIconView(&AppIconManager::shared(), holder);
                     brand->setFixedSize(64, 64);
                     column->addWidget(brand, 0, Qt::AlignHCenter);
                     column->addStretch(1);
                     holder->resize(540, 320);
                     return holder;
                 },
                 true, {}});
}
