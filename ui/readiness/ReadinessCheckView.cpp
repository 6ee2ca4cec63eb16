/*
 * Draws the readiness checklist from the model's items and offers the clearing of old permission
 * records. Each change replaces the whole body widget: render() copies the model's state, builds
 * the cards and rows from it, then repairs the Tab order and keyboard focus that the replacement
 * disturbs. Showing the view, activating the program, the refresh button and a finished reset all
 * ask the model for a new check, and its reports come back through an observer that hops to the
 * main thread. A reset goes through the services' runner, and resetting_ and feedback_ carry its
 * progress and result into the next render().
 */
#include "ui/readiness/ReadinessCheckView.hpp"

#include "ui/kit/KeyboardFocusRing.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/l10n/Localization.hpp"
#include "privileged/FullDiskAccessGuide.hpp"
#include "ui/kit/ActivityIndicator.hpp"
#include "ui/kit/AppInstallationLocation.hpp"
#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/KeyboardFocusRing.hpp"
#include "ui/readiness/ReadinessCard.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/WarningSheet.hpp"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <exception>

namespace moorwick {

ReadinessCheckView::Services ReadinessCheckView::Services::live() {
    Services s;
    s.openSettings = [](Item::Action action, std::function<void()> dismiss) {
        FullDiskAccessGuide::shared().openSettings(action, dismiss);
    };
    s.resetManually = [](const std::vector<PermissionKind>& permissions) {
        return LegacyPermissionResetter::shared().resetManually(permissions);
    };
    s.isInstalled = [] { return AppInstallationLocation::isInstalled(); };
    s.presentInstallationGuidance = [] {
        WarningSheet::presentModal(AppInstallationLocation::makeGuidanceRequest(), [](ModalResponse) {});
    };
    s.openApplicationsFolder = [] { AppInstallationLocation::openApplicationsFolder(); };
    s.run = runInBackground;
    return s;
}

// The two checks have different thresholds: app management counts at any level but ok, Full Disk
// Access only when failed. With both failed the result holds both, in this order; with only app
// management failed it is [appManagement]. The fixed order lets render() compare two results with
// !=. A check missing from the list adds nothing.
std::vector<ReadinessCheckView::PermissionKind> ReadinessCheckView::resettablePermissions(const std::vector<Item>& items) {
    std::vector<PermissionKind> kinds;
    auto first = [&](const char* id) -> const Item* {
        for (const auto& item : items)
            if (item.id == id) return &item;
        return nullptr;
    };
    if (const Item* appManagement = first(LaunchReadinessChecker::appManagementID);
        appManagement && appManagement->level != Item::Level::ok)
        kinds.push_back(PermissionKind::appManagement);
    // A Full Disk Access check that merely could not tell is no sign of a stale record.
    if (const Item* fullDiskAccess = first(LaunchReadinessChecker::fullDiskAccessID);
        fullDiskAccess && fullDiskAccess->level == Item::Level::failed)
        kinds.push_back(PermissionKind::fullDiskAccess);
    return kinds;
}

ReadinessCheckView::ReadinessCheckView(Options options, std::shared_ptr<ReadinessCheckModel> model, Services services,
                                       QWidget* parent)
    : QWidget(parent),
      options_(std::move(options)),
      model_(model ? std::move(model) : std::make_shared<ReadinessCheckModel>()),
      services_(std::move(services)) {
    setObjectName(QStringLiteral("ReadinessCheckView"));
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    // The model reports from its checking thread; the view follows on its own.
    std::weak_ptr<bool> alive = alive_;
    // The callback holds only a weak reference to alive_ and looks at it on the main thread, just
    // before touching the view, so a report still queued when the view goes is dropped there.
    observer_ = model_->addObserver([alive, this] {
        runOnMainThread([alive, this] {
            if (alive.lock()) renderIfChanged();
        });
    });
    // Coming back to the program after granting a permission shows the result at once.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) model_->refresh();
    });
    lastResettable_ = resettablePermissions(model_->items());
    render();
}

ReadinessCheckView::~ReadinessCheckView() {
    *alive_ = false;
    // The view is the flag's only lasting owner, so from here on lock() fails in queued reports
    // and in the completion of a running reset.
    alive_.reset();
    model_->removeObserver(observer_);
}

void ReadinessCheckView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->refresh();
}

void ReadinessCheckView::renderIfChanged() {
    // Rebuilding replaces every control, so a report that changes nothing drawn is ignored.
    // Changes to resetting_ or feedback_ are not noticed here; resetLegacyPermissions() calls
    // render() itself for those.
    if (model_->items() == renderedItems_ && model_->isChecking() == renderedChecking_) return;
    render();
}

void ReadinessCheckView::render() {
    const auto items = model_->items();
    const bool checking = model_->isChecking();
    const auto resettable = resettablePermissions(items);
    if (resettable != lastResettable_) {
        lastResettable_ = resettable;
        // Once nothing is left to reset the message goes, or it would come back with the reset
        // card when a permission fails later. A change from both permissions to app management
        // alone keeps it.
        if (resettable.empty()) {
            feedback_.reset();
            feedbackIsError_ = false;
        }
    }
    // Set before any row is built: refreshRow() reads renderedChecking_ to decide on the indicator
    // and on whether its button is enabled.
    renderedItems_ = items;
    renderedChecking_ = checking;

    // A body that goes with the keyboard's focus would hand it to whatever
    // follows in the window (a page's Back button): the new body keeps it,
    // on the control of the same name once that can take it again.
    QWidget* focused = QApplication::focusWidget();
    // Found out before the old body is hidden, since hiding moves the focus away. The view itself
    // counts too, because it holds the focus while the wanted control is disabled, and
    // focusedName_ then stays as it was. After a press on refresh, for example, the view has the
    // focus during the check, and the render that follows the check hands it back to
    // refreshButton.
    const bool heldFocus = focused && (focused == this || (body_ && body_->isAncestorOf(focused)));
    if (heldFocus && focused != this) {
        focusedName_ = focused->objectName();
        focusByKeyboard_ = KeyboardFocusRing::isKeyboardFocus(focused);
    }
    // The old body may hold the button whose press led here.
    if (body_) {
        body_->hide();
        body_->deleteLater();
    }
    body_ = new QWidget(this);
    auto* layout = new QVBoxLayout(body_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(options_.isEmbedded ? 0 : 12);
    // With RefreshPlacement::hidden neither this test nor the one further down holds, so there is
    // no refresh row, and no footnote either, as refreshRow() lays that out.
    if (options_.refreshPlacement == RefreshPlacement::top) layout->addWidget(refreshRow(body_));
    if (items.empty()) {
        layout->addWidget(loadingCard(body_));
    } else {
        for (size_t i = 0; i < items.size(); ++i) {
            auto* card = new ReadinessCard(items[i], options_.isEmbedded,
                                           [this](Item::Action action) {
                                               if (action == Item::Action::openApplicationsFolder) {
                                                   if (services_.openApplicationsFolder) services_.openApplicationsFolder();
                                               } else if (services_.openSettings) {
                                                   services_.openSettings(action, options_.onOpenSettings);
                                               }
                                           },
                                           body_);
            layout->addWidget(card);
            // Embedded rows have no spacing and are parted by lines instead, with none after the
            // last. The last is known by its id, so ids have to differ: items a, b and c get lines
            // after a and b.
            if (options_.isEmbedded && items[i].id != items.back().id) layout->addWidget(divider(body_));
        }
        // This lies in the branch with items, so the reset is offered only after a check has given
        // results.
        if (options_.showsLegacyPermissionReset && !resettable.empty()) {
            if (options_.isEmbedded) layout->addWidget(divider(body_));
            layout->addWidget(resetCard(body_));
        }
    }
    if (options_.refreshPlacement == RefreshPlacement::bottom) {
        layout->addSpacing(2);
        layout->addWidget(refreshRow(body_));
    }
    outer_->addWidget(body_);
    body_->show();
    placeBodyInTabOrder();
    if (heldFocus) {
        // The view is the fallback: if no control of that name is enabled and reachable by Tab, it
        // takes the focus itself, so that the next render() still finds heldFocus true.
        QWidget* next = this;
        for (QWidget* w : body_->findChildren<QWidget*>(focusedName_))
            if (w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
                next = w;
                break;
            }
        // Given back after a key was pressed, it shows where the keyboard is, as before.
        if (next != this && focusByKeyboard_) KeyboardFocusRing::giveKeyboardFocus(next);
        else next->setFocus(Qt::OtherFocusReason);
    }
}

// A body made anew joins the window's Tab order at its end, after the
// controls that follow the view (a page's Back and Start): its controls are
// put back where the view stands, after the control before it.
void ReadinessCheckView::placeBodyInTabOrder() {
    // Walks backwards from the view to the nearest Tab stop outside it. Widgets inside the view
    // are passed over, among them the old body, which stays a child until its deferred deletion.
    // Reaching the window means no Tab stop precedes the view, and the order is left as it is.
    QWidget* before = nullptr;
    for (QWidget* w = previousInFocusChain(); w && w != this && w != window(); w = w->previousInFocusChain())
        if (!isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus)) {
            before = w;
            break;
        }
    if (!before) return;
    for (QWidget* w : body_->findChildren<QWidget*>())
        if (w->focusPolicy() & Qt::TabFocus) {
            // Each control goes after the one placed before it. For a preceding control N and new
            // controls R1 and R2 this gives N, R1, R2; putting both directly after N would give N,
            // R2, R1.
            QWidget::setTabOrder(before, w);
            before = w;
        }
}

QWidget* ReadinessCheckView::divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setObjectName(QStringLiteral("divider"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    line->setForegroundRole(QPalette::Midlight);
    return line;
}

QWidget* ReadinessCheckView::refreshRow(QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("refreshRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    if (options_.footnote) {
        auto* footnote = new ThemedLabel(*options_.footnote, AppDialogTypography::body(), SystemColors::secondaryLabel(), row);
        footnote->setObjectName(QStringLiteral("footnote"));
        footnote->wrapping();
        layout->addWidget(footnote, 1);
    } else {
        layout->addStretch(1);
    }
    if (renderedChecking_) layout->addWidget(new ActivityIndicator(11, row));
    auto* button = new StyledButton(localizedText("重新检查"), StyledButton::Look::plain, row);
    // render() finds the control to focus again by this name, so it has to stay the same from one
    // body to the next.
    button->setObjectName(QStringLiteral("refreshButton"));
    button->setSymbol("arrow.clockwise", SystemColors::secondaryLabel(), 20);
    button->setIconSize(QSize(10, 10));
    button->setFont(AppDialogTypography::body());
    button->setEnabled(!renderedChecking_);
    connect(button, &QPushButton::clicked, this, [this] { model_->refresh(); });
    layout->addWidget(button);
    return row;
}

QWidget* ReadinessCheckView::loadingCard(QWidget* parent) {
    QWidget* card;
    QWidget* host;
    if (options_.isEmbedded) {
        card = host = new QWidget(parent);
        card->setMinimumHeight(48);
    } else {
        auto* background = new CardBackground(0.03, parent);
        card = host = background;
    }
    card->setObjectName(QStringLiteral("loadingCard"));
    auto* layout = new QHBoxLayout(host);
    layout->setContentsMargins(16, options_.isEmbedded ? 11 : 14, 16, options_.isEmbedded ? 11 : 14);
    layout->setSpacing(10);
    layout->addWidget(new ActivityIndicator(16, host));
    layout->addWidget(new ThemedLabel(localizedText("正在检查…"), AppDialogTypography::body(), SystemColors::secondaryLabel(), host));
    layout->addStretch(1);
    return card;
}

QWidget* ReadinessCheckView::resetCard(QWidget* parent) {
    const bool embedded = options_.isEmbedded;
    QWidget* card = embedded ? new QWidget(parent) : new CardBackground(0.03, parent);
    card->setObjectName(QStringLiteral("resetCard"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, embedded ? 11 : 14, 16, embedded ? 11 : 14);
    layout->setSpacing(embedded ? 4 : 8);
    auto* line = new QHBoxLayout();
    line->setSpacing(12);
    auto* explanation = new ThemedLabel(
        localizedText("若系统设置中 Moorwick 开关已开但仍未生效，可能是旧版本证书残留，可先清理旧记录再重新授权。"),
        embedded ? AppSettingsStyle::secondaryFont() : AppDialogTypography::body(), SystemColors::secondaryLabel(), card);
    explanation->wrapping();
    line->addWidget(explanation, 1);
    auto* buttonBox = new QHBoxLayout();
    buttonBox->setSpacing(5);
    if (resetting_) buttonBox->addWidget(new ActivityIndicator(11, card));
    auto* button = new StyledButton(localizedText("清理旧版授权记录"), StyledButton::Look::bordered, card);
    button->setObjectName(QStringLiteral("resetButton"));
    button->setToolTip(localizedText("清理旧证书留下的系统权限记录；清理完全磁盘访问权限时可能会请求管理员授权。"));
    QFont font = embedded ? AppSettingsStyle::bodyFont() : AppDialogTypography::body();
    if (!embedded) font.setWeight(QFont::DemiBold);
    button->setFont(font);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button->setEnabled(!resetting_);
    connect(button, &QPushButton::clicked, this, [this] { resetLegacyPermissions(); });
    buttonBox->addWidget(button);
    line->addLayout(buttonBox);
    layout->addLayout(line);
    if (feedback_) {
        auto* feedback = new ThemedLabel(*feedback_, embedded ? AppSettingsStyle::secondaryFont() : AppDialogTypography::body(),
                                         feedbackIsError_ ? AppSettingsStyle::error() : AppSettingsStyle::success(), card);
        feedback->setObjectName(QStringLiteral("feedback"));
        feedback->wrapping();
        layout->addWidget(feedback);
    }
    return card;
}

void ReadinessCheckView::resetLegacyPermissions() {
    // Asked of the model again, since lastResettable_ dates from the last render(). The resetting_
    // test keeps a second reset from starting while one runs, also for callers that do not come
    // through the button.
    const auto permissions = resettablePermissions(model_->items());
    if (permissions.empty() || resetting_) return;
    // Records are cleared for the copy in an Applications folder only: a
    // copy elsewhere would be granted again under a path that does not last.
    if (!services_.isInstalled || !services_.isInstalled()) {
        // Also reached when no isInstalled function was given: without an answer the program
        // counts as not installed, and nothing is cleared.
        if (services_.presentInstallationGuidance) services_.presentInstallationGuidance();
        return;
    }
    resetting_ = true;
    feedback_.reset();
    feedbackIsError_ = false;
    render();

    struct Result {
        std::optional<LegacyPermissionResetter::ManualResetOutcome> outcome;
        bool cancelled = false;
        std::string error;
    };
    // Shared by the work, which fills it, and the completion, which reads it, so it outlives the
    // view if need be. The reset function and the permissions are copied into the work for the
    // same reason: it never touches the view.
    auto result = std::make_shared<Result>();
    std::weak_ptr<bool> alive = alive_;
    auto reset = services_.resetManually;
    services_.run(
        [result, reset, permissions] {
            try {
                result->outcome = reset(permissions);
            } catch (const CancellationError&) {
                // Catch clauses are tried in order, so cancellation is sorted out before the wider
                // ones. It leaves outcome and error empty, and the reset ends without a message.
                result->cancelled = true;
            } catch (const Error& e) {
                result->error = localizedDescription(e);
            } catch (const std::exception& e) {
                result->error = e.what();
            }
        },
        [this, alive, result] {
            if (!alive.lock()) return;
            resetting_ = false;
            if (result->outcome) {
                model_->refresh();
                const auto& outcome = *result->outcome;
                // Success needs at least one attempt and no failure. Two attempted with one failed
                // gives the second message, and so does an outcome with nothing attempted.
                if (!outcome.attempted.empty() && outcome.failed.empty()) {
                    feedback_ = localizedText("已清理旧版授权记录，请点击上方“打开系统设置”重新添加并开启开关。");
                    feedbackIsError_ = false;
                } else {
                    feedback_ = localizedText("未能自动清理部分旧版授权记录，请在系统设置中选中旧的 Moorwick 后点“-”移除再重新添加。");
                    feedbackIsError_ = true;
                }
            } else if (!result->cancelled) {
                feedback_ = QString::fromStdString(result->error);
                feedbackIsError_ = true;
            }
            // Needed after a cancellation too: renderIfChanged() compares neither resetting_ nor
            // feedback_, so without this call the button could stay disabled. If the items already
            // show nothing left to reset, this render() drops the message again.
            render();
        });
}

}  // namespace moorwick
