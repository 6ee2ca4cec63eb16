/*
 * Shows the processes that hold a folder open and brings the user's answer back to whoever asked.
 * WriterInterventionPanel queues requests and shows one window at a time, with a model and a sheet
 * made for that request. A change in the model calls the sheet's rebuild(), which replaces the
 * controls, and the controls in turn only call the model. The answer reaches finish() from the
 * model or from a closed window; finish() takes the window down, calls the completion and shows
 * the next request. All of it except presentAndWait() belongs on the main thread.
 */
#include "ui/writer-resolution/WriterResolutionSheet.hpp"

#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/system/UserPaths.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/MainThreadWork.hpp"
#include "ui/kit/SheetFrame.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <future>

namespace moorwick {
namespace {

QString sheetText(const std::string& s) { return QString::fromStdString(s); }

QFrame* writerDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

// The text is cut to `width` in its middle, so a path keeps its start and its end; the caller must
// pass the room it has. The tooltip holds the full text.
ThemedLabel* elidedLine(const std::string& text, const QFont& font, DynamicColor color, int width, QWidget* parent) {
    auto* label = new ThemedLabel({}, font, std::move(color), parent);
    label->setText(label->fontMetrics().elidedText(sheetText(text), Qt::ElideMiddle, width));
    label->setToolTip(sheetText(text));
    label->setProperty("elidesText", true);
    return label;
}

// Builds one row: the check box, the first of the open paths, and the parent when it is worth
// naming. The toggle handler holds the model by reference, so the model must live as long as the
// row can be toggled.
QWidget* processRow(WriterResolutionModel& model, const WriterProcess& p, int height, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("processRow"));
    row->setFixedHeight(height);
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(1);
    auto* box = new QCheckBox(sheetText(p.displayName()), row);
    box->setObjectName(QStringLiteral("processCheckBox"));
    box->setFont(AppDialogTypography::body());
    // Set before the signal is connected: a toggle at this point would reach setSelected(), whose
    // change notice rebuilds the sheet, which would build this row again.
    box->setChecked(model.selection().count(p.pid) > 0);
    const int32_t pid = p.pid;
    QObject::connect(box, &QCheckBox::toggled, row, [&model, pid](bool on) { model.setSelected(pid, on); });
    layout->addWidget(box);
    const int indent = 22;
    if (!p.paths.empty()) {
        auto* path = elidedLine(p.paths.front(), systemFont(11), SystemColors::secondaryLabel(), 480, row);
        path->setContentsMargins(indent, 0, 0, 0);
        layout->addWidget(path);
    }
    if (WriterResolutionModel::showsParent(p)) {
        auto* parentLine = new ThemedLabel(localizedTextFormat("由 %@ 启动", {*p.parentName}), systemFont(11),
                                           SystemColors::orange(), row);
        parentLine->setContentsMargins(indent, 0, 0, 0);
        layout->addWidget(parentLine);
    }
    layout->addStretch();
    // Scripts whose marks stand above and below the letters (Thai) need taller
    // lines than the usual row height holds; the row grows to the font's own.
    row->setFixedHeight(std::max(height, layout->sizeHint().height()));
    return row;
}

// Keeps the panel's window as large as its sheet needs as the sheet's
// state changes: a restarted writer adds a line and a quit button, which a
// window held at its first size would cut off at its bottom.
class WindowFollowsSheet : public QObject {
public:
    // The sheet owns this object, so it ends with the sheet it watches. The first fit() is needed
    // because the sheet may have its size already and send no resize.
    WindowFollowsSheet(QWidget* window, QWidget* sheet) : QObject(sheet), window_(window) {
        sheet->installEventFilter(this);
        fit(sheet);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) fit(static_cast<QWidget*>(watched));
        return false;
    }

private:
    void fit(QWidget* sheet) {
        if (sheet->parentWidget() == window_) window_->setFixedSize(WriterInterventionPanel::windowSize(sheet->size()));
    }
    QWidget* window_;
};

}  // namespace

// The layout's own hint follows the texts (shorter in one language than in
// another), not the fixed width: a window sized by it would cut the sheet's
// far side, its titles and its buttons.
QSize WriterResolutionSheet::sizeHint() const { return {sheetWidth, QWidget::sizeHint().height()}; }

// The shortcuts live as long as the sheet, while the buttons they stand for are replaced at each
// rebuild; that is why Return goes through pressDefault() and not to a button directly.
WriterResolutionSheet::WriterResolutionSheet(std::shared_ptr<WriterResolutionModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName(QStringLiteral("WriterResolutionSheet"));
    setFixedWidth(sheetWidth);
    setFont(AppDialogTypography::body());
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    QObject::connect(escape, &QShortcut::activated, this, [this] { model_->cancel(); });
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, this, [this] { pressDefault(); });
    }
    model_->onChange = [this] { rebuild(); };
    rebuild();
}

// Whoever else holds the model may outlive the sheet, and a change notice must not reach a deleted
// sheet through the captured pointer.
WriterResolutionSheet::~WriterResolutionSheet() { model_->onChange = nullptr; }

// Presses the button drawn as prominent, by the same rule. While an action runs that button is
// disabled and Return does nothing; it does not fall over to the other button. With the parent
// preferred there is exactly one candidate, so the first quit button is the right one.
void WriterResolutionSheet::pressDefault() {
    if (model_->prefersQuittingSingleParentApp()) {
        if (!quits_.empty() && quits_.front()->isEnabled()) quits_.front()->click();
    } else if (terminate_ && terminate_->isEnabled()) {
        terminate_->click();
    }
}

void WriterResolutionSheet::rebuild() {
    if (body_) {
        // The old controls may be sending the signal that led here.
        body_->hide();
        body_->deleteLater();
    }
    // These pointers lead to buttons of the old body; terminate_ and cancel_ are overwritten in
    // addButtons().
    quits_.clear();
    auto& m = *model_;
    body_ = new QWidget(this);
    auto* layout = new QVBoxLayout(body_);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);
    addIntroduction(layout);
    addProcessList(layout);
    if (auto status = m.statusLine()) {
        auto* line = new ThemedLabel(sheetText(*status), AppDialogTypography::body(), SystemColors::orange(), body_);
        line->setObjectName(QStringLiteral("statusLine"));
        line->wrapping();
        layout->addWidget(line);
    }
    addParentQuits(layout);
    if (m.errorMessage()) {
        auto* error = new ThemedLabel(sheetText(*m.errorMessage()), AppDialogTypography::body(), SystemColors::red(), body_);
        error->setObjectName(QStringLiteral("errorMessage"));
        error->wrapping()->selectable();
        layout->addWidget(error);
    }
    addButtons(layout);
    outer_->addWidget(body_);
    // Shown before it is measured: a new child of a sheet already up would
    // otherwise be shown on a later turn and count for nothing until then.
    body_->show();
    sheet_frame::fitHeight(this);
}

// The title, the folder and why the processes must end.
void WriterResolutionSheet::addIntroduction(QVBoxLayout* layout) {
    auto& m = *model_;
    auto* title = new ThemedLabel(localizedText("以下进程正在使用这个目录"), AppDialogTypography::title(),
                                  SystemColors::primaryLabel(), body_);
    title->wrapping();
    layout->addWidget(title);
    // The room between the side margins of 20 that rebuild() sets: 20 + 20 = 40.
    auto* path = elidedLine(m.targetPath(), AppDialogTypography::body(), SystemColors::secondaryLabel(), sheetWidth - 40, body_);
    path->setObjectName(QStringLiteral("targetPath"));
    path->selectable();
    layout->addWidget(path);
    auto* explanation = new ThemedLabel(
        localizedText("迁移要求目录在复制期间不被写入，否则迁移后的数据可能不完整。请结束这些进程后继续；结束前建议先保存它们的工作。"),
        AppDialogTypography::body(), SystemColors::secondaryLabel(), body_);
    explanation->wrapping();
    layout->addWidget(explanation);
}

void WriterResolutionSheet::addProcessList(QVBoxLayout* layout) {
    auto& m = *model_;
    if (m.all().empty()) {
        auto* none = new ThemedLabel(localizedText("当前没有进程占用这个目录。"), AppDialogTypography::body(),
                                     SystemColors::secondaryLabel(), body_);
        none->wrapping();
        layout->addWidget(none);
    } else {
        auto* list = new QWidget();
        auto* rows = new QVBoxLayout(list);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(0);
        // The same test as in listHeight(); the two must agree, or the area's height would not fit
        // its rows.
        const bool parents = std::any_of(m.all().begin(), m.all().end(), WriterResolutionModel::showsParent);
        const int rowHeight = parents ? WriterResolutionModel::rowHeightWithParent : WriterResolutionModel::rowHeightPlain;
        int grown = 0;  // what rows taller than the usual height add
        for (size_t i = 0; i < m.all().size(); ++i) {
            QWidget* row = processRow(m, m.all()[i], rowHeight, list);
            // processRow() fixes the height, so the minimum is the row's real height: a row of 50
            // where 42 is usual adds 8.
            grown += row->minimumHeight() - rowHeight;
            rows->addWidget(row);
            if (i + 1 < m.all().size()) rows->addWidget(writerDivider(list));
        }
        rows->addStretch();
        auto* scroll = new QScrollArea(body_);
        scroll->setObjectName(QStringLiteral("processList"));
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setWidgetResizable(true);
        scroll->setWidget(list);
        // listHeight() is already capped, but the growth comes on top and needs the cap again: two
        // plain rows give 85, with 8 grown 93, while 220 + 8 goes back to 220.
        scroll->setFixedHeight(std::min(WriterResolutionModel::listHeightLimit, m.listHeight() + grown));
        layout->addWidget(scroll);
    }
}

// One button for each application whose quitting would end its writers.
void WriterResolutionSheet::addParentQuits(QVBoxLayout* layout) {
    auto& m = *model_;
    const auto candidates = m.parentCandidates();
    if (!candidates.empty()) {
        auto* row = new QHBoxLayout();
        row->setSpacing(8);
        row->addStretch();
        const bool isDefault = m.prefersQuittingSingleParentApp();
        for (const auto& name : candidates) {
            auto* quit = new StyledButton(localizedTextFormat("退出 %@ 并继续", {name}),
                                          isDefault ? StyledButton::Look::prominent : StyledButton::Look::bordered, body_);
            quit->setObjectName(QStringLiteral("quitParent"));
            quit->setEnabled(!m.busy());
            // The name is copied because `candidates` is gone when the click comes. The action
            // rebuilds the sheet, this button included, while the click is still being handled.
            QObject::connect(quit, &QPushButton::clicked, this, [this, name] { model_->quitParentAndRetry(name); });
            quits_.push_back(quit);
            row->addWidget(quit);
        }
        row->addStretch();
        layout->addLayout(row);
    }
}

void WriterResolutionSheet::addButtons(QVBoxLayout* layout) {
    auto& m = *model_;
    auto* buttons = new QHBoxLayout();
    auto* all = new StyledButton(localizedText("全选"), StyledButton::Look::bordered, body_);
    all->setObjectName(QStringLiteral("selectAll"));
    QObject::connect(all, &QPushButton::clicked, this, [this] { model_->selectAll(); });
    auto* none = new StyledButton(localizedText("全不选"), StyledButton::Look::bordered, body_);
    none->setObjectName(QStringLiteral("selectNone"));
    QObject::connect(none, &QPushButton::clicked, this, [this] { model_->selectNone(); });
    cancel_ = new StyledButton(localizedText("取消"), StyledButton::Look::bordered, body_);
    cancel_->setObjectName(QStringLiteral("cancel"));
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] { model_->cancel(); });
    // The opposite of the quit button's rule, so one button at a time is prominent and Return
    // presses that one.
    const bool terminateIsDefault = !m.prefersQuittingSingleParentApp();
    // The busy state covers both actions, so this title also shows while a parent is being quit.
    terminate_ = new StyledButton(m.busy() ? localizedText("正在结束…") : localizedText("结束所选并继续"),
                                  terminateIsDefault ? StyledButton::Look::prominent : StyledButton::Look::bordered, body_);
    terminate_->setObjectName(QStringLiteral("terminateSelected"));
    terminate_->setEnabled(m.canTerminate());
    QObject::connect(terminate_, &QPushButton::clicked, this, [this] { model_->terminateSelected(); });
    // The sheet's width is fixed; where the four titles do not fit on one
    // line (longer languages), the selection buttons take a line of their own.
    const int room = sheetWidth - layout->contentsMargins().left() - layout->contentsMargins().right();
    // A button line without a spacing of its own takes the sheet column's once it is added there.
    const int gap = buttons->spacing() >= 0   ? buttons->spacing()
                    : layout->spacing() >= 0 ? layout->spacing()
                                             : style()->layoutSpacing(QSizePolicy::PushButton, QSizePolicy::PushButton,
                                                                      Qt::Horizontal);
    // Four buttons have three gaps. With the sheet column's spacing of 14 that is 3 * 14 + 24 = 66
    // before the titles are added.
    int needed = 3 * gap + 24;  // and the least room the stretch between the pairs keeps
    for (QWidget* button : {static_cast<QWidget*>(all), static_cast<QWidget*>(none), static_cast<QWidget*>(cancel_),
                            static_cast<QWidget*>(terminate_)})
        needed += button->sizeHint().width();
    buttons->addWidget(all);
    buttons->addWidget(none);
    buttons->addStretch();
    // The first pair becomes a line of its own, and the stretch pushes the second pair to the end
    // of the next.
    if (needed > room) {
        layout->addLayout(buttons);
        buttons = new QHBoxLayout();
        buttons->addStretch();
    }
    buttons->addWidget(cancel_);
    buttons->addWidget(terminate_);
    layout->addLayout(buttons);
}

CloseReportingWindow::CloseReportingWindow(QWidget* parent) : QWidget(parent, Qt::Window) {}

// Reports a close once. The flag is set before the callback, so a close that arrives during it is
// not reported again.
void CloseReportingWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    if (didReportClose_) return;
    didReportClose_ = true;
    if (onClose) onClose();
}

// Created on first use and not deleted at program exit, when the Qt application may be gone
// already.
WriterInterventionPanel& WriterInterventionPanel::shared() {
    static WriterInterventionPanel* panel = new WriterInterventionPanel();
    return *panel;
}

// Asked once per request when its window is built; a window already open keeps the services it
// has. An empty factory means the live services.
void WriterInterventionPanel::setServicesFactory(std::function<WriterResolutionModel::Services()> factory) {
    servicesFactory_ = std::move(factory);
}

// A side below its minimum is not raised to that minimum but to a larger default: 470 x 300 gives
// 560 x 300, and 600 x 200 gives 600 x 520.
QSize WriterInterventionPanel::windowSize(QSize fitting) {
    return {fitting.width() < 480 ? 560 : fitting.width(), fitting.height() < 240 ? 520 : fitting.height()};
}

void WriterInterventionPanel::present(const std::string& targetPath, std::vector<WriterProcess> processes,
                                      std::function<void(bool)> completion) {
    AppLogger::shared().logContext("占用处理界面请求", {{"path", targetPath}, {"count", std::to_string(processes.size())}},
                                   LogLevel::info);
    pending_.push_back({targetPath, std::move(processes), std::move(completion)});
    drainIfIdle();
}

// Blocks the calling thread until the user has answered. It must not be called on the main thread:
// the answer needs that thread's event loop, which the wait would hold up for good. The promise is
// shared because std::function needs a copyable closure, and it is set once, as finish() gives up
// the completion before calling it.
bool WriterInterventionPanel::presentAndWait(const std::string& targetPath, std::vector<WriterProcess> processes) {
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    runOnMainThread([this, targetPath, processes = std::move(processes), answer]() mutable {
        present(targetPath, std::move(processes), [answer](bool proceed) { answer->set_value(proceed); });
    });
    return future.get();
}

// current_ doubles as the mark that a request is on screen; finish() clears it and calls here
// again.
void WriterInterventionPanel::drainIfIdle() {
    if (current_ || pending_.empty()) return;
    Request request = std::move(pending_.front());
    pending_.pop_front();
    current_ = std::move(request.completion);
    const uint64_t id = nextRequest_++;
    currentRequest_ = id;
    auto services = servicesFactory_ ? servicesFactory_() : WriterResolutionModel::Services::live(user_paths::home());
    // A report that arrives after its request ended (an action still running
    // when the user gave up) carries the old id and changes nothing.
    auto model = WriterResolutionModel::make(request.path, std::move(request.processes),
                                             [this, id](bool proceed) { finish(proceed, id); }, std::move(services));
    auto* window = new CloseReportingWindow();
    window->setObjectName(QStringLiteral("WriterInterventionWindow"));
    window->setWindowTitle(localizedText("目录仍被占用"));
    window->setWindowFlag(Qt::WindowStaysOnTopHint);
    window->setWindowFlag(Qt::WindowMinimizeButtonHint, false);
    window->setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    window->setLayoutDirection(interfaceLayoutDirection());
    sheet_frame::apply(window);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* sheet = new WriterResolutionSheet(model, window);
    layout->addWidget(sheet);
    // Takes the height the window has beyond the sheet, so the sheet stays at the top.
    layout->addStretch();
    // Gives the window its size, so it must come before the centring below. The sheet owns it.
    new WindowFollowsSheet(window, sheet);
    window->onClose = [this, id] { finish(false, id); };
    if (auto* screen = QApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - QPoint(window->width() / 2, window->height() / 2));
    window_ = window;
    sheet_ = sheet;
    window->show();
    window->raise();
    window->activateWindow();
    AppLogger::shared().logContext("占用处理界面已展示",
                                   {{"path", request.path}, {"visible", window->isVisible() ? "1" : "0"}}, LogLevel::info);
}

// Ends the request on screen and passes the answer on. If request 3 was cancelled while its action
// ran and request 4 is showing, a late true for 3 is turned away here instead of answering for 4.
void WriterInterventionPanel::finish(bool proceed, uint64_t request) {
    if (request != currentRequest_ || !current_) return;
    AppLogger::shared().logContext("占用处理界面结束", {{"proceed", proceed ? "1" : "0"}}, LogLevel::info);
    if (auto* old = window_) {
        window_ = nullptr;
        sheet_ = nullptr;
        // Hidden, not closed, so it sends no close report afterwards.
        old->onClose = nullptr;
        old->hide();
        // This often runs inside a signal or close event of the same window, so the window may
        // only be deleted later.
        old->deleteLater();
    }
    // The state is cleared before the completion runs, since the completion may call present()
    // again; that shows the next request at once, and the last call below then finds one showing
    // and returns.
    auto completion = std::move(current_);
    current_ = nullptr;
    currentRequest_ = 0;
    if (completion) completion(proceed);
    drainIfIdle();
}

}  // namespace moorwick
