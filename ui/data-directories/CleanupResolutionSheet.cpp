/*
 * Shows what a CleanupResolutionModel currently holds and turns clicks into calls on it or on the
 * callbacks of its inputs. The constructor builds the parts that stay: heading, scroll area, error
 * line and footer. rebuild() empties and refills the scrolled list, once at the end of
 * construction and again whenever the model calls onChange, so nothing in the list may keep state
 * of its own. The model's busy flag disables the controls here and also stops the dialog's
 * reject(). The model is shared and can outlive the sheet, which is why the destructor detaches
 * the callback.
 */
#include "ui/data-directories/CleanupResolutionSheet.hpp"

#include "ui/kit/InterfaceText.hpp"

#include "core/l10n/Localization.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/FittedText.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/kit/SheetFrame.hpp"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QStyle>
#include <QMenu>
#include <QScrollArea>
#include <QVBoxLayout>

namespace moorwick {
namespace {

using interface_text::q;
using interface_text::translated;

QFrame* resolutionDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    return line;
}

// A path the person may select, with "复制路径" in its context menu.
class PathLabel : public ThemedLabel {
public:
    // The text is fitted to the width a row really has: the sheet less its two 20-pixel margins,
    // the scroll bar and 4 pixels of slack. With a scroll bar 16 pixels wide that is 620 - 40 - 16
    // - 4 = 560. A change to the margins set in the sheet's constructor has to be carried into the
    // 40 here.
    PathLabel(const std::string& path, QWidget* parent)
        : ThemedLabel(q(path), AppDialogTypography::body(), SystemColors::secondaryLabel(), parent), path_(path) {
        wrapping();
        selectable();
        // A path with no break in it must not widen the sheet past its edge.
        setFittedText(this, displayedPath(q(path)),
                      CleanupResolutionSheet::sheetWidth - 40 - style()->pixelMetric(QStyle::PM_ScrollBarExtent) - 4);
        // Under this policy Qt hands a right click to contextMenuEvent(), where the override below
        // puts its own menu in place of the label's standard one.
        setContextMenuPolicy(Qt::DefaultContextMenu);
    }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override {
        QMenu menu(this);
        // Copies path_, the string as it was given, and not the label's text, which has passed
        // through displayedPath() and the fitting.
        menu.addAction(translated("复制路径"), [path = path_] {
            QClipboard* clipboard = QApplication::clipboard();
            clipboard->clear();
            clipboard->setText(q(path));
        });
        menu.exec(event->globalPos());
    }

private:
    std::string path_;
};

}  // namespace

// The callback `dismiss` closes whatever holds the sheet and may be empty; each use here checks
// for that.
CleanupResolutionSheet::CleanupResolutionSheet(std::shared_ptr<CleanupResolutionModel> model,
                                               std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), dismiss_(std::move(dismiss)),
      keepSheet_(std::make_unique<WarningSheetHost>(this)) {
    setObjectName("cleanupResolutionSheet");
    // The size does not follow the contents: a longer list scrolls, so the dialog never resizes
    // when rebuild() adds or removes rows.
    setFixedSize(sheetWidth, sheetHeight);
    setFont(AppDialogTypography::body());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    auto* header = new QHBoxLayout();
    header->addWidget(new ThemedLabel(q(model_->inputs().title), AppDialogTypography::title(), SystemColors::primaryLabel(), this));
    header->addStretch(1);
    permissions_ = new StyledButton(translated("检查权限"), StyledButton::Look::bordered, this);
    permissions_->setObjectName("checkPermissions");
    // Closes first and calls the host second, so whatever the host opens does not appear beneath
    // this sheet. The handler still reads model_ after dismiss_ returns, so dismiss_ must not
    // delete the sheet on the spot; the dialog's accept() is what it runs here.
    connect(permissions_, &QPushButton::clicked, this, [this] {
        if (dismiss_) dismiss_();
        if (model_->inputs().onPermissions) model_->inputs().onPermissions();
    });
    header->addWidget(permissions_);
    column->addLayout(header);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Always on, so the width left for rows is the same for short and long lists; PathLabel
    // subtracts the bar's width without asking whether it is shown.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    body_ = new QWidget(scroll);
    list_ = new QVBoxLayout(body_);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(16);
    scroll->setWidget(body_);
    // The only stretch in the column: the list takes all the height that the heading, the error
    // line and the footer leave, and gives some up when the error line appears.
    column->addWidget(scroll, 1);
    error_ = (new ThemedLabel(QString(), AppDialogTypography::body(), SystemColors::red(), this))->wrapping()->selectable();
    column->addWidget(error_);
    auto* footer = new QHBoxLayout();
    showAll_ = new StyledButton(translated("查看全部待处理项"), StyledButton::Look::bordered, this);
    // Unlike its neighbours, this button does not dismiss the sheet itself; closing it is left to
    // the callback.
    connect(showAll_, &QPushButton::clicked, this, [this] {
        if (model_->inputs().onShowAll) model_->inputs().onShowAll();
    });
    footer->addWidget(showAll_);
    retryAll_ = new StyledButton(translated("重试所有待处理项"), StyledButton::Look::bordered, this);
    retryAll_->setObjectName("retryAll");
    connect(retryAll_, &QPushButton::clicked, this, [this] {
        if (dismiss_) dismiss_();
        if (model_->inputs().onRetryAll) model_->inputs().onRetryAll();
    });
    footer->addWidget(retryAll_);
    footer->addStretch(1);
    done_ = new StyledButton(translated("完成"), StyledButton::Look::prominent, this);
    done_->setObjectName("done");
    // The sheet opens on its closing button, not on the permissions at its top.
    setFocusProxy(done_);
    done_->setFocus();
    connect(done_, &QPushButton::clicked, this, [this] {
        if (dismiss_) dismiss_();
    });
    footer->addWidget(done_);
    column->addLayout(footer);
    std::weak_ptr<CleanupResolutionModel> weak = model_;
    // The callback holds a bare `this`, and the model has room for one callback, so a model serves
    // one sheet at a time. It is set before the first rebuild().
    model_->onChange = [this] { rebuild(); };
    rebuild();
}

// Without this a model still held elsewhere would call rebuild() on a destroyed sheet at its next
// change.
CleanupResolutionSheet::~CleanupResolutionSheet() { model_->onChange = nullptr; }

// Draws the list anew from the model instead of patching it, then brings the error line, the
// footer and the enabled state into step. It can run inside the click handler of a button it is
// about to remove, when the model reports a change during press() or forget().
void CleanupResolutionSheet::rebuild() {
    // The map points at buttons of the old rows, so it is emptied before those rows go;
    // transferRow() fills it again.
    buttons_.clear();
    while (QLayoutItem* item = list_->takeAt(0)) {
        // deleteLater() and not delete, since the row may hold the very button whose click led
        // here. The layout item is separate from its widget and is freed at once; the closing
        // stretch is an item with no widget.
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    const auto& in = model_->inputs();
    const auto transfers = model_->shownTransfers();
    if (model_->isEmpty())
        list_->addWidget((new ThemedLabel(translated("未找到待处理的迁移记录，可能已由后台完成收尾。请关闭窗口后刷新应用列表。"),
                                          AppDialogTypography::body(), SystemColors::secondaryLabel(), body_))
                             ->wrapping());
    // Dividers stand only between transfers, so three transfers get two. In the later sections
    // each entry brings its own divider in front instead.
    for (size_t i = 0; i < transfers.size(); ++i) {
        list_->addWidget(transferRow(transfers[i], body_));
        if (i + 1 < transfers.size()) list_->addWidget(resolutionDivider(body_));
    }
    for (const auto& text : in.remountInterventions)
        list_->addWidget((new ThemedLabel(q(text), AppDialogTypography::body(), SystemColors::primaryLabel(), body_))
                             ->wrapping()
                             ->selectable());
    for (const auto& cleanup : in.pendingCleanups) {
        list_->addWidget(resolutionDivider(body_));
        auto* box = new QWidget(body_);
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        column->addWidget(new ThemedLabel(q(cleanup.mountRecord.appName), AppDialogTypography::title(), SystemColors::primaryLabel(), box));
        column->addWidget((new ThemedLabel(translated("数据操作尚未完成，现有文件已保留。请退出关联应用，连接并解锁外置盘后重试。"),
                                           AppDialogTypography::body(), SystemColors::secondaryLabel(), box))
                              ->wrapping());
        column->addWidget(retainedPath(cleanup.localPath, box));
        // The staging path is optional and gets a line only when the record has one; the local and
        // external paths are shown in each case.
        if (cleanup.restoreStagingPath) column->addWidget(retainedPath(*cleanup.restoreStagingPath, box));
        column->addWidget(retainedPath(cleanup.mountRecord.externalRootPath, box));
        list_->addWidget(box);
    }
    for (const auto& folder : in.unpairedFolders) {
        list_->addWidget(resolutionDivider(body_));
        auto* box = new QWidget(body_);
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        column->addWidget(new ThemedLabel(q(folder.name), AppDialogTypography::title(), SystemColors::primaryLabel(), box));
        for (const auto& note : folder.notes)
            column->addWidget(
                (new ThemedLabel(q(note), AppDialogTypography::body(), SystemColors::secondaryLabel(), box))->wrapping()->selectable());
        column->addWidget(retainedPath(folder.location, box));
        auto* restore = new StyledButton(translated("恢复目录配对"), StyledButton::Look::bordered, box);
        restore->setObjectName("restorePair");
        // The sheet's lists are what it was given: it closes, and the pair's page takes over.
        connect(restore, &QPushButton::clicked, this, [this, id = folder.operationID] {
            // The identifier was copied into the handler, so it does not depend on the model's
            // list still holding this folder at the time of the click.
            if (dismiss_) dismiss_();
            if (model_->inputs().onRestorePair) model_->inputs().onRestorePair(id);
        });
        auto* row = new QHBoxLayout();
        row->addWidget(restore);
        row->addStretch(1);
        column->addLayout(row);
        list_->addWidget(box);
    }
    for (const auto& record : model_->unreadableItems()) {
        list_->addWidget(resolutionDivider(body_));
        auto* box = new QWidget(body_);
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        column->addWidget(new ThemedLabel(q(record.name), AppDialogTypography::title(), SystemColors::primaryLabel(), box));
        for (const auto& note : record.notes)
            column->addWidget(
                (new ThemedLabel(q(note), AppDialogTypography::body(), SystemColors::secondaryLabel(), box))->wrapping()->selectable());
        // An unreadable record may have no location, and an empty path would leave a blank line
        // with a copy menu.
        if (!record.location.empty()) column->addWidget(retainedPath(record.location, box));
        auto* forget = new StyledButton(translated("忘记此记录"), StyledButton::Look::bordered, box);
        forget->setObjectName("forgetRecord");
        // The sheet stays open here; the entry leaves the list when the model next calls onChange.
        connect(forget, &QPushButton::clicked, this, [this, key = record.operationID] { model_->forget(key); });
        auto* row = new QHBoxLayout();
        row->addWidget(forget);
        row->addStretch(1);
        column->addLayout(row);
        list_->addWidget(box);
    }
    for (const auto& material : in.preservedMaterials) {
        list_->addWidget(resolutionDivider(body_));
        auto* box = new QWidget(body_);
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        column->addWidget(new ThemedLabel(q(material.appName), AppDialogTypography::title(), SystemColors::primaryLabel(), box));
        column->addWidget(
            (new ThemedLabel(q(material.reason), AppDialogTypography::body(), SystemColors::primaryLabel(), box))->wrapping()->selectable());
        column->addWidget(retainedPath(material.originalPath, box));
        for (const auto& path : CleanupResolutionModel::otherPaths(material)) column->addWidget(retainedPath(path, box));
        list_->addWidget(box);
    }
    // Pushes a short list to the top. It was taken out with the other items above, so it has to be
    // added again on each pass, after the last row.
    list_->addStretch(1);
    error_->setVisible(model_->errorMessage().has_value());
    error_->setText(q(model_->errorMessage().value_or("")));
    showAll_->setVisible(static_cast<bool>(in.onShowAll));
    retryAll_->setVisible(model_->showsRetryAll());
    const bool busy = model_->busy();
    // Disabling body_ disables the buttons in the rows too, because Qt applies it to all child
    // widgets, so the rows need no handling of their own.
    for (QWidget* control : std::initializer_list<QWidget*>{permissions_, showAll_, retryAll_, done_, body_})
        control->setEnabled(!busy);
    // A confirmation request is used up when it is shown: it is copied out and cleared in the
    // model before setRequest(), so a further rebuild() does not raise the same question twice.
    auto& keep = model_->keepConfirmationRequest();
    if (keep) {
        WarningSheetRequest request = *keep;
        keep.reset();
        keepSheet_->setRequest(request);
    }
}

// Builds one transfer's box from the texts and buttons the model works out in row(); optional
// texts that are absent take no space. The caller places the box in a layout.
QWidget* CleanupResolutionSheet::transferRow(const DataTransferRecord& record, QWidget* parent) {
    const auto row = model_->row(record);
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* top = new QHBoxLayout();
    top->addWidget(new ThemedLabel(q(row.appName), AppDialogTypography::title(), SystemColors::primaryLabel(), box));
    top->addStretch(1);
    if (row.badge) top->addWidget(new ThemedLabel(q(*row.badge), AppDialogTypography::body(), SystemColors::secondaryLabel(), box));
    column->addLayout(top);
    column->addWidget((new ThemedLabel(q(row.dataText), AppDialogTypography::body(), SystemColors::primaryLabel(), box))
                          ->wrapping()
                          ->selectable());
    // The list holds pointers to the two optionals: the first dereference asks whether there is a
    // text, the second reads it.
    for (const auto* text : {&row.administratorNote, &row.reason})
        if (*text)
            column->addWidget((new ThemedLabel(q(**text), AppDialogTypography::body(), SystemColors::primaryLabel(), box))
                                  ->wrapping()
                                  ->selectable());
    if (row.statusText)
        column->addWidget(
            (new ThemedLabel(q(*row.statusText), AppDialogTypography::body(), SystemColors::secondaryLabel(), box))->wrapping());
    if (row.retainedText)
        column->addWidget((new ThemedLabel(q(*row.retainedText), AppDialogTypography::body(), SystemColors::secondaryLabel(), box))
                              ->wrapping()
                              ->selectable());
    auto* buttons = new QHBoxLayout();
    for (const auto& b : row.buttons) {
        auto* button = new StyledButton(q(b.title), StyledButton::Look::bordered, box);
        const auto kind = b.kind;
        // The record is captured by copy, because the row outlives the local list in rebuild()
        // that it came from. dismiss_ goes along so that the model can close the sheet itself.
        connect(button, &QPushButton::clicked, this, [this, record, kind] { model_->press(record, kind, dismiss_); });
        buttons->addWidget(button);
        // Keyed by transfer and kind, so a row must not offer the same kind twice: the later
        // button would replace the earlier one in the map.
        buttons_[{record.operationID, static_cast<int>(kind)}] = button;
    }
    buttons->addStretch(1);
    column->addLayout(buttons);
    return box;
}

QWidget* CleanupResolutionSheet::retainedPath(const std::string& path, QWidget* parent) { return new PathLabel(path, parent); }

// The pointer is good only until the next rebuild(), so look it up again after each change.
QPushButton* CleanupResolutionSheet::button(const std::string& operationID, CleanupResolutionModel::ButtonKind kind) const {
    auto found = buttons_.find({operationID, static_cast<int>(kind)});
    return found == buttons_.end() ? nullptr : found->second;
}

CleanupResolutionDialog::CleanupResolutionDialog(std::shared_ptr<CleanupResolutionModel> model, QWidget* window)
    : QDialog(window, Qt::Sheet) {
    setWindowModality(Qt::WindowModal);
    sheet_frame::apply(this);
    // The title is read before the model is moved into the sheet below; after the move `model` is
    // null.
    setWindowTitle(q(model->inputs().title));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The dialog takes its size from its layout, and so from the sheet's fixed size, and the
    // person cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    sheet_ = new CleanupResolutionSheet(std::move(model), [this] { accept(); }, this);
    layout->addWidget(sheet_);
}

// Escape and the window's close button both arrive here in Qt, and both are ignored while the
// model is busy. accept(), which dismiss_ runs, is not held back by this check.
void CleanupResolutionDialog::reject() {
    if (sheet_->model().busy()) return;
    QDialog::reject();
}

}  // namespace moorwick
