/*
 * Builds the sidebar and paints its tab buttons by hand. It does not change the navigation itself:
 * presses leave as signals, and new state arrives through update(), which hands each part its
 * share of the inputs. The button setters store a value and ask for a repaint only when it
 * differs, and paintEvent() draws from those fields. The page buttons follow the order of
 * primaryNavigationTabs(), which both update() and the tabPressed index depend on.
 */
#include "ui/main-window/MainSidebar.hpp"

#include "core/l10n/Localization.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/ThemedStyleSheet.hpp"
#include "ui/permissions/PermissionViews.hpp"
#include "ui/sidebar/SidebarStorageSection.hpp"

#include <QApplication>
#include <QEnterEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace moorwick {

namespace {

QString sidebarText(const std::string& source) { return QString::fromStdString(localized(source)); }

// Starts from the application's font and sets the size in pixels, the unit of the fixed widths and
// margins used in the painting.
QFont sidebarFont(int size, QFont::Weight weight = QFont::Normal) {
    QFont font = QApplication::font();
    font.setPixelSize(size);
    font.setWeight(weight);
    return font;
}

// The kit draws few symbols: the sidebar's are text glyphs.
QString glyphOf(const std::string& symbol) {
    static const std::map<std::string, QString> glyphs{
        {"cube", QStringLiteral("▣")},
        {"cylinder", QStringLiteral("≣")},
        {"wrench.and.screwdriver", QStringLiteral("⚒")},
        {"folder.badge.gearshape", QStringLiteral("▤")},
        {"list.bullet", QStringLiteral("☰")},
        {"circle.lefthalf.filled", QStringLiteral("◐")},
        {"moon", QStringLiteral("☾")},
        {"sun.max", QStringLiteral("☀")},
        {"folder.badge.plus", QStringLiteral("+")},
    };
    // An unknown symbol gives an empty string, and a tab button with an empty glyph leaves out the
    // glyph's column in both its size and its painting.
    auto found = glyphs.find(symbol);
    return found == glyphs.end() ? QString() : found->second;
}

QFrame* sidebarDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    // The colour is worked out from the appearance passed in, so light and dark each get their own
    // value.
    themed_style::apply(line, [](Appearance appearance) {
        return QStringLiteral("color: %1;").arg(cssColor(SystemColors::primary().withAlpha(0.1).resolve(appearance)));
    });
    return line;
}

}  // namespace

SidebarTabButton::SidebarTabButton(const QString& title, const QString& glyph, QWidget* parent)
    : QAbstractButton(parent), glyph_(glyph) {
    setText(title);
    // A narrow sidebar, or a language with long titles, shortens the title;
    // the whole of it is the tooltip.
    setProperty("elidesText", true);
    setToolTip(title);
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(32);
    // The button takes the full width of the column, while its height stays at the size hint.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// No geometry update is needed, because sizeHint() measures the title in the heavier weight
// whether selected or not. The accessible description carries what is otherwise shown by colour
// and weight alone.
void SidebarTabButton::setSelected(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    setAccessibleDescription(selected ? QStringLiteral("selected") : QString());
    QWidget::update();
}

// The badge takes part in sizeHint(), so a new count can change the width and the layout has to be
// told. At zero no badge is shown.
void SidebarTabButton::setBadgeCount(int count) {
    if (badgeCount_ == count) return;
    badgeCount_ = count;
    updateGeometry();
    QWidget::update();
}

// While the mark shows, the tooltip gives the notice in place of the title, and the title returns
// when the mark goes.
void SidebarTabButton::setNeedsAttention(bool attention) {
    if (attention_ == attention) return;
    attention_ = attention;
    setToolTip(attention ? sidebarText("需要处理") : text());
    updateGeometry();
    QWidget::update();
}

// What the painting below needs: the margins, the glyph, the title in its
// selected (heavier) weight, and the badge and mark only while they show, so a
// longer title is not reported cut where it has room.
QSize SidebarTabButton::sizeHint() const {
    // These sums mirror the steps in paintEvent() and must change together with them. With a
    // glyph, a 60 px title, the mark and no badge: 12 + 60 + 26 + 20 = 118. Painting then starts
    // the title at 32 and ends it at 92, which is again 60.
    int width = 6 + 6 + QFontMetrics(sidebarFont(13, QFont::DemiBold)).horizontalAdvance(text());
    if (!glyph_.isEmpty()) width += 20 + 6;
    if (badgeCount_ > 0) {
        QFont badgeFont = sidebarFont(11, QFont::DemiBold);
        badgeFont.setStyleHint(QFont::Monospace);
        width += QFontMetrics(badgeFont).horizontalAdvance(QLocale().toString(badgeCount_)) + 12 + 6;
    }
    if (attention_) width += 14 + 6;
    const int lineHeight = QFontMetrics(sidebarFont(13, QFont::DemiBold)).height();
    return {width, std::max(32, lineHeight + 8)};
}

void SidebarTabButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    QWidget::update();
    QAbstractButton::enterEvent(event);
}

void SidebarTabButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    QWidget::update();
    QAbstractButton::leaveEvent(event);
}

// Works inwards from both ends: the glyph moves x to the right, the badge and the mark move right
// to the left, and the title gets what remains between them. It is therefore drawn last.
void SidebarTabButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = Qt::transparent;
    // Selection takes precedence over hovering, so a selected button looks the same under the
    // pointer.
    if (selected_) fill = SystemColors::accent().withAlpha(0.12).resolve(this);
    else if (hovered_) fill = SystemColors::primary().withAlpha(0.04).resolve(this);
    QPainterPath shape;
    shape.addRoundedRect(box, 8, 8);
    p.fillPath(shape, fill);

    const QColor ink = selected_ ? SystemColors::accent().resolve(this) : SystemColors::secondaryLabel().resolve(this);
    p.setPen(ink);
    // Laid out from left to right, and mirrored where the language reads the other way.
    const bool mirrored = layoutDirection() == Qt::RightToLeft;
    // Callers give left-to-right coordinates and the flip happens here alone. In a button 200 px
    // wide, a glyph box from 6 to 26 moves to 174 to 194 when mirrored.
    auto inDirection = [&](const QRectF& r) {
        return mirrored ? QRectF(width() - r.right(), r.top(), r.width(), r.height()) : r;
    };
    int x = 6;
    if (!glyph_.isEmpty()) {
        p.setFont(sidebarFont(14, QFont::Medium));
        p.drawText(inDirection(QRect(x, 0, 20, height())), Qt::AlignCenter, glyph_);
        x += 20 + 6;
    }
    // The free right edge, before mirroring. Each item drawn at this end lowers it by its own
    // width plus a gap of 6, so the mark lands beside the badge, or at the margin if there is
    // none.
    int right = width() - 6;
    if (badgeCount_ >= 1) {
        const QString count = QLocale().toString(badgeCount_);
        QFont badgeFont = sidebarFont(11, QFont::DemiBold);
        badgeFont.setStyleHint(QFont::Monospace);
        p.setFont(badgeFont);
        // The 12 extra pixels leave 6 on each side of the number, and a corner radius of half the
        // height makes the ends round.
        const int w = QFontMetrics(badgeFont).horizontalAdvance(count) + 12;
        const int h = QFontMetrics(badgeFont).height() + 4;
        const QRectF capsule = inDirection(QRectF(right - w, (height() - h) / 2.0, w, h));
        QPainterPath pill;
        pill.addRoundedRect(capsule, h / 2.0, h / 2.0);
        p.fillPath(pill, SystemColors::accentFill().resolve(this));
        p.setPen(Qt::white);
        p.drawText(capsule, Qt::AlignCenter, count);
        right -= w + 6;
    }
    if (attention_) {
        const QColor orange = SystemColors::orange().resolve(this);
        const QRectF mark = inDirection(QRectF(right - 14, (height() - 14) / 2.0, 14, 14));
        p.setPen(Qt::NoPen);
        p.setBrush(orange);
        p.drawEllipse(mark);
        p.setPen(Qt::white);
        p.setFont(sidebarFont(10, QFont::Bold));
        p.drawText(mark, Qt::AlignCenter, QStringLiteral("!"));
        right -= 14 + 6;
    }
    // The badge and the mark leave a white pen behind, so the title's colour has to be set again.
    p.setPen(ink);
    p.setFont(sidebarFont(13, selected_ ? QFont::DemiBold : QFont::Medium));
    // In a very narrow button the items can use up the whole width, and the limit keeps the
    // title's box from getting a negative one.
    const QRect textBox = inDirection(QRect(x, 0, std::max(0, right - x), height())).toRect();
    // The painter takes the widget's direction: the leading edge is the right one from right to left.
    p.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft,
               QFontMetrics(p.font()).elidedText(text(), Qt::ElideRight, textBox.width()));
}

MainSidebar::MainSidebar(QWidget* parent) : MainSidebar(SidebarStorageModel::Sources{}, parent) {}

MainSidebar::MainSidebar(SidebarStorageModel::Sources storage, QWidget* parent)
    : MainSidebar(std::move(storage), SidebarTargetSection::Services{}, parent) {}

// The two shorter constructors end here with empty sources or services, so the building steps
// exist once.
MainSidebar::MainSidebar(SidebarStorageModel::Sources storage, SidebarTargetSection::Services target, QWidget* parent)
    : QWidget(parent) {
    setObjectName("sidebar");
    // The split view draws the sidebar's background and decides its width.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 44, 6, 12);
    column->setSpacing(10);
    column->addLayout(buildNavigation());
    // The target section shares the storage section's ejection service unless it was given its
    // own. The copy must be taken before storage is moved into its section below.
    if (!target.ejection) target.ejection = storage.ejection;
    target_ = new SidebarTargetSection(std::move(target), this);
    column->addWidget(target_);
    // The stretch takes up the spare height and keeps the storage section and the footer at the
    // bottom.
    column->addStretch(1);
    storage_ = new SidebarStorageSection(std::move(storage), this);
    column->addWidget(storage_);
    column->addWidget(sidebarDivider(this));
    column->addLayout(buildFooter());
    // Comes last, since it connects widgets that the steps above create.
    connectSignals();
}

// The screen tabs, then the task center.
QLayout* MainSidebar::buildNavigation() {
    // Created without a parent: the column takes ownership of the layout when it is added, while
    // the buttons and dividers belong to the sidebar itself.
    auto* navigation = new QVBoxLayout();
    navigation->setSpacing(4);
    const auto& tabs = primaryNavigationTabs();
    for (size_t i = 0; i < tabs.size(); ++i) {
        auto* button = new SidebarTabButton(sidebarText(tabs[i].title), glyphOf(tabs[i].symbol), this);
        button->setObjectName(QStringLiteral("tab%1").arg(i));
        navigation->addWidget(button);
        // A button's place in tabs_ equals its entry's place in the navigation list, and update()
        // reads both with one index.
        tabs_.push_back(button);
    }
    auto* top = sidebarDivider(this);
    navigation->addSpacing(4);
    navigation->addWidget(top);
    navigation->addSpacing(4);
    tasks_ = new SidebarTabButton(sidebarText("任务中心"), glyphOf("list.bullet"), this);
    tasks_->setObjectName("tasksTab");
    navigation->addWidget(tasks_);
    tasksDivider_ = sidebarDivider(this);
    navigation->addSpacing(4);
    navigation->addWidget(tasksDivider_);
    return navigation;
}

// Settings and the appearance switch.
QLayout* MainSidebar::buildFooter() {
    auto* footer = new QHBoxLayout();
    footer->setSpacing(6);
    // This button gets its handler at construction, which is why connectSignals() does not mention
    // it.
    settings_ = new PermissionSettingsButton(std::nullopt, QString(), false, [this] { emit settingsPressed(); }, this);
    settings_->setObjectName("settingsEntry");
    footer->addWidget(settings_);
    footer->addStretch(1);
    appearance_ = new QToolButton(this);
    appearance_->setObjectName("appearanceSwitch");
    appearance_->setAutoRaise(true);
    appearance_->setFixedSize(32, 30);
    appearance_->setFont(sidebarFont(15));
    footer->addWidget(appearance_);
    return footer;
}

void MainSidebar::connectSignals() {
    // The index is captured by value, so each button keeps its own. A press on the third button
    // emits 2, the position of its entry in primaryNavigationTabs().
    for (size_t i = 0; i < tabs_.size(); ++i)
        connect(tabs_[i], &QAbstractButton::clicked, this, [this, i] { emit tabPressed(static_cast<int>(i)); });
    connect(tasks_, &QAbstractButton::clicked, this, &MainSidebar::tasksPressed);
    connect(target_, &SidebarTargetSection::chooseRequested, this, &MainSidebar::chooseFolderPressed);
    connect(target_, &SidebarTargetSection::imageReady, this, &MainSidebar::imageReady);
    connect(target_, &SidebarTargetSection::useDirectoryRequested, this, &MainSidebar::useDirectoryPressed);
    connect(appearance_, &QToolButton::clicked, this, &MainSidebar::appearancePressed);
}

QAbstractButton* MainSidebar::settingsButton() const { return settings_; }

// Applies a complete set of inputs on each call, so callers need not track which of them changed.
// It shares its name with QWidget's repaint call but does a different job.
void MainSidebar::update(const Inputs& in) {
    const auto& tabs = primaryNavigationTabs();
    for (size_t i = 0; i < tabs.size(); ++i) {
        // The two data entries share one page, so they appear and disappear together, while
        // isSelected() highlights just one of them.
        tabs_[i]->setVisible(in.availablePages.count(tabs[i].tab) > 0);
        tabs_[i]->setSelected(tabs[i].isSelected(in.navigation));
    }
    const bool hasTasks = in.availablePages.count(MainTab::tasks) > 0;
    tasks_->setVisible(hasTasks);
    // Hidden along with the task entry, as otherwise two dividers would stand with nothing between
    // them.
    tasksDivider_->setVisible(hasTasks);
    tasks_->setSelected(in.navigation.mainTab == MainTab::tasks);
    tasks_->setBadgeCount(in.unfinishedJobs);
    tasks_->setNeedsAttention(in.jobsNeedAttention);

    // Both sections receive the same path, so the chosen folder and the storage figures refer to
    // one place.
    target_->setDirectory(in.externalDrivePath);
    storage_->model().setInputs(in.externalDrivePath, true, in.recordsRevision);

    settings_->setVisible(in.availablePages.count(MainTab::settings) > 0);
    settings_->update(in.readinessLevel, QString::fromStdString(in.attentionText),
                      in.navigation.mainTab == MainTab::settings);
    // Only the settings entry is disabled here while an operation blocks the interface. The page
    // tabs can still be pressed.
    settings_->setEnabled(!in.blocksInteraction);

    // The switch shows nothing but a glyph, so the tooltip and the accessible texts put its
    // purpose and the current appearance into words.
    appearance_->setText(glyphOf(appearance_switch::symbol(in.appearance)));
    const QString title = sidebarText(appearance_switch::title(in.appearance));
    appearance_->setToolTip(sidebarText("外观") + QStringLiteral(" · ") + title);
    appearance_->setAccessibleName(sidebarText("外观"));
    appearance_->setAccessibleDescription(title);
}

}  // namespace moorwick
