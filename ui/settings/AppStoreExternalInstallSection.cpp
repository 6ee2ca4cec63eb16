/*
 * Builds a settings group whose widgets are made once in the constructor and afterwards only
 * filled, shown or hidden by refresh(). That method takes the state and the destination path from
 * the settings object, turns the state into text through detail(), and chooses between the badge
 * and the button that opens the App Store's settings. The reading methods at the end answer from
 * the widgets, so they tell what the last refresh() left there.
 */
#include "ui/settings/AppStoreExternalInstallSection.hpp"

#include "core/l10n/Localization.hpp"
#include "platform/workspace/Workspace.hpp"
#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/kit/AppSettingsViews.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/settings/SettingsWidgets.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace moorwick {

void AppStoreExternalInstallSection::openAppStoreSettings() {
    // Nothing to tell the user when no application takes the address: the
    // guidance stays on screen with its instructions.
    (void)workspace::openURL(settingsAddress);
}

std::string AppStoreExternalInstallSection::detail(const AppStoreExternalInstallSettings::State& state) {
    using Case = AppStoreExternalInstallSettings::State::Case;
    // The switch has no default, so a compiler can warn when a new case is left out. unknown and
    // unsupported share the text after it, which also serves a value outside the enumeration.
    switch (state.kind) {
        case Case::ready:
            return localized("App Store will also install newly downloaded apps larger than 1 GB on this drive and "
                             "manage their updates.");
        case Case::notConfigured:
            return localized("Not configured. In App Store Settings, enable external installation for apps larger "
                             "than 1 GB and choose the same external drive as Moorwick.");
        case Case::unavailable:
            return localized("Reconnect the selected external drive to check the App Store installation setting.");
        case Case::notSelected:
            return localized("Choose external storage in Moorwick before configuring App Store external installation.");
        case Case::differentVolume:
            // The drive's name takes the place of %@: with the name Archive the English text
            // begins: App Store currently uses “Archive”.
            return localizedFormat(
                "App Store currently uses “%@”. Choose the same external drive as Moorwick in App Store Settings.",
                {state.name});
        case Case::unknown:
        case Case::unsupported: break;
    }
    return localized("Could not read the App Store installation setting. Open App Store Settings to check it.");
}

// settings is held by reference, so it has to outlive the section. The detail and path labels
// start empty and are filled by the refresh() at the end, which has to stay last because it uses
// the widgets made above it.
AppStoreExternalInstallSection::AppStoreExternalInstallSection(AppStoreExternalInstallSettings& settings, QWidget* parent)
    : QWidget(parent), settings_(settings) {
    setObjectName("appStoreInstallSection");
    badge_ = new QWidget();
    auto* badgeRow = new QHBoxLayout(badge_);
    badgeRow->setContentsMargins(0, 0, 0, 0);
    badgeRow->setSpacing(4);
    badgeRow->addWidget(new SymbolLabel("checkmark.circle.fill", AppSettingsStyle::success(), 12, badge_));
    badgeRow->addWidget(new ThemedLabel(localizedText("Configured"), AppSettingsStyle::secondaryFont(),
                                        SystemColors::secondaryLabel(), badge_));
    auto* group = new AppSettingsGroup(localizedText("App Store 应用外部安装"), badge_, this);
    auto* card = group->card();
    auto* row = new QWidget(card);
    row->setMinimumHeight(48);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(16, 11, 16, 11);
    rowLayout->setSpacing(16);
    detail_ = (new ThemedLabel(QString(), AppSettingsStyle::secondaryFont(), SystemColors::secondaryLabel(), row))->wrapping();
    detail_->setObjectName("appStoreDetail");
    rowLayout->addWidget(detail_, 1);
    open_ = new StyledButton(localizedText("打开 App Store 设置"), StyledButton::Look::bordered, row);
    connect(open_, &QPushButton::clicked, this, [] { openAppStoreSettings(); });
    rowLayout->addWidget(open_, 0, Qt::AlignVCenter);
    card->addRow(row);
    // Kept as a member because it has to hide along with the destination row; otherwise a line
    // would remain under the first row with nothing below it.
    destinationDivider_ = settingsDivider(card);
    card->rows()->addWidget(destinationDivider_);
    destination_ = new QWidget(card);
    auto* block = new QVBoxLayout(destination_);
    block->setContentsMargins(16, 11, 16, 11);
    block->setSpacing(4);
    block->addWidget((new ThemedLabel(localizedText("Moorwick can migrate App Store apps of any size, including apps "
                                                    "under 1 GB, to:"),
                                      AppSettingsStyle::rowFont(), SystemColors::primaryLabel(), destination_))
                         ->wrapping());
    destinationPath_ = (new ThemedLabel(QString(), AppSettingsStyle::secondaryFont(), SystemColors::secondaryLabel(),
                                        destination_))
                           ->wrapping()
                           ->selectable();
    destinationPath_->setObjectName("appStoreDestination");
    block->addWidget(destinationPath_);
    card->addRow(destination_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(group);
    refresh();
}

void AppStoreExternalInstallSection::refresh() {
    // Reads what settings_ holds now and does not ask it to look again, so the settings object has
    // to be refreshed first.
    const auto state = settings_.state();
    const bool ready = state.kind == AppStoreExternalInstallSettings::State::Case::ready;
    // Badge and button exclude each other: ready shows the badge alone, and every other state, an
    // unreadable setting included, shows the button alone.
    badge_->setVisible(ready);
    detail_->setText(QString::fromStdString(detail(state)));
    open_->setVisible(!ready);
    const auto destination = settings_.destinationPath();
    destinationDivider_->setVisible(destination.has_value());
    destination_->setVisible(destination.has_value());
    destinationPath_->setText(displayedValue(destination.value_or("")));
}

QString AppStoreExternalInstallSection::detailText() const { return detail_->text(); }
// isVisibleTo(this) tells whether the badge would show if the section did, so the answer also
// holds on a hidden page, where isVisible() would be false.
bool AppStoreExternalInstallSection::showsBadge() const { return badge_->isVisibleTo(this); }
QString AppStoreExternalInstallSection::destinationText() const {
    // Without a destination the label still holds whatever displayedValue() makes of an empty
    // path, so the row's visibility decides and the result is an empty string.
    return destination_->isVisibleTo(this) ? destinationPath_->text() : QString();
}

}  // namespace moorwick
