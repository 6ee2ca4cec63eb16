/*
 * Shows the updater's state and passes the user's choices to it. The status column and the button
 * row each complete their services, observe both the updater and the busy state, and redraw from
 * current values on every notice, so neither keeps a copy of the state. A button press only calls
 * the updater and changes no widget itself. The button row can hold a status column, which
 * observes on its own.
 */
#include "ui/update/UpdateViews.hpp"

#include "tasks/AppOperationState.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/InterfaceObservation.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/AppTypography.hpp"
#include "updates/AppUpdateController.hpp"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>

namespace moorwick {

// Fills only the pointers left null, so completing an already complete set changes nothing. The
// pointers are not owned: both services must outlive the views, whose destructors still call them.
UpdateViewServices UpdateViewServices::completed() const {
    UpdateViewServices s = *this;
    if (!s.updater) s.updater = &AppUpdateController::shared();
    if (!s.operations) s.operations = &AppOperationState::shared();
    return s;
}

AppUpdateErrorRow::AppUpdateErrorRow(const QString& message, QWidget* parent)
    : ThemedLabel(QString(), parent ? parent->font() : QFont(), SystemColors::red(), parent) {
    setObjectName("updateError");
    // With the width hint ignored, a long message cannot widen the layout; it is cut to the width
    // the row is given.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setMessage(message);
}

void AppUpdateErrorRow::setMessage(const QString& message) {
    message_ = message;
    setToolTip(message);
    elide();
}

void AppUpdateErrorRow::resizeEvent(QResizeEvent* event) {
    ThemedLabel::resizeEvent(event);
    elide();
}

// Works from the stored message rather than the text on screen, so a row that grows wider gets its
// cut words back.
void AppUpdateErrorRow::elide() {
    // One line, cut at the end; the whole message is the help text.
    QString line = message_;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    setText(fontMetrics().elidedText(line, Qt::ElideRight, std::max(width(), 1)));
}

GitHubUpdateStatus::GitHubUpdateStatus(UpdateViewServices services, QWidget* parent)
    : QWidget(parent), services_(services.completed()) {
    setObjectName("updateStatus");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    error_ = new AppUpdateErrorRow(QString(), this);
    column->addWidget(error_);
    text_ = new ThemedLabel(QString(), font(), SystemColors::secondaryLabel(), this);
    text_->setObjectName("updateStatusText");
    column->addWidget(text_);
    bar_ = new QProgressBar(this);
    bar_->setTextVisible(false);
    // Thousandths, to match the scaling in refresh.
    bar_->setRange(0, 1000);
    bar_->setFixedHeight(6);
    column->addWidget(bar_);
    updaterObserver_ = services_.updater->addObserver([this] { refresh(); });
    operationsObserver_ = services_.operations->addObserver(coalescedOnInterface(this, [this] { refresh(); }));
    // The observers report later changes; this first call shows the state as it is now.
    refresh();
}

// Both callbacks reach this widget, so they must be gone before it is.
GitHubUpdateStatus::~GitHubUpdateStatus() {
    services_.updater->removeObserver(updaterObserver_);
    services_.operations->removeObserver(operationsObserver_);
}

// The first matching state wins: error, installing, preparing, prepared. When none applies there
// is no text and no error, and the whole widget hides so that it takes no room in its layout.
void GitHubUpdateStatus::refresh() {
    const auto& u = *services_.updater;
    error_->setVisible(u.errorMessage().has_value());
    // Repeats the order of the chain below, so the bar appears exactly when the preparing branch
    // sets its value.
    bar_->setVisible(!u.errorMessage() && !u.isInstalling() && u.isPreparing());
    QString text;
    if (u.errorMessage()) {
        error_->setMessage(QString::fromStdString(*u.errorMessage()));
    } else if (u.isInstalling()) {
        text = localizedText("正在退出并安装更新…");
    } else if (u.isPreparing()) {
        // The updater can still be preparing with the download complete; from 1.0 on, the text
        // changes to preparing the installation.
        text = localizedText(u.progress() < 1.0 ? "正在下载更新…" : "正在准备安装…");
        // Progress of 0.4567 gives 456, and values outside 0 to 1 are held at the ends of the bar.
        bar_->setValue(static_cast<int>(std::clamp(u.progress(), 0.0, 1.0) * 1000));
    } else if (u.prepared()) {
        text = localizedText(u.installationBlocked() ? "请先结束迁移任务后再安装更新。" : "更新已准备好");
    }
    text_->setText(text);
    text_->setVisible(!text.isEmpty());
    setVisible(!text.isEmpty() || u.errorMessage().has_value());
}

QString GitHubUpdateStatus::shownText() const {
    // isVisibleTo asks whether the row would show if this widget did, so the answer holds even
    // before the window is on screen. The error is returned whole, not as cut for display.
    if (error_->isVisibleTo(this)) return error_->message();
    return text_->isVisibleTo(this) ? text_->text() : QString();
}

bool GitHubUpdateStatus::showsProgress() const { return bar_->isVisibleTo(this); }
bool GitHubUpdateStatus::showsError() const { return error_->isVisibleTo(this); }

// Without an update the two download buttons stay hidden, yet cancel and install still follow the
// updater.
GitHubUpdateControls::GitHubUpdateControls(std::optional<AppUpdateInfo> update, bool showsStatus,
                                           UpdateViewServices services, QWidget* parent)
    : QWidget(parent), update_(std::move(update)), services_(services.completed()) {
    setObjectName("updateControls");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    if (showsStatus) {
        status_ = new GitHubUpdateStatus(services_, this);
        column->addWidget(status_);
    }
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    cancel_ = new StyledButton(localizedText("取消"), StyledButton::Look::bordered, this);
    github_ = new StyledButton(localizedText("GitHub 更新"), StyledButton::Look::bordered, this);
    official_ = new StyledButton(localizedText("国内更新"), StyledButton::Look::bordered, this);
    install_ = new StyledButton(localizedText("安装并重新启动"), StyledButton::Look::prominent, this);
    for (auto* b : {cancel_, github_, official_, install_}) row->addWidget(b);
    column->addLayout(row);
    // The button is shown both while preparing and once prepared, so the same call also discards a
    // finished download.
    connect(cancel_, &QPushButton::clicked, this, [this] { services_.updater->cancel(); });
    connect(github_, &QPushButton::clicked, this, [this] {
        if (update_) services_.updater->download(*update_, UpdateChannel::github);
    });
    connect(official_, &QPushButton::clicked, this, [this] {
        if (update_) services_.updater->download(*update_, UpdateChannel::official);
    });
    connect(install_, &QPushButton::clicked, this, [this] {
        // Read again at the press: the prepared update may have gone meanwhile.
        if (auto prepared = services_.updater->prepared()) services_.updater->install(*prepared);
    });
    updaterObserver_ = services_.updater->addObserver([this] { refresh(); });
    operationsObserver_ = services_.operations->addObserver(coalescedOnInterface(this, [this] { refresh(); }));
    refresh();
}

GitHubUpdateControls::~GitHubUpdateControls() {
    services_.updater->removeObserver(updaterObserver_);
    services_.operations->removeObserver(operationsObserver_);
}

// At most one of three states holds, with preparing ahead of prepared and prepared ahead of
// offered. If none does, every button is hidden.
void GitHubUpdateControls::refresh() {
    const auto& u = *services_.updater;
    const bool preparing = u.isPreparing();
    const bool prepared = !preparing && u.prepared().has_value();
    const bool offered = !preparing && !prepared && update_.has_value();
    cancel_->setVisible(preparing || prepared);
    github_->setVisible(offered);
    official_->setVisible(offered);
    install_->setVisible(prepared);
    // A blocked installation leaves the button visible but disabled, while the status text gives
    // the reason.
    install_->setEnabled(!u.installationBlocked() && !u.isInstalling());
}

// Uses size hints, so hidden buttons count too. Cancel alone, as shown while preparing, is never
// wider than the prepared pair. With pairs of 90 + 10 + 110 and 60 + 10 + 170, the result is 240.
int GitHubUpdateControls::widestSizeHint() const {
    // Must equal the spacing set on the button row.
    const int gap = 10;
    const int offering = github_->sizeHint().width() + gap + official_->sizeHint().width();
    const int prepared = cancel_->sizeHint().width() + gap + install_->sizeHint().width();
    return std::max(offering, prepared);
}

QStringList GitHubUpdateControls::buttonTitles() const {
    QStringList titles;
    for (auto* b : {cancel_, github_, official_, install_})
        if (b->isVisibleTo(this)) titles << b->text();
    return titles;
}

// Compares with the translated title, and gives null for a button that exists but is hidden now.
QPushButton* GitHubUpdateControls::button(const QString& title) const {
    for (auto* b : {cancel_, github_, official_, install_})
        if (b->isVisibleTo(this) && b->text() == title) return b;
    return nullptr;
}

}  // namespace moorwick
