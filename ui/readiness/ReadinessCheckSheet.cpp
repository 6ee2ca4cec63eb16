/*
 * Shows which copy of the program is running and, below it, the readiness checklist, as a
 * fixed-size sheet inside a modal dialog. The dialog gives the sheet a dismiss function that
 * closes the dialog; the sheet passes it to the close button and also runs it before
 * onOpenSettings when the checklist reports that settings are opened. The model and services
 * travel from the dialog through the sheet to the checklist, while the application description
 * stops at the card above it. The path on that card is a text field that reports its height for a
 * given width.
 */
#include "ui/readiness/ReadinessCheckSheet.hpp"

#include "platform/processes/ExecutablePath.hpp"
#include "platform/workspace/FileViewer.hpp"
#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/kit/FittingScrollArea.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/SheetCloseButton.hpp"
#include "ui/readiness/ReadinessCard.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/SheetFrame.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QTextDocument>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

namespace moorwick {

// Without scroll bars, lines outside the widget would be hard to reach, so the layout has to grant
// the full height from heightForWidth. The zero document margin makes that the height of the lines
// alone, and the Minimum vertical policy makes the hint a floor.
PathText::PathText(const QString& path, QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    document()->setDocumentMargin(0);
    // A path has no spaces to break at: it may end a line anywhere.
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setFont(AppDialogTypography::body());
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    setPlainText(path);
    recolor();
}

// Measures a clone, because setting a text width on the shown document would lay it out anew
// during a mere size query. Rounding up keeps the last line whole: a height of 33.2 becomes 34.
int PathText::heightForWidth(int width) const {
    std::unique_ptr<QTextDocument> measure(document()->clone());
    measure->setTextWidth(width);
    return int(std::ceil(measure->size().height()));
}

// Measures at the current width but never below 120, so a very narrow field does not ask for a
// very tall hint. At 80 pixels the height is the one for 120; at 400 it is the one for 400.
QSize PathText::sizeHint() const {
    const int width = std::max(120, this->width());
    return {width, heightForWidth(width)};
}

// The width is a constant 60, so the field may shrink, while the height still covers the lines at
// the current width, or at 60 if that is less.
QSize PathText::minimumSizeHint() const { return {60, heightForWidth(std::max(60, width()))}; }

void PathText::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    // Both hints depend on the current width, so a new width makes the ones the layout knows
    // stale. Told so, it asks again, and the field follows its number of lines.
    updateGeometry();
}

void PathText::changeEvent(QEvent* event) {
    QTextEdit::changeEvent(event);
    // The setPalette call in recolor raises this same event; recoloring_ marks that case and stops
    // the recursion. A palette change from elsewhere passes and picks the label colour anew.
    if (event->type() == QEvent::PaletteChange && !recoloring_) recolor();
}

// The palette is written only when the text colour differs, which spares a needless change event.
// Any new way out of this function must reset recoloring_ too, or later palette changes would be
// ignored.
void PathText::recolor() {
    recoloring_ = true;
    QPalette p = palette();
    const QColor c = SystemColors::primaryLabel().resolve(appearanceOf(p));
    if (p.color(QPalette::Text) != c) {
        p.setColor(QPalette::Text, c);
        p.setColor(QPalette::Base, Qt::transparent);
        setPalette(p);
    }
    recoloring_ = false;
}

// The parameter is moved into application_ before the body runs, so the body reads the member.
// Labels and buttons all work from that one copy, which stays the same for the life of the card.
RunningApplicationCard::RunningApplicationCard(LaunchReadinessChecker::RunningApplication application, QWidget* parent)
    : QWidget(parent), application_(std::move(application)) {
    setObjectName(QStringLiteral("RunningApplicationCard"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new CardBackground(0.03, this);
    outer->addWidget(card);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(10);

    auto* titleLine = new QHBoxLayout();
    titleLine->setSpacing(6);
    titleLine->addWidget(new SymbolLabel("app.badge.checkmark", SystemColors::primaryLabel(), 16, card));
    titleLine->addWidget(new ThemedLabel(localizedText("当前运行的 Moorwick"), AppDialogTypography::title(),
                                         SystemColors::primaryLabel(), card));
    titleLine->addStretch(1);
    layout->addLayout(titleLine);

    version_ = new ThemedLabel(localizedTextFormat("版本 %@（构建 %@）", {application_.version, application_.build}),
                               AppDialogTypography::body(), SystemColors::primaryLabel(), card);
    version_->setObjectName(QStringLiteral("version"));
    layout->addWidget(version_);
    path_ = new PathText(QString::fromStdString(application_.url), card);
    path_->setObjectName(QStringLiteral("path"));
    layout->addWidget(path_);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(12);
    reveal_ = new StyledButton(localizedText("在 Finder 中显示"), StyledButton::Look::bordered, card);
    reveal_->setObjectName(QStringLiteral("reveal"));
    connect(reveal_, &QPushButton::clicked, this, [this] { revealInFileViewer({application_.url}); });
    copy_ = new StyledButton(localizedText("复制路径"), StyledButton::Look::bordered, card);
    copy_->setObjectName(QStringLiteral("copyPath"));
    // Copies the whole stored path, whatever part of the text field is selected.
    connect(copy_, &QPushButton::clicked, this, [this] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(QString::fromStdString(application_.url));
    });
    for (auto* b : {reveal_, copy_}) b->setFont(systemFont(12));
    buttons->addWidget(reveal_);
    buttons->addWidget(copy_);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    auto* note = new ThemedLabel(
        localizedText("检查针对当前进程，无法直接比对系统授权列表中的版本。若已开启但仍被拒绝，请将此处的 Moorwick "
                      "重新添加到「完全磁盘访问权限」，退出重开后再检查。"),
        AppDialogTypography::body(), SystemColors::secondaryLabel(), card);
    note->wrapping();
    layout->addWidget(note);
}

// When there is no bundle path, the path of the executable takes its place. The argument of
// value_or is evaluated either way, so currentExecutablePath runs in both cases.
LaunchReadinessChecker::RunningApplication ReadinessCheckSheet::runningApplication() {
    return LaunchReadinessChecker::RunningApplication(currentBundlePath().value_or(currentExecutablePath()));
}

// The close button and the settings callback both need dismiss, so it is copied and not moved. The
// options, model and services are moved into the checklist near the end and must not be read after
// that.
ReadinessCheckSheet::ReadinessCheckSheet(std::function<void()> dismiss, std::function<void()> onOpenSettings,
                                         std::shared_ptr<ReadinessCheckModel> model, ReadinessCheckView::Services services,
                                         std::optional<LaunchReadinessChecker::RunningApplication> application,
                                         QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("ReadinessCheckSheet"));
    setFixedSize(sheetWidth, sheetHeight);
    setFont(AppDialogTypography::body());
    auto* layout = new QVBoxLayout(this);
    // These margins leave 512 of the 560 pixels of width for the header and the scroll area. The
    // sheet cannot grow, so longer content has to scroll.
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(20);

    auto* header = new QHBoxLayout();
    header->addWidget(new SymbolLabel("checkmark.shield", SystemColors::blue(), 22, this));
    header->addWidget(new ThemedLabel(localizedText("准备情况"), AppDialogTypography::title(), SystemColors::primaryLabel(), this));
    header->addStretch(1);
    close_ = sheetCloseButton("xmark.circle.fill", 44, QSize(22, 22), dismiss, this);
    header->addWidget(close_);
    layout->addLayout(header);

    auto* scroll = new FittingScrollArea(this);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    // A description passed in wins; without one the card describes the running process.
    card_ = new RunningApplicationCard(application ? *application : runningApplication(), content);
    column->addWidget(card_);
    ReadinessCheckView::Options options;
    options.refreshPlacement = ReadinessCheckView::RefreshPlacement::top;
    options.isEmbedded = false;
    options.showsLegacyPermissionReset = true;
    // The settings guide floats beside the Settings window: the sheet leaves first.
    options.onOpenSettings = [dismiss, onOpenSettings] {
        if (dismiss) dismiss();
        // The callback holds its own copies of both functions, and either may be empty. The
        // dialog's dismiss only schedules deletion for the event loop, so this callback still
        // exists when the second call runs.
        if (onOpenSettings) onOpenSettings();
    };
    checklist_ = new ReadinessCheckView(std::move(options), std::move(model), std::move(services), content);
    column->addWidget(checklist_);
    // Keeps the card and the checklist at the top when together they are shorter than the scroll
    // area.
    column->addStretch(1);
    scroll->setContent(content);
    layout->addWidget(scroll, 1);
}

// Create it with new, since it deletes itself when it ends. Without a window there is none to
// block, so the dialog then blocks the whole application.
ReadinessCheckDialog::ReadinessCheckDialog(QWidget* window, std::function<void()> onOpenSettings,
                                           std::shared_ptr<ReadinessCheckModel> model,
                                           ReadinessCheckView::Services services,
                                           std::optional<LaunchReadinessChecker::RunningApplication> application)
    : QDialog(window) {
    setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    // A call to close() leads to deletion both through this attribute and through the finished
    // signal connected below; repeated deleteLater requests still delete the object once.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(localizedText("准备情况"));
    sheet_frame::apply(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Escape reaches QDialog::reject, which closes the sheet like its close button.
    sheet_ = new ReadinessCheckSheet([this] { close(); }, std::move(onOpenSettings), std::move(model),
                                     std::move(services), std::move(application), this);
    layout->addWidget(sheet_);
    // The sheet fixed its own size in its constructor, so size() already answers 560 by 600 before
    // anything is shown.
    setFixedSize(sheet_->size());
    // Escape ends the dialog without closing it: it goes away either way.
    connect(this, &QDialog::finished, this, &QObject::deleteLater);
}

// The constructor's defaults apply: a null model, the live services and a card for the running
// program. The caller must neither delete the returned dialog nor use the pointer once the dialog
// has ended.
ReadinessCheckDialog* ReadinessCheckDialog::present(QWidget* window, std::function<void()> onOpenSettings) {
    auto* dialog = new ReadinessCheckDialog(window, std::move(onOpenSettings));
    dialog->open();
    return dialog;
}

}  // namespace moorwick
