/*
 * Lets the user drag the application's icon into a System Settings permission list from a small
 * floating card, and marks the settings and check buttons with a dot when a permission needs
 * attention. The card holds the drag source and passes each drag's outcome to the callback it was
 * given. The panel around it keeps its frame and visibility in a shared, locked state and hands
 * its window work to the main thread, so a frame or visibility set before the window exists is
 * applied once present() makes it. Both buttons pass their level on to the dot, which hides or
 * colours itself.
 */
#include "ui/permissions/PermissionViews.hpp"

#include "ui/app-list/AppIconLoader.hpp"
#include "ui/kit/TranslucentWindow.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/MainThreadWork.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <QDrag>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>

#include <mutex>

namespace moorwick {

// --- drag source -----------------------------------------------------------

PermissionApplicationDragView::PermissionApplicationDragView(std::string applicationPath,
                                                             std::function<void(bool)> onDragEnded, QWidget* parent)
    : QWidget(parent), applicationPath_(std::move(applicationPath)), onDragEnded_(std::move(onDragEnded)) {
    setObjectName(QStringLiteral("PermissionApplicationDragView"));
    setCursor(Qt::OpenHandCursor);
    setAccessibleName(localizedText("将 Moorwick 图标拖入系统设置的应用列表"));
    // The list adds the application; it never takes it away from its folder.
    runDrag_ = [](QDrag& drag, Qt::DropActions supported, Qt::DropAction preferred) {
        // exec() returns only when the drag is over, and events keep being delivered in the
        // meantime, which is why mouseMoveEvent guards itself with dragging_.
        return drag.exec(supported, preferred);
    };
    loadIcon();
}

void PermissionApplicationDragView::loadIcon() {
    // The application's own icon, as the list in System Settings will show it.
    icon_ = QIcon(QPixmap::fromImage(AppIconLoader::applicationIcon(applicationPath_)));
    // Counts icon reads: the constructor adds one, and setApplicationPath adds one only when the
    // path really changes.
    ++iconLoads_;
}

void PermissionApplicationDragView::setApplicationPath(const std::string& url) {
    // The same path again costs nothing: no icon is read and nothing is repainted, so the card may
    // pass its path on with every update.
    if (url == applicationPath_) return;
    applicationPath_ = url;
    loadIcon();
    QWidget::update();
}

void PermissionApplicationDragView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Leaves 9 points free on each side. In the card's 72-point tile, which this view fills, the
    // icon gets 72 - 18 = 54 points, while the whole tile can still be grabbed.
    const QRect target = rect().adjusted(9, 9, -9, -9);
    icon_.paint(&p, target);
}

void PermissionApplicationDragView::mousePressEvent(QMouseEvent* event) {
    // Taken here so that the move that follows starts the drag.
    event->accept();
}

void PermissionApplicationDragView::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    // A move can arrive while runDrag_ is still running, and dragging_ keeps it from starting a
    // second drag inside the first. Moves without the left button held start nothing.
    if (dragging_ || !(event->buttons() & Qt::LeftButton)) return;
    dragging_ = true;
    auto* mime = new QMimeData();
    mime->setUrls({QUrl::fromLocalFile(QString::fromStdString(applicationPath_))});
    QDrag drag(this);
    // The drag owns the mime data from here on, so it is not deleted in this method.
    drag.setMimeData(mime);
    drag.setPixmap(icon_.pixmap(size()));
    // The image is asked for at the view's own size, so the pointer's place in the view is also
    // its place in the image: grabbed at (20, 30), the image hangs from its point (20, 30) and
    // does not jump.
    drag.setHotSpot(event->position().toPoint());
    // Offered as a copy only, whatever modifier keys are held.
    const Qt::DropAction result = runDrag_(drag, Qt::CopyAction, Qt::CopyAction);
    // Cleared before the callback runs, so that the callback finds the view ready for another
    // drag.
    dragging_ = false;
    // IgnoreAction means that no target took the drop, which is reported as false; an accepted
    // copy is reported as true.
    if (onDragEnded_) onDragEnded_(result != Qt::IgnoreAction);
}

// --- guide card ------------------------------------------------------------

QString FullDiskAccessGuideView::instruction(LaunchReadinessChecker::Item::Action permission) {
    // Only appManagement has its own wording; every other action gets the Full Disk Access text.
    return permission == LaunchReadinessChecker::Item::Action::appManagement
               ? localizedText("把图标拖入“App 管理”列表，再打开开关。")
               : localizedText("把图标拖入“完全磁盘访问权限”列表，再打开开关。");
}

namespace {

// The rounded tile behind the icon, a little darker under the pointer.
class IconTile : public QWidget {
public:
    // The card is borrowed, not owned: the tile is created as its child and asks it for the hover
    // state at each paint.
    IconTile(const FullDiskAccessGuideView* card, QWidget* parent) : QWidget(parent), card_(card) {
        setFixedSize(72, 72);
        // Qt sends HoverEnter and HoverLeave only to widgets with this attribute; without it the
        // card's event filter would never see the pointer come or go.
        setAttribute(Qt::WA_Hover);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 15, 15);
        p.fillPath(shape, SystemColors::primary().withAlpha(card_->isHovered() ? 0.14 : 0.07).resolve(this));
    }

private:
    const FullDiskAccessGuideView* card_;
};

}  // namespace

FullDiskAccessGuideView::FullDiskAccessGuideView(const std::string& applicationPath,
                                                 LaunchReadinessChecker::Item::Action permission,
                                                 std::function<void(bool)> onDragEnded, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("FullDiskAccessGuideView"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(22, 0, 22, 0);
    layout->setSpacing(18);
    tile_ = new IconTile(this, this);
    // The card, not the tile, keeps the hover state, so it watches the tile's events and repaints
    // it from eventFilter.
    tile_->installEventFilter(this);
    auto* tileLayout = new QVBoxLayout(tile_);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    drag_ = new PermissionApplicationDragView(applicationPath, std::move(onDragEnded), tile_);
    tileLayout->addWidget(drag_);
    layout->addWidget(tile_, 0, Qt::AlignVCenter);
    auto* text = new QVBoxLayout();
    text->setSpacing(7);
    // This stretch and the one after the instruction share the spare height, which keeps the two
    // texts centred beside the tile.
    text->addStretch(1);
    text->addWidget(new ThemedLabel(localizedText("找不到 Moorwick？"), AppDialogTypography::title(),
                                    SystemColors::primaryLabel(), this));
    instruction_ = (new ThemedLabel(instruction(permission), AppDialogTypography::body(), SystemColors::secondaryLabel(), this))
                       ->wrapping();
    instruction_->setObjectName(QStringLiteral("instruction"));
    text->addWidget(instruction_);
    text->addStretch(1);
    layout->addLayout(text, 1);
}

// Reuses the existing widgets for a new request. The callback is replaced each time, even for an
// unchanged path, so a later drag reports to the latest caller. The name hides QWidget::update()
// in this class, so a plain repaint has to be asked for with the qualified name.
void FullDiskAccessGuideView::update(const std::string& applicationPath, LaunchReadinessChecker::Item::Action permission,
                                     std::function<void(bool)> onDragEnded) {
    drag_->setApplicationPath(applicationPath);
    drag_->setOnDragEnded(std::move(onDragEnded));
    drag_->setAccessibleName(localizedText("将 Moorwick 图标拖入系统设置的应用列表"));
    instruction_->setText(instruction(permission));
}

bool FullDiskAccessGuideView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == tile_ && (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave)) {
        // Stored before the repaint is asked for, because the tile reads it through isHovered()
        // while painting.
        hovered_ = event->type() == QEvent::HoverEnter;
        tile_->update();
    }
    // The hover events are only observed: the base class's answer lets them go on to the tile.
    return QWidget::eventFilter(watched, event);
}

void FullDiskAccessGuideView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Appearance appearance = appearanceOf(this);
    QPainterPath shape;
    // The border is 1 point wide and centred on its path, so the half-point inset keeps it inside
    // the widget: the left edge runs at 0.5 and covers 0 to 1.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
    p.fillPath(shape, appearance == Appearance::dark ? SystemColors::windowBackground().dark : QColor(Qt::white));
    p.setPen(QPen(SystemColors::primary().withAlpha(0.12).resolve(appearance), 1));
    p.drawPath(shape);
}

// --- the guide's floating panel --------------------------------------------

namespace {

using Rect = FullDiskAccessGuide::Rect;

// A panel whose window lives on the main thread while its calls only change or read shared state.
// Each task handed over holds the state by shared pointer and never the panel itself, so a task
// that runs after the panel is destroyed still has valid data.
class GuidePanel : public FullDiskAccessGuide::Panel {
public:
    GuidePanel() : state_(std::make_shared<State>()) {}
    ~GuidePanel() override {
        auto state = state_;
        runOnMainThread([state] {
            // The window has no parent to delete it, so the panel has to, in a main-thread task as
            // Qt requires for widgets. If present() was never called there is nothing to delete.
            if (state->window) state->window->deleteLater();
        });
    }

    // Makes the window at the first call and only refreshes its card at later ones. It does not
    // bring the panel up by itself: visibility stays as orderFront() or orderOut() last left it,
    // and is off at the start.
    void present(const std::string& applicationPath, FullDiskAccessGuide::Action permission,
                 std::function<void(bool)> onDragEnded) override {
        auto state = state_;
        runOnMainThread([state, applicationPath, permission, onDragEnded] {
            if (!state->window) {
                auto* window = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                                        Qt::WindowDoesNotAcceptFocus);
                window->setObjectName(QStringLiteral("PermissionGuidePanel"));
                translucent_window::allow(window);
                // Together with the no-focus flag this lets the card appear without taking
                // activation from the window the user is working in.
                window->setAttribute(Qt::WA_ShowWithoutActivating);
                window->resize(FullDiskAccessGuideView::panelWidth, FullDiskAccessGuideView::panelHeight);
                auto* layout = new QVBoxLayout(window);
                layout->setContentsMargins(0, 0, 0, 0);
                state->card = new FullDiskAccessGuideView(applicationPath, permission, onDragEnded, window);
                layout->addWidget(state->card);
                // Has to be set before apply(), which does nothing without a window. That call
                // then catches up with a frame or visibility set earlier.
                state->window = window;
                apply(*state);
            } else {
                state->card->update(applicationPath, permission, onDragEnded);
            }
        });
    }
    Rect frame() const override {
        // Answers from the stored state and not from the window, so it gives the last frame set
        // even before a window exists or the main thread has caught up.
        std::lock_guard lock(state_->mutex);
        return state_->frame;
    }
    void setFrame(const Rect& frame) override {
        {
            // The lock ends with this block, before refresh(). The mutex is not recursive and
            // apply() takes it again, so holding it would deadlock if the task ran at once on this
            // thread.
            std::lock_guard lock(state_->mutex);
            state_->frame = frame;
        }
        refresh();
    }
    bool isVisible() const override {
        std::lock_guard lock(state_->mutex);
        return state_->visible;
    }
    void orderFront() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->visible = true;
        }
        refresh();
    }
    void orderOut() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->visible = false;
        }
        refresh();
    }

private:
    struct State {
        // Guards frame and visible only. window and card are touched solely inside main-thread
        // tasks and need no lock.
        mutable std::mutex mutex;
        Rect frame{0, 0, double(FullDiskAccessGuideView::panelWidth), double(FullDiskAccessGuideView::panelHeight)};
        bool visible = false;
        QPointer<QWidget> window;
        // Owned by the window as its child, so it may be used only while window is not null.
        FullDiskAccessGuideView* card = nullptr;
    };

    // The guide's frames have their origin at the bottom left of the main screen.
    static void apply(State& state) {
        if (!state.window) return;
        Rect frame;
        bool visible;
        {
            // Copies both values and lets the lock go before the window is touched, so frame() and
            // isVisible() callers do not wait for window work.
            std::lock_guard lock(state.mutex);
            frame = state.frame;
            visible = state.visible;
        }
        const QScreen* screen = QGuiApplication::primaryScreen();
        const int screenHeight = screen ? screen->geometry().height() : 0;
        // Qt measures y downwards from the top, so the frame's top edge is the screen height less
        // its y and height: on a screen 1000 high, a frame at y 100 and 120 high goes to 1000 -
        // 100 - 120 = 780. x stays as it is, and fractions are cut off.
        state.window->setGeometry(int(frame.x), int(screenHeight - frame.y - frame.height), int(frame.width),
                                  int(frame.height));
        if (visible) {
            state.window->show();
            state.window->raise();
        } else {
            state.window->hide();
        }
    }
    void refresh() {
        auto state = state_;
        // The task reads the state when it runs, not when it is asked for, so several waiting
        // refreshes all apply the newest frame and visibility.
        runOnMainThread([state] { apply(*state); });
    }

    std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<FullDiskAccessGuide::Panel> makePermissionGuidePanel() { return std::make_unique<GuidePanel>(); }

// --- attention dot and buttons ---------------------------------------------

PermissionAttentionDot::PermissionAttentionDot(std::optional<ReadinessLevel> level, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("PermissionAttentionDot"));
    setFixedSize(6, 6);
    // The dot lies over the settings button's corner; clicks on it have to reach the button
    // underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setLevel(level);
}

void PermissionAttentionDot::setLevel(std::optional<ReadinessLevel> level) {
    level_ = level;
    // Without a dot the view takes no room (a hidden widget leaves its layout).
    setVisible(showsDot());
    QWidget::update();
}

void PermissionAttentionDot::paintEvent(QPaintEvent*) {
    if (!showsDot()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Red is kept for a failed check; every other level that shows a dot is orange.
    p.setBrush((level_ == ReadinessLevel::failed ? SystemColors::red() : SystemColors::orange()).resolve(this));
    p.drawEllipse(QRectF(rect()));
}

QString PermissionSettingsButton::helpText(const QString& attentionText) {
    QString text = localizedText("设置") + QStringLiteral(" (⌘,)");
    // With an attention text the result reads "设置 (⌘,) · text"; with an empty one the separator is
    // left out too.
    if (!attentionText.isEmpty()) text += QStringLiteral(" · ") + attentionText;
    return text;
}

PermissionSettingsButton::PermissionSettingsButton(std::optional<ReadinessLevel> level, const QString& attentionText,
                                                   bool isSelected, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), selected_(isSelected) {
    setObjectName(QStringLiteral("PermissionSettingsButton"));
    setFixedSize(32, 30);
    setAccessibleName(localizedText("设置"));
    dot_ = new PermissionAttentionDot(level, this);
    // Command-comma opens the settings wherever the button is shown.
    setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    // Clicks and the shortcut both arrive through this signal, so the action is attached once. An
    // empty action is allowed and does nothing.
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
    // Comes last because it passes the level to dot_, which must exist by then.
    update(level, attentionText, isSelected);
}

void PermissionSettingsButton::update(std::optional<ReadinessLevel> level, const QString& attentionText, bool isSelected) {
    selected_ = isSelected;
    dot_->setLevel(level);
    setAccessibleDescription(attentionText);
    setToolTip(helpText(attentionText));
    // The qualified name is needed: the three-argument update() of this class hides the repaint of
    // the same name.
    QWidget::update();
}

void PermissionSettingsButton::resizeEvent(QResizeEvent*) {
    // Top trailing corner, 4 points in.
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // With the button 32 wide and the dot 6, x is 32 - 4 - 6 = 22 when reading left to right, and
    // 4 when reading right to left.
    dot_->move(rtl ? 4 : width() - 4 - dot_->width(), 4);
}

void PermissionSettingsButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (selected_) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 6, 6);
        p.fillPath(shape, SystemColors::primary().withAlpha(0.08).resolve(this));
    }
    const QPixmap gear = SymbolImage::pixmap("gearshape", SystemColors::secondaryLabel().resolve(this), 32);
    const QRect target(QPoint(0, 0), QSize(16, 16));
    // Moves the 16-point square so that the two centres meet. For the 32 by 30 button they are
    // (15, 14) and (7, 7), a shift of (8, 7), which leaves 8 points at each side and 7 above and
    // below.
    p.drawPixmap(target.translated(rect().center() - target.center()), gear);
}

PermissionCheckButton::PermissionCheckButton(std::optional<ReadinessLevel> level, const QString& attentionText,
                                             std::function<void()> action, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("PermissionCheckButton"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    dot_ = new PermissionAttentionDot(level, this);
    // The dot sits in the layout here, not over the button as in the settings button, so when it
    // hides, its width and the spacing go with it.
    layout->addWidget(dot_, 0, Qt::AlignVCenter);
    button_ = new StyledButton(localizedText("检查"), StyledButton::Look::bordered, this);
    connect(button_, &QPushButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
    layout->addWidget(button_);
    update(level, attentionText);
}

void PermissionCheckButton::update(std::optional<ReadinessLevel> level, const QString& attentionText) {
    dot_->setLevel(level);
    button_->setAccessibleDescription(attentionText);
    // Set on the whole row, so the tip also shows over the dot; an empty text removes it. The
    // spoken description goes to the inner button, the part that takes the click.
    setToolTip(attentionText);
}

}  // namespace moorwick
