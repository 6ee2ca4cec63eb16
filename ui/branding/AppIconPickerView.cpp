/*
 * Draws the icon looks as a row of framed buttons and keeps them in step with the icon manager. A
 * click goes to the manager alone; its changed signal then makes the picker refresh every button,
 * so a choice made elsewhere shows up the same way. Hover is the picker's own state, gathered
 * through an event filter on the buttons and pushed out by the same refresh. The brand icon view
 * listens to that signal too and keeps a copy of the current image for painting.
 */
#include "ui/branding/AppIconPickerView.hpp"

#include "core/l10n/Localization.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/kit/AppSettingsViews.hpp"
#include "ui/kit/ThemedStyleSheet.hpp"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace moorwick {

namespace {

// Setting the size in pixels matters: paintEvent reads pixelSize() back to shrink long titles, and
// a font sized in points would report -1.
QFont pickerFont(int pixels, QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

}  // namespace

// The title is translated once, here; the text serves both the painting and the accessible name.
AppIconChoiceButton::AppIconChoiceButton(AppIconChoice choice, QWidget* parent) : QAbstractButton(parent), choice_(choice) {
    setText(QString::fromStdString(localized(app_icon_choice::title(choice))));
    setAccessibleName(text());
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumWidth(84);
}

void AppIconChoiceButton::setPreview(const QImage& image) {
    preview_ = image;
    update();
}

void AppIconChoiceButton::setSelected(bool selected) {
    // refresh calls this on every button for each change, so an unchanged state returns early
    // without a repaint.
    if (selected_ == selected) return;
    selected_ = selected;
    setAccessibleDescription(selected ? QStringLiteral("selected") : QString());
    update();
}

void AppIconChoiceButton::setHovered(bool hovered) {
    if (hovered_ == hovered) return;
    hovered_ = hovered;
    update();
}

void AppIconChoiceButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The selected look wins over the hovered one.
    const double inset = selected_ ? 0.75 : 0.5;
    // The inset is half the border's width (1.5 gives 0.75, 1 gives 0.5), which keeps the whole
    // stroke inside the widget.
    QPainterPath frame;
    frame.addRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 10, 10);
    QColor fill = selected_  ? SystemColors::accent().withAlpha(0.08).resolve(this)
                  : hovered_ ? SystemColors::primary().withAlpha(0.045).resolve(this)
                             : SystemColors::primary().withAlpha(0.02).resolve(this);
    p.fillPath(frame, fill);
    QPen border = selected_ ? QPen(SystemColors::accent().resolve(this), 1.5)
                            : QPen(SystemColors::primary().withAlpha(hovered_ ? 0.16 : 0.08).resolve(this), 1);
    p.setPen(border);
    p.drawPath(frame);

    const QRectF imageBox((width() - 60) / 2.0, 12, 60, 60);
    if (!preview_.isNull()) {
        // A 1024 by 512 image becomes 60 by 30 and, centred in the box spanning y 12 to 72, is
        // drawn from y 27. Images smaller than the box are scaled up.
        QSizeF fitted = QSizeF(preview_.size()).scaled(imageBox.size(), Qt::KeepAspectRatio);
        QRectF target(imageBox.center().x() - fitted.width() / 2, imageBox.center().y() - fitted.height() / 2,
                      fitted.width(), fitted.height());
        p.drawImage(target, preview_);
    }
    QFont font = pickerFont(12, selected_ ? QFont::DemiBold : QFont::Medium);
    // The image box ends at y 72, so the title takes y 80 to 100; a button 110 wide leaves it 94.
    const QRectF titleBox(8, imageBox.bottom() + 8, width() - 16, 20);
    // One line, shrinking to at most 85 % before it is cut.
    for (int step = 0; step < 3 && QFontMetricsF(font).horizontalAdvance(text()) > titleBox.width(); ++step)
        font.setPixelSize(std::max(10, font.pixelSize() - 1));
    // The font has gone from 12 pixels to 11 or 10 if the title was too wide, and never lower;
    // what still doesn't fit is elided.
    p.setFont(font);
    p.setPen(selected_ ? SystemColors::primaryLabel().resolve(this) : SystemColors::secondaryLabel().resolve(this));
    p.drawText(titleBox, Qt::AlignHCenter | Qt::AlignTop,
               QFontMetrics(font).elidedText(text(), Qt::ElideRight, static_cast<int>(titleBox.width())));
    if (selected_) {
        // On a button 110 wide the mark spans x 88 to 103 and y 7 to 22, and the tick runs from
        // (92, 14.5) through (94.5, 17.5) to (99.5, 11.5).
        const QRectF mark(width() - 7 - 15, 7, 15, 15);
        p.setPen(Qt::NoPen);
        p.setBrush(SystemColors::accent().resolve(this));
        p.drawEllipse(mark);
        p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath tick;
        tick.moveTo(mark.left() + 4, mark.center().y());
        tick.lineTo(mark.left() + 6.5, mark.bottom() - 4.5);
        tick.lineTo(mark.right() - 3.5, mark.top() + 4.5);
        // drawPath also fills with the current brush, so it is cleared to leave the tick as a
        // plain stroke.
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
    }
}

// The manager is not owned and is read again on every hover change, so it has to outlive the view.
AppIconPickerView::AppIconPickerView(AppIconManager* manager, bool showsFootnote, QWidget* parent)
    : QWidget(parent), manager_(manager ? manager : &AppIconManager::shared()) {
    setObjectName("appIconPicker");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    for (auto choice : app_icon_choice::all()) {
        auto* button = new AppIconChoiceButton(choice, this);
        // The raw value names the button the same way in every interface language.
        button->setObjectName(QString::fromLatin1(app_icon_choice::rawValue(choice)));
        button->setAttribute(Qt::WA_Hover, true);
        button->installEventFilter(this);
        // The button's look is not touched here; it follows when select emits changed.
        connect(button, &QAbstractButton::clicked, this, [this, choice] { manager_->select(choice); });
        row->addWidget(button);
        buttons_.push_back(button);
    }
    column->addLayout(row);
    if (showsFootnote) {
        footnote_ = new QLabel(QString::fromStdString(localized("仅在应用运行时生效；退出后，访达中仍显示默认图标。")), this);
        footnote_->setFont(AppSettingsStyle::secondaryFont());
        footnote_->setWordWrap(true);
        themed_style::apply(footnote_, [](Appearance a) {
            return QStringLiteral("color: %1;").arg(cssColor(SystemColors::secondaryLabel().resolve(a)));
        });
        column->addWidget(footnote_);
    }
    connect(manager_, &AppIconManager::changed, this, &AppIconPickerView::refresh);
    // The manager emits nothing on connecting, so this first call loads the previews and marks the
    // current choice.
    refresh();
}

AppIconChoiceButton* AppIconPickerView::button(AppIconChoice choice) const {
    for (auto* b : buttons_)
        if (b->choice() == choice) return b;
    return nullptr;
}

void AppIconPickerView::refresh() {
    for (auto* b : buttons_) {
        b->setPreview(manager_->previewImage(b->choice()));
        b->setSelected(manager_->selectedChoice() == b->choice());
        // An empty hoveredChoice_ equals no look, so every button then loses its hover.
        b->setHovered(hoveredChoice_ == b->choice());
    }
}

void AppIconPickerView::pointerEntered(AppIconChoice choice) {
    hoveredChoice_ = choice;
    refresh();
}

// If frost reports its entry before azure reports its exit, the hover is already on frost and
// azure's exit is ignored.
void AppIconPickerView::pointerLeft(AppIconChoice choice) {
    // A late exit of the previous preview must not clear the next one's hover.
    if (hoveredChoice_ != choice) return;
    hoveredChoice_.reset();
    refresh();
}

bool AppIconPickerView::eventFilter(QObject* watched, QEvent* event) {
    if (auto* b = dynamic_cast<AppIconChoiceButton*>(watched)) {
        if (event->type() == QEvent::Enter) pointerEntered(b->choice());
        else if (event->type() == QEvent::Leave) pointerLeft(b->choice());
    }
    // The event is only observed: the base implementation returns false, so the button still gets
    // it.
    return QWidget::eventFilter(watched, event);
}

AppIconSettingsSection::AppIconSettingsSection(AppIconManager* manager, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* group = new AppSettingsGroup(QString::fromStdString(localized("应用图标")), nullptr, this);
    // The holder exists to give the picker its 16 pixel margin inside the card's row.
    auto* holder = new QWidget(group->card());
    auto* padding = new QVBoxLayout(holder);
    padding->setContentsMargins(16, 16, 16, 16);
    picker_ = new AppIconPickerView(manager, true, holder);
    padding->addWidget(picker_);
    group->card()->addRow(holder);
    column->addWidget(group);
}

MoorwickBrandIconView::MoorwickBrandIconView(AppIconManager* manager, QWidget* parent) : QWidget(parent) {
    AppIconManager* source = manager ? manager : &AppIconManager::shared();
    image_ = source->currentIconImage();
    // With this view as context the connection ends when the view is destroyed, so the lambda
    // can't run on a dead widget.
    connect(source, &AppIconManager::changed, this, [this, source] {
        image_ = source->currentIconImage();
        update();
    });
}

void MoorwickBrandIconView::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The aspect ratio is kept and the rest stays unpainted: a square image in a 40 by 20 view is
    // drawn 20 by 20 from x 10.
    QSizeF fitted = QSizeF(image_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    p.drawImage(QRectF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(), fitted.height()),
                image_);
}

}  // namespace moorwick
