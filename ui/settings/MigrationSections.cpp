/*
 * Builds two groups of migration settings whose switches mirror flags in the settings store. In
 * the first, a switch writes its flag at once, or the whole group gives way to the App Store
 * installation section on newer systems. In the second, switching off is stored at once, but
 * switching on opens a sheet and stores nothing until the risks are confirmed there. In both,
 * refresh() sets switches and warning banners from the store with signals blocked, so showing a
 * value never counts as a user's choice.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/settings/MigrationSections.hpp"

#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/workspace/Workspace.hpp"
#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/kit/AppSettingsViews.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/DocumentationLink.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/WrappingCheckBox.hpp"
#include "ui/kit/SheetFrame.hpp"
#include "ui/settings/AppStoreExternalInstallSection.hpp"
#include "ui/settings/SettingsWidgets.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace moorwick {

// True from 15.1 on: 14.7 and 15.0 give false, 15.1 and 16.0 give true. The minor version counts
// only within 15.
bool allowsEveryAppStoreMigration(const system_facts::OSVersion& v) {
    return v.major > 15 || (v.major == 15 && v.minor > 0);
}

// Builds one of two layouts, chosen once by the system version. The services are used here and not
// kept, and systemVersion must be set, as must appStoreInstall when the newer layout is chosen.
MigrationBehaviourSection::MigrationBehaviourSection(SettingsStore& store, const SettingsPageServices& services,
                                                     QWidget* parent)
    : QWidget(parent), store_(store) {
    setObjectName("migrationSection");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (allowsEveryAppStoreMigration(services.systemVersion())) {
        appStore_ = new AppStoreExternalInstallSection(*services.appStoreInstall, this);
        layout->addWidget(appStore_);
        // In this layout the switches and the banner are never made and their pointers stay null.
        // The store is not observed here either, so a refresh has to come from outside or from the
        // inner section.
        return;
    }
    auto* group = new AppSettingsGroup(localizedText("Migration behavior"), nullptr, this);
    auto* card = group->card();
    appStoreSwitch_ = new AppSettingsToggle(localizedText("允许迁移 Mac App Store 应用"), std::nullopt,
                                            localizedText("启用后可以迁移来自 Mac App Store 的原生 Mac 应用"),
                                            store_.flag(settings_keys::allowAppStoreMigration), card);
    card->addRow(appStoreSwitch_);
    // Kept as a member so that it can be hidden with the banner. If it stayed, it would stand
    // directly next to the divider added after the banner.
    bannerDivider_ = settingsDivider(card);
    card->rows()->addWidget(bannerDivider_);
    banner_ = bannerRow(new WarningBanner("exclamationmark.triangle.fill", SystemColors::orange(),
                                          localizedText("迁移后的 App Store 应用将无法自动更新，需要手动还原后才能更新")),
                        card);
    card->addRow(banner_);
    card->addDivider();
    iosSwitch_ = new AppSettingsToggle(localizedText("允许迁移非原生应用"), std::nullopt,
                                       localizedText("启用后可以迁移来自 iPhone/iPad 的非原生 Mac 应用"),
                                       store_.flag(settings_keys::allowIOSAppMigration), card);
    card->addRow(iosSwitch_);
    // Connected after the toggles got their starting values, so building the section writes
    // nothing to the store.
    connect(appStoreSwitch_->control(), &QAbstractButton::toggled, this,
            [this](bool on) { store_.setFlag(settings_keys::allowAppStoreMigration, on); });
    connect(iosSwitch_->control(), &QAbstractButton::toggled, this,
            [this](bool on) { store_.setFlag(settings_keys::allowIOSAppMigration, on); });
    connect(&store_, &SettingsStore::changed, this, [this] { refresh(); });
    layout->addWidget(group);
    refresh();
}

// Passes the call on when the App Store section is there, and must return then, because the
// switches used below are null in that layout.
void MigrationBehaviourSection::refresh() {
    if (appStore_) {
        appStore_->refresh();
        return;
    }
    const bool appStore = store_.flag(settings_keys::allowAppStoreMigration);
    {
        // Both switches are blocked while they are set; otherwise setChecked() would send toggled
        // and the handlers would write the flags back to the store.
        const QSignalBlocker a(appStoreSwitch_->control());
        const QSignalBlocker b(iosSwitch_->control());
        appStoreSwitch_->control()->setChecked(appStore);
        iosSwitch_->control()->setChecked(store_.flag(settings_keys::allowIOSAppMigration));
    }
    // The warning concerns App Store applications, so it follows that switch alone and not the one
    // for iPhone and iPad applications.
    bannerDivider_->setVisible(appStore);
    banner_->setVisible(appStore);
}

// Also answers when no banner was built: the null test gives false in the App Store layout.
bool MigrationBehaviourSection::showsBanner() const { return banner_ && banner_->isVisibleTo(this); }

// --- Classic data-migration mode --------------------------------------------------------

std::string ClassicModeSection::documentationURL() {
    return DocumentationLink::pageURL("settings", std::string("classic-data-migration-mode"));
}

// The text changes at major version 27: 26 gets the general description, 27 and above the warning
// that re-signed applications may not open.
std::string ClassicModeSection::description(int majorVersion) {
    if (majorVersion >= 27) return localized("在 macOS 27 上，被重签名的沙盒应用可能无法打开。仍可开启，但推荐挂载迁移。");
    return localized("容器数据改回符号链接迁移，并允许对沙盒应用重签名。只适合暂不升级 macOS 27 且外置盘不是 APFS 的用户。");
}

// Asks for an explicit acknowledgement before onConfirm is called. The callback runs only from the
// confirm button with the box checked; cancelling or closing the sheet leaves it uncalled. The
// sheet stores no setting itself.
ClassicModeAcknowledgementSheet::ClassicModeAcknowledgementSheet(std::function<void()> onConfirm, QWidget* parent)
    : QDialog(parent) {
    setObjectName("classicModeAcknowledgement");
    setWindowModality(Qt::WindowModal);
    sheet_frame::apply(this);
    setFixedWidth(520);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    header->addWidget(new SymbolLabel("exclamationmark.triangle.fill", SystemColors::red(), 22, this));
    header->addWidget(new ThemedLabel(localizedText("开启经典数据迁移模式前请确认"), systemFont(15, QFont::Bold),
                                      SystemColors::primaryLabel(), this),
                      1);
    column->addLayout(header);
    column->addWidget((new ThemedLabel(localizedText("经典模式会恢复 Moorwick 1.8.1 及以前的做法，包括它已知的风险："),
                                       systemFont(12), SystemColors::primaryLabel(), this))
                          ->wrapping());
    auto* risks = new QVBoxLayout();
    risks->setSpacing(8);
    // Each entry pairs a symbol name with a text key. The keys are translated in the loop below,
    // when the labels are made.
    const std::pair<const char*, const char*> bullets[] = {
        {"link", textKey("容器目录（微信聊天记录等）用符号链接迁移；沙盒应用必须重签名才能读到数据。")},
        {"seal", textKey("重签名会移除应用的沙盒、应用组和钥匙串授权。新版会先完整备份原应用，以便恢复；旧版仅记录签名身份的备份无法直接恢复。")},
        {"xmark.octagon", textKey("升级到 macOS 27 后，被重签名的沙盒应用可能双击秒退，需要先还原容器数据，再恢复原始签名或重装。")},
        {"checkmark.shield", textKey("推荐做法是把外置盘格式化成 APFS 并使用挂载迁移，签名不需要任何改动。")},
    };
    for (const auto& [symbol, text] : bullets) {
        auto* row = new QHBoxLayout();
        row->setSpacing(8);
        row->addWidget(new SymbolLabel(symbol, SystemColors::secondaryLabel(), 14, this), 0, Qt::AlignTop);
        row->addWidget((new ThemedLabel(localizedText(text), systemFont(12), SystemColors::secondaryLabel(), this))->wrapping(),
                       1);
        risks->addLayout(row);
    }
    column->addLayout(risks);
    auto* link = new SettingsLink(localizedText("查看完整说明"), this);
    link->setFont(systemFont(12));
    link->setToolTip(QString::fromStdString(ClassicModeSection::documentationURL()));
    connect(link, &QPushButton::clicked, this, [] { workspace::openURL(ClassicModeSection::documentationURL()); });
    column->addWidget(link, 0, Qt::AlignLeading);
    // Every attempt starts with the box cleared.
    box_ = new QCheckBox(localizedText("我已了解以上风险"), this);
    column->addWidget(box_);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    cancel_ = new StyledButton(localizedText("取消"), StyledButton::Look::bordered, this);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel_);
    confirm_ = new StyledButton(localizedText("开启经典模式"), StyledButton::Look::destructive, this);
    // toggled is sent only when the box changes, so the starting state has to be set by hand to
    // match the cleared box. From then on the connection below keeps button and box equal.
    confirm_->setEnabled(false);
    connect(box_, &QCheckBox::toggled, confirm_, &QPushButton::setEnabled);
    connect(confirm_, &QPushButton::clicked, this, [this, onConfirm = std::move(onConfirm)] {
        // Checks the box itself once more, so that confirming does not rest on the button's
        // enabled state alone.
        if (!box_->isChecked()) return;
        // The sheet is closed first, then the mode is turned on. Deletion on close is deferred to
        // the event loop, so this handler and the callback it holds still exist for the next call.
        accept();
        onConfirm();
    });
    buttons->addWidget(confirm_);
    column->addLayout(buttons);
}

// Builds the card and sets the switch from the store at the end. The description is chosen here
// from the system's major version and does not change later.
ClassicModeSection::ClassicModeSection(SettingsStore& store, const SettingsPageServices& services, QWidget* parent)
    : QWidget(parent), store_(store), services_(services) {
    setObjectName("classicModeSection");
    auto* group = new AppSettingsGroup(localizedText("经典数据迁移模式（不推荐）"), nullptr, this);
    auto* card = group->card();
    auto* row = new QWidget(card);
    row->setMinimumHeight(48);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(16, 11, 16, 11);
    rowLayout->setSpacing(16);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    texts->addWidget(new ThemedLabel(localizedText("开启经典模式"), AppSettingsStyle::rowFont(), SystemColors::primaryLabel(), row));
    description_ = (new ThemedLabel(QString::fromStdString(description(services_.systemVersion().major)),
                                    AppSettingsStyle::secondaryFont(), SystemColors::secondaryLabel(), row))
                       ->wrapping();
    description_->setObjectName("classicDescription");
    texts->addWidget(description_);
    auto* link = new SettingsLink(localizedText("查看完整说明"), row);
    link->setFont(AppSettingsStyle::secondaryFont());
    link->setToolTip(QString::fromStdString(documentationURL()));
    connect(link, &QPushButton::clicked, this, [] { workspace::openURL(documentationURL()); });
    texts->addWidget(link, 0, Qt::AlignLeading);
    rowLayout->addLayout(texts, 1);
    switch_ = new AppSwitch(row);
    switch_->setAccessibleName(localizedText("开启经典模式"));
    rowLayout->addWidget(switch_, 0, Qt::AlignVCenter);
    card->addRow(row);
    bannerDivider_ = settingsDivider(card);
    card->rows()->addWidget(bannerDivider_);
    banner_ = bannerRow(
        new WarningBanner("exclamationmark.triangle.fill", SystemColors::red(),
                          localizedText("经典模式下迁移过容器数据并重签名的应用，升级 macOS 27 前应先还原容器数据，再恢复原始签名或重装。请先处理应用列表中带「签名已替换」标记的应用。")),
        card);
    card->addRow(banner_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(group);

    // Reached by the user's clicks only, as refresh() blocks the switch's signals. A click to turn
    // on goes: switch on, sheet opened, switch put back to the stored off. Turning off needs no
    // question and is stored at once.
    connect(switch_, &QAbstractButton::toggled, this, [this](bool on) {
        if (on) {
            // Switching on stores nothing: the switch stays off until the risks are acknowledged.
            askToTurnOn();
            // The sheet opens without waiting for an answer, so this runs while it is still
            // showing and sets the switch back.
            refresh();
            return;
        }
        store_.setFlag(settings_keys::classicDataMigrationEnabled, false);
        AppLogger::shared().log("经典数据迁移模式已关闭", LogLevel::info);
    });
    // The confirmation writes the flag without touching the switch. This signal is what then moves
    // the switch and shows the banner, so the key tested here must be the one written there.
    connect(&store_, &SettingsStore::changed, this, [this](const QString& key) {
        if (key == settings_keys::classicDataMigrationEnabled) refresh();
    });
    refresh();
}

void ClassicModeSection::askToTurnOn() {
    // One sheet at a time: a further click while one exists opens no second one.
    if (sheet_) return;
    QPointer<ClassicModeSection> self(this);
    // The sheet belongs to the window, not to this section, and may outlive it. The callback
    // therefore holds a QPointer and does nothing once the section is gone.
    sheet_ = new ClassicModeAcknowledgementSheet(
        [self] {
            if (!self) return;
            self->store_.setFlag(settings_keys::classicDataMigrationEnabled, true);
            AppLogger::shared().log("经典数据迁移模式已开启（用户已确认风险）", LogLevel::warn);
        },
        window());
    // A new sheet is made for each attempt, so the old one has to delete itself when it closes,
    // whichever way that happens.
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    // sheet_ is a plain pointer and would dangle after the deletion. Setting it to null also lets
    // askToTurnOn() open the next sheet.
    connect(sheet_, &QObject::destroyed, this, [self] {
        if (self) self->sheet_ = nullptr;
    });
    sheet_->open();
}

// Takes the same way out as the cancel button, so the flag keeps its value. Does nothing when no
// sheet exists.
void ClassicModeSection::closeAcknowledgement() {
    if (sheet_) sheet_->reject();
}

void ClassicModeSection::refresh() {
    const bool on = store_.flag(settings_keys::classicDataMigrationEnabled);
    {
        // The blocker matters in both directions: setChecked(true) would otherwise open the sheet
        // again, and setChecked(false) would store the flag and log that the mode was turned off.
        const QSignalBlocker block(switch_);
        switch_->setChecked(on);
    }
    bannerDivider_->setVisible(on);
    banner_->setVisible(on);
}

QString ClassicModeSection::descriptionText() const { return description_->text(); }
bool ClassicModeSection::showsBanner() const { return banner_->isVisibleTo(this); }

}  // namespace moorwick
