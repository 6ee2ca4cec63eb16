/*
 * Draws the guided repair as a modal dialog whose whole content is thrown away and rebuilt on each
 * refresh, so no widget has to be kept in step with the model. Data flows one way: the model's
 * fields and its can... answers decide texts, enabled buttons and visible groups, and a click only
 * calls a model method, whose change callback leads back to refresh. A second path comes from the
 * operation state, which reports busy and record changes through an observer. Showing the dialog
 * starts the model's checks and hiding it ends them, with started_ pairing the two. What must
 * survive a redraw, such as the open reinstall group, lives in the sheet and not in the content.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/main-window/SignatureRepairSheet.hpp"

#include "core/l10n/Localization.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/kit/ButtonRows.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/DocumentationLink.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/MainThreadWork.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/ThemedStyleSheet.hpp"
#include "ui/kit/SheetFrame.hpp"

#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QShortcut>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace moorwick {
namespace {

// The bytes are read as UTF-8, so the model's translated texts arrive intact.
QString text(const std::string& s) { return QString::fromStdString(s); }

// A plain frame line takes its colour from the style's `color`; mid grey with a low alpha shows
// over light and dark backgrounds alike.
QFrame* repairDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet("color: rgba(128,128,128,60);");
    return line;
}

// `title` is the untranslated source text, looked up here, so callers must not translate it first.
StyledButton* button(const char* title, bool enabled, QWidget* parent, std::function<void()> action,
                     const char* objectName) {
    auto* b = new StyledButton(localizedText(title), StyledButton::Look::bordered, parent);
    b->setObjectName(objectName);
    b->setEnabled(enabled);
    // Return belongs to no step: each does work the person chooses.
    b->setAutoDefault(false);
    // With `parent` as context, the connection ends together with the part of the content that
    // holds the button.
    QObject::connect(b, &QPushButton::clicked, parent, [action = std::move(action)] { action(); });
    return b;
}

constexpr int kIconSize = 48;

// The application's icon once the loader has it (it arrives later the first time).
void showIcon(QLabel* label, const std::string& url) {
    // When the loader has nothing yet the label stays as it is; the iconReady connection in the
    // constructor asks again. The device pixel ratio is passed along so the picture suits the
    // screen the label is on.
    if (const auto pixmap = AppIconLoader::shared().icon(url, kIconSize, label->devicePixelRatioF()))
        label->setPixmap(*pixmap);
}

// The step's badge: a check mark when done, else its number.
QWidget* badge(int number, bool done, QWidget* parent) {
    auto* circle = new QLabel(parent);
    circle->setFixedSize(22, 22);
    circle->setAlignment(Qt::AlignCenter);
    // The colours are worked out from the appearance handed in, not fixed when the badge is made.
    // A radius of 11 is half of the 22 side, which turns the square label into a circle.
    themed_style::apply(circle, [done](Appearance appearance) {
        const QColor fill = done ? SystemColors::green().withAlpha(0.15).resolve(appearance)
                                 : SystemColors::primaryLabel().withAlpha(0.06).resolve(appearance);
        // Green on its own light tint needs a darker shade to stay readable.
        QColor ink = done ? SystemColors::green().resolve(appearance) : SystemColors::secondaryLabel().resolve(appearance);
        // darker(125) divides the colour's brightness value by 1.25, so a value of 200 becomes
        // 160.
        if (done && appearance == Appearance::light) ink = ink.darker(125);
        // HexArgb keeps the alpha; the plain colour name would drop it and paint the 0.15 and 0.06
        // tints solid.
        return QString("border-radius: 11px; background: %1; color: %2;").arg(fill.name(QColor::HexArgb), ink.name(QColor::HexArgb));
    });
    circle->setFont(systemFont(11, done ? QFont::Bold : QFont::DemiBold));
    circle->setText(done ? QString::fromUtf8("\u2713") : QString::fromStdString(localizedFormat("%lld", {std::to_string(number)})));
    return circle;
}

}  // namespace

// Builds the first content before returning, which is why showEvent can use content_ without a
// null test. root_ has to exist before that refresh, and the checks wait for the first show.
SignatureRepairSheet::SignatureRepairSheet(std::unique_ptr<SignatureRepairModel> model, bool startChecks,
                                           QWidget* parent)
    : QDialog(parent), model_(std::move(model)), startChecks_(startChecks) {
    setObjectName("signatureRepairSheet");
    setModal(true);
    sheet_frame::apply(this);
    setFixedWidth(sheetWidth);
    root_ = new QVBoxLayout(this);
    root_->setContentsMargins(0, 0, 0, 0);
    // The callback holds the sheet only weakly: once alive_ has been destroyed the lock fails and
    // a late change is dropped.
    model_->setOnChange([alive = std::weak_ptr<bool>(alive_), this] {
        if (alive.lock()) refresh();
    });
    if (auto* operations = model_->operationState()) {
        // The revision at opening is the baseline, so only records changed after this point cause
        // a new check.
        revision_ = operations->recordsRevision();
        observer_ = operations->addObserver([alive = std::weak_ptr<bool>(alive_), this] {
            // The work is handed to the main thread because refresh creates and removes widgets.
            // The weak pointer is locked there, when the work runs, since the sheet may have gone
            // between the notice and its turn.
            runOnMainThread([alive, this] {
                if (!alive.lock()) return;
                const uint64_t now = model_->operationState()->recordsRevision();
                // revision_ moves on only while the checks are started. With 4 stored, a change to
                // 5 before the first show leaves 4 in place, and the first notice after the start
                // still sees 5 as new. A sheet made with startChecks false is redrawn but never
                // told to check again.
                if (now != revision_ && started_) {
                    revision_ = now;
                    model_->recordsChanged();
                }
                // Redrawn even when the revision is unchanged, because the busy state alone can
                // change which buttons are enabled.
                refresh();
            });
        });
    }
    // The signal is taken as "some icon arrived", whichever it was; the loader is simply asked
    // again for this sheet's own. The label is looked up by name each time because a redraw
    // replaces it.
    connect(&AppIconLoader::shared(), &AppIconLoader::iconReady, this, [this] {
        if (auto* icon = content_ ? content_->findChild<QLabel*>("repairIcon") : nullptr) showIcon(icon, iconPath());
    });
    refresh();
}

std::string SignatureRepairSheet::iconPath() const {
    const AppItem& app = model_->app();
    return app.bundlePath ? *app.bundlePath : app.path;
}

SignatureRepairSheet::~SignatureRepairSheet() {
    *alive_ = false;
    // 0 stands for no observer. The removal goes through model_, so it has to happen here, before
    // the members are destroyed.
    if (observer_ && model_->operationState()) model_->operationState()->removeObserver(observer_);
    // Also reached after hideEvent has already called disappear, and for a sheet whose checks
    // never started, so disappear must accept both a repeated call and one without appear.
    model_->disappear();
}

void SignatureRepairSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Set again after the base class has handled the show, so that the link and not a step's
    // button starts with the focus.
    if (auto* link = content_->findChild<QLabel*>("documentationLink")) link->setFocus(Qt::OtherFocusReason);
    if (!started_ && startChecks_) {
        started_ = true;
        model_->appear();
    }
}

// Clearing started_ lets a later show call appear again, with a fresh round of checks.
void SignatureRepairSheet::hideEvent(QHideEvent* event) {
    QDialog::hideEvent(event);
    if (started_) {
        model_->disappear();
        started_ = false;
    }
}

// A redraw is needed because buildContent creates the note and the button only while the group is
// open.
void SignatureRepairSheet::setReinstallExpanded(bool expanded) {
    reinstallExpanded_ = expanded;
    refresh();
}

// Replaces the content and fits the dialog to it. Must run on the interface thread.
void SignatureRepairSheet::refresh() {
    if (content_) {
        root_->removeWidget(content_);
        content_->hide();
        // Deleted later, not at once: a redraw is often caused by a click on a button inside this
        // very content, whose signal is still being delivered. It is hidden now so that old and
        // new never show together.
        content_->deleteLater();
    }
    content_ = buildContent();
    root_->addWidget(content_);
    setWindowTitle(text(model_->title()));
    // The wrapped texts take the height they need at the sheet's width.
    content_->setFixedWidth(sheetWidth);
    // The width is fixed first because the height of wrapped text depends on it. root_ has no
    // margins, so the content's height is also the dialog's.
    const int height = content_->layout()->totalHeightForWidth(sheetWidth);
    content_->setFixedHeight(height);
    setFixedHeight(height);
    // No step's button holds the focus unasked (each does work the person chooses).
    if (auto* link = content_->findChild<QLabel*>("documentationLink")) link->setFocus(Qt::OtherFocusReason);
}

// Lays out one step: the badge on the left, then title, detail and the optional `actions` below
// each other. `actions` may be null. content_ must already be the new content, since the row is
// made its child.
QWidget* SignatureRepairSheet::stepRow(int number, const QString& title, bool done, const QString& detail,
                                       QWidget* actions) {
    auto* row = new QWidget(content_);
    row->setObjectName(QString("step%1").arg(number));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(badge(number, done, row), 0, Qt::AlignTop);
    auto* inner = new QVBoxLayout;
    inner->setSpacing(6);
    auto* heading = new ThemedLabel(title, AppDialogTypography::title(),
                                    done ? SystemColors::secondaryLabel() : SystemColors::primaryLabel(), row);
    heading->setObjectName("stepTitle");
    heading->setWordWrap(true);
    inner->addWidget(heading);
    auto* body = new ThemedLabel(detail, AppDialogTypography::body(), SystemColors::secondaryLabel(), row);
    body->setObjectName("stepDetail");
    body->setWordWrap(true);
    inner->addWidget(body);
    if (actions) inner->addWidget(actions);
    // Joining the row's layout is what makes the row the parent of `actions`, which the caller
    // created under content_.
    layout->addLayout(inner, 1);
    // Title and detail are joined so that the row can be read out as one thing.
    row->setAccessibleName(title + ", " + detail);
    return row;
}

QWidget* SignatureRepairSheet::buildContent() {
    // The click handlers below capture this reference. It names the model the sheet owns, not a
    // local object, so it stays valid after this method returns.
    SignatureRepairModel& m = *model_;
    // Assigned before anything else is built, because stepRow takes its parent from content_ and
    // not from an argument.
    content_ = new QWidget(this);
    auto* layout = new QVBoxLayout(content_);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* icon = new QLabel(content_);
    icon->setObjectName("repairIcon");
    icon->setFixedSize(kIconSize, kIconSize);
    showIcon(icon, iconPath());
    header->addWidget(icon, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto* title = new ThemedLabel(text(m.title()), AppDialogTypography::title(), SystemColors::primaryLabel(), content_);
    title->setObjectName("repairTitle");
    title->setWordWrap(true);
    titles->addWidget(title);
    auto* subtitle = new ThemedLabel(localizedText("先还原应用数据，再恢复原始签名。请退出应用并连接外置盘。Moorwick 会处理备份。"),
                                     AppDialogTypography::body(), SystemColors::secondaryLabel(), content_);
    subtitle->setWordWrap(true);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    layout->addLayout(header);
    layout->addWidget(repairDivider(content_));

    // Step 1.
    QWidget* stepOneActions = nullptr;
    // With no linked container there is nothing to press, and stepRow is given null.
    if (!m.linkedContainerItems.empty()) {
        stepOneActions = new QWidget(content_);
        auto* row = new QHBoxLayout(stepOneActions);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(button(m.isRestoring ? "正在还原…" : "全部还原", m.canRestoreContainers(), stepOneActions,
                              [&m] { m.restoreAllContainerItems(); }, "restoreContainers"));
        row->addStretch();
    }
    layout->addWidget(stepRow(1, localizedText("还原容器数据"), m.stepOneDone(), text(m.stepOneDetail()), stepOneActions));
    if (m.isRestoring && !m.restoreProgressText.empty()) {
        auto* progress = new ThemedLabel(text(m.restoreProgressText), AppDialogTypography::body(),
                                         SystemColors::secondaryLabel(), content_);
        progress->setObjectName("restoreProgress");
        // 34 is the badge's 22 plus the gap of 12, which puts the text under the step's title; the
        // reinstall group uses the same indent.
        progress->setContentsMargins(34, 0, 0, 0);
        progress->setWordWrap(true);
        layout->addWidget(progress);
    }

    // Step 2.
    auto* stepTwoActions = new QWidget(content_);
    {
        // Collected first and laid out by one buttonRows call, which gets 560 - 24 - 24 - 22 - 12
        // = 478 of width. Once the signature is restored, only the recheck button and perhaps the
        // wheel remain.
        std::vector<QWidget*> actions;
        if (!m.signatureRestored) {
            actions.push_back(button("恢复原始签名", m.canRestoreSignature(), stepTwoActions, [&m] { m.restoreSignature(); },
                                     "restoreSignature"));
            if (m.hasChooseOriginal())
                actions.push_back(button("选择原版应用…", m.canChooseOriginal(), stepTwoActions,
                                         [&m] { m.chooseOfficialOriginal(); }, "chooseOriginal"));
        }
        actions.push_back(button("重新检查", m.canRecheck(), stepTwoActions, [&m] { m.recheck(); }, "recheck"));
        // The busy wheel the other sheets show while they check: a busy bar
        // this small reads as a coloured square.
        if (m.isCheckingSignature) {
            auto* busy = new SymbolLabel("progress.indicator", SystemColors::secondaryLabel(), 16, stepTwoActions);
            busy->setObjectName("signatureCheckBusy");
            actions.push_back(busy);
        }
        // Beside the step's number: the sheet's width less its margins, the badge and the gap.
        auto* rows = buttonRows(actions, sheetWidth - 24 - 24 - 22 - 12, 8);
        stepTwoActions->setLayout(rows);
    }
    layout->addWidget(stepRow(2, localizedText("恢复原始签名或从官方渠道重装"), m.signatureRestored,
                              text(m.stepTwoDetail()), stepTwoActions));

    // The reinstall group.
    if (!m.signatureRestored) {
        auto* group = new QWidget(content_);
        group->setObjectName("reinstallGroup");
        auto* groupLayout = new QVBoxLayout(group);
        groupLayout->setContentsMargins(34, 0, 0, 0);
        groupLayout->setSpacing(8);
        auto* toggle = new QToolButton(group);
        toggle->setObjectName("reinstallToggle");
        toggle->setText(localizedText("从官方渠道重装"));
        toggle->setFont(AppDialogTypography::body());
        toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        toggle->setArrowType(reinstallExpanded_ ? Qt::DownArrow : Qt::RightArrow);
        toggle->setAutoRaise(true);
        connect(toggle, &QToolButton::clicked, this, [this] { setReinstallExpanded(!reinstallExpanded_); });
        groupLayout->addWidget(toggle);
        if (reinstallExpanded_) {
            auto* note = new ThemedLabel(text(m.reinstallText()), AppDialogTypography::body(),
                                         SystemColors::secondaryLabel(), group);
            note->setWordWrap(true);
            note->setContentsMargins(0, 6, 0, 0);
            groupLayout->addWidget(note);
            // Still a source key here, as button() does the lookup. Label and click both rest on
            // the model's choice, so the handler is the same for all three cases.
            const char* label = m.reinstallAction() == SignatureRepairModel::ReinstallAction::moveBack ? textKey("迁回本地")
                                : m.reinstallAction() == SignatureRepairModel::ReinstallAction::openAppStore
                                    ? textKey("打开 App Store")
                                    : textKey("在 Finder 中显示");
            auto* row = new QHBoxLayout;
            row->addWidget(button(label, m.reinstallEnabled(), group, [&m] { m.moveBackOrReinstall(); }, "reinstall"));
            row->addStretch();
            groupLayout->addLayout(row);
        }
        layout->addWidget(group);
    }

    // Step 3.
    if (m.showsStepThree()) {
        auto* actions = new QWidget(content_);
        auto* row = new QHBoxLayout(actions);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(button("前往应用数据", m.canOpenDataDirs(), actions, [&m] { m.openDataDirs(); }, "openDataDirs"));
        row->addStretch();
        // `done` is fixed at false: this step is optional and its badge keeps the number 3.
        layout->addWidget(stepRow(3, localizedText("可选：用挂载迁移把数据放回外置盘"), false,
                                  localizedText("签名检查通过后，请先从 Finder 或 Dock 打开应用并确认数据正常，再到「应用数据」页迁移。"),
                                  actions));
    }
    // Error and warning are independent and can both be shown. Each redraw reads them from the
    // model, so they vanish once the model clears them.
    if (m.errorMessage) {
        auto* error = new ThemedLabel(text(*m.errorMessage), AppDialogTypography::body(), SystemColors::red(), content_);
        error->setObjectName("errorMessage");
        error->setWordWrap(true);
        layout->addWidget(error);
    }
    if (m.cleanupWarning) {
        auto* warning =
            new ThemedLabel(text(*m.cleanupWarning), AppDialogTypography::body(), SystemColors::orange(), content_);
        warning->setObjectName("cleanupWarning");
        warning->setWordWrap(true);
        layout->addWidget(warning);
    }
    layout->addWidget(repairDivider(content_));

    // Bottom bar.
    auto* bar = new QHBoxLayout;
    auto* link = new ThemedLinkLabel(text(DocumentationLink::pageURL("macos-27")), localizedText("查看完整说明"), content_);
    link->setObjectName("documentationLink");
    link->setFont(AppDialogTypography::body());
    // These flags make the link reachable by keyboard, which lets the label take the focus that
    // refresh and showEvent give it.
    link->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // QLabel emits linkActivated only while it does not open links itself; with true the handler
    // below would never run.
    link->setOpenExternalLinks(false);
    connect(link, &QLabel::linkActivated, this, [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); });
    bar->addWidget(link);
    bar->addStretch();
    auto* close = new StyledButton(localizedText(m.signatureRestored ? "关闭" : "以后再说"),
                                   StyledButton::Look::bordered, content_);
    close->setObjectName("closeRepair");
    // The click only tells the model; nothing here closes the dialog directly.
    connect(close, &QPushButton::clicked, this, [&m] { m.dismiss(); });
    bar->addWidget(close);
    layout->addLayout(bar);
    return content_;
}

}  // namespace moorwick
