/*
 * Builds one row's controls from a model that the constructor evaluates once; a changed folder,
 * flag or callback therefore needs a new widget. A click on a pill or on the split button's main
 * half goes through run, while the alternate method goes through a card in the shared popup. Both
 * paths work on copies of the folder and callbacks and end in the static perform, because the row
 * may be deleted while its own click is handled. Preparing is a state laid over the built controls
 * and does not touch the model.
 */
#include "ui/data-browser/DataDirOperationButtons.hpp"

#include "core/l10n/Localization.hpp"
#include "ui/data-browser/Capsule.hpp"
#include "ui/data-browser/DataDirBadges.hpp"
#include "ui/data-browser/PopupMenuPanel.hpp"
#include "ui/kit/ActivityIndicator.hpp"
#include "ui/kit/SymbolImage.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace moorwick {

namespace {

// The split button's accent shape behind its two halves.
class SplitFrame : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Dimmed as a disabled pill is, so that a busy split button reads as one.
        if (!isEnabled()) p.setOpacity(0.4);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        // The two halves have a clear fill, so this one shape is what shows behind both of them.
        p.fillPath(shape, SystemColors::accentFill().resolve(this));
    }
};

// The thin line between the halves, white at 102 / 255 = 0.4 opacity.
class Separator : public QWidget {
public:
    explicit Separator(QWidget* parent) : QWidget(parent) { setFixedSize(1, 14); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(255, 255, 255, 102));
    }
};

CapsuleStyle pillStyle(const DataDirOperationControl& c, const DataDirOperationButtonsModel& model) {
    CapsuleStyle s;
    s.symbol = c.symbol;
    s.symbolSize = c.symbolPointSize;
    s.title = c.title;
    s.showsTitle = c.showsTitle;
    s.fontSize = 12;
    s.spacing = 5;
    s.horizontalPadding = model.horizontalPadding;
    s.verticalPadding = model.verticalPadding;
    // An outlined pill draws its border and text in the control's colour on a clear ground; a
    // filled one puts white on that colour and sets fillUnderWhite along with it.
    if (c.outlined) {
        s.fill = {"clear"};
        s.stroke = NamedColor{c.color, 0.6};
        s.foreground = {c.color};
    } else {
        s.fill = {c.color};
        s.fillUnderWhite = true;
        s.foreground = {"white"};
    }
    return s;
}

}  // namespace

DataDirOperationButtons::DataDirOperationButtons(DataDirItem item, DataDirOperationCallbacks callbacks,
                                                 bool classicModeActive, bool prefersMountMigration, bool isInline,
                                                 std::function<void()> onViewTask, QWidget* parent)
    : QWidget(parent), item_(std::move(item)), callbacks_(std::move(callbacks)), onViewTask_(std::move(onViewTask)) {
    setObjectName(QStringLiteral("DataDirOperationButtons"));
    // The parameters were moved into the members above, so the inputs must be read from item_,
    // callbacks_ and onViewTask_; the moved-from parameters may be empty by now.
    DataDirOperationInputs in;
    in.item = item_;
    // The model learns just whether these handlers exist, not what they do, so it can be evaluated
    // without running any of them.
    in.hasMountMigrate = bool(callbacks_.onMountMigrate);
    in.hasMount = bool(callbacks_.onMount);
    in.hasUnmount = bool(callbacks_.onUnmount);
    in.hasMountRestore = bool(callbacks_.onMountRestore);
    in.hasViewTask = bool(onViewTask_);
    in.classicModeActive = classicModeActive;
    in.prefersMountMigration = prefersMountMigration;
    in.isInline = isInline;
    model_ = DataDirOperationButtonsModel::evaluate(in);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // Takes up the spare width, which keeps the spinner and the controls at the trailing end of
    // the row.
    row->addStretch(1);
    auto* indicator = new ActivityIndicator(14, this);
    indicator->setObjectName(QStringLiteral("PreparingIndicator"));
    indicator->setAccessibleName(QString::fromStdString(localized("正在准备数据操作")));
    indicator->setToolTip(indicator->accessibleName());
    // Stays hidden until setPreparing shows it, in its place ahead of the controls.
    indicator->hide();
    indicator_ = indicator;
    row->addWidget(indicator, 0, Qt::AlignVCenter);
    for (const auto& control : model_.controls) {
        using Kind = DataDirOperationControl::Kind;
        // An icon informs and cannot be pressed: it gets no click handler and stays out of
        // buttons_, so preparing does not disable it.
        if (control.kind == Kind::icon) {
            DynamicColor color = resolveNamedColor({control.color, control.opacity});
            auto* icon = new SymbolLabel(control.symbol, color, static_cast<int>(control.symbolPointSize), this);
            icon->setToolTip(QString::fromStdString(control.tooltip));
            icon->setAccessibleName(QString::fromStdString(control.tooltip));
            row->addWidget(icon);
            continue;
        }
        if (control.kind == Kind::split) {
            row->addWidget(makeSplit(control));
            continue;
        }
        auto* pill = new CapsuleButton(pillStyle(control, model_), this);
        pill->setToolTip(QString::fromStdString(control.tooltip));
        if (!control.accessibilityLabel.empty()) pill->setAccessibleName(QString::fromStdString(control.accessibilityLabel));
        // Copied out for the lambda, which runs long after the loop's reference to the control is
        // gone.
        const DataDirOperation action = control.action;
        connect(pill, &QAbstractButton::clicked, this, [this, action] { run(action); });
        // A plain pointer is enough here: the pill is a child of this widget and is deleted with
        // it.
        buttons_.push_back(pill);
        row->addWidget(pill);
    }
}

// Needs a control whose split holds a value, as it is read without a check. The main half joins
// buttons_; the chevron is kept apart in chevron_, so code that goes through the buttons must
// handle it separately.
QWidget* DataDirOperationButtons::makeSplit(const DataDirOperationControl& control) {
    const DataDirSplitMigration& split = *control.split;
    // Inline is read back from the model's padding, where 7 stands for it. If the model's number
    // changes, this test must change too, or an inline row gets the measurements of the other
    // kind.
    const bool isInline = model_.verticalPadding == 7;
    auto* frame = new SplitFrame(this);
    frame->setObjectName(QStringLiteral("SplitMigrationButton"));
    split_ = frame;
    frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    CapsuleStyle primary;
    primary.symbol = split.primarySymbol;
    primary.symbolSize = 12;
    primary.title = split.primaryTitle;
    primary.showsTitle = split.showsTitle;
    primary.fontSize = 12;
    primary.spacing = 5;
    primary.fill = {"clear"};
    primary.foreground = {"white"};
    primary.horizontalPadding = isInline ? 7 : 8.5;  // 9 and 5, or 11 and 6, split evenly
    primary.verticalPadding = isInline ? 7 : 5;
    auto* main = new CapsuleButton(primary, frame);
    main->setObjectName(QStringLiteral("SplitPrimary"));
    main->setAccessibleName(QString::fromStdString(split.primaryTitle));
    main->setToolTip(QString::fromStdString(split.primaryHelp));
    const DataDirOperation action = split.primaryAction;
    connect(main, &QAbstractButton::clicked, this, [this, action] { run(action); });
    buttons_.push_back(main);
    layout->addWidget(main);
    layout->addWidget(new Separator(frame), 0, Qt::AlignVCenter);

    CapsuleStyle chevron;
    chevron.symbol = "chevron.down";
    chevron.symbolSize = 9;
    chevron.fill = {"clear"};
    chevron.foreground = {"white", 0.9};
    // With the symbol's 9 points, 7.5 on each side makes 24 and 5.5 makes 20.
    chevron.horizontalPadding = isInline ? 7.5 : 5.5;  // a 24 or 20 point frame
    chevron.verticalPadding = 0;
    auto* menu = new CapsuleButton(chevron, frame);
    menu->setObjectName(QStringLiteral("SplitChevron"));
    menu->setAccessibleName(QString::fromStdString(localized("迁移方式")));
    menu->setToolTip(QString::fromStdString(split.alternateSubtitle));
    // The chevron has no vertical padding of its own; expanding makes it as tall as the main half,
    // so the whole height can be pressed.
    menu->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    connect(menu, &QAbstractButton::clicked, this, [this] { presentAlternateMigrationMenu(); });
    chevron_ = menu;
    layout->addWidget(menu);
    return frame;
}

void DataDirOperationButtons::setPreparing(bool preparing) {
    // Repeated calls with the same state change nothing, which lets markPreparing call this on
    // rows that are already right.
    if (preparing == preparing_) return;
    preparing_ = preparing;
    for (auto* button : buttons_) button->setEnabled(!preparing);
    if (chevron_) chevron_->setEnabled(!preparing);
    // The frame is switched as well as its halves, since its painting dims the accent shape by its
    // own enabled state. A row without a split button has neither frame nor chevron, hence the
    // checks.
    if (split_) split_->setEnabled(!preparing);
    indicator_->setVisible(preparing);
}

// Searches all levels below root, but not root itself. With no path given, the comparison is false
// for each row, so passing nullopt ends the preparing state everywhere under root.
void DataDirOperationButtons::markPreparing(QWidget* root, const std::optional<std::string>& path) {
    // The class has no meta-object of its own: it is told apart by its type.
    for (QWidget* widget : root->findChildren<QWidget*>())
        if (auto* buttons = dynamic_cast<DataDirOperationButtons*>(widget))
            buttons->setPreparing(path && buttons->item().path == *path);
}

void DataDirOperationButtons::presentAlternateMigrationMenu() {
    auto& popup = PopupMenuPanel::shared();
    // A second click on the chevron closes the menu; so does one from another row.
    if (popup.isOpen()) {
        popup.dismiss();
        return;
    }
    // The card offers nothing without a mount migration handler, and without a chevron there is no
    // place to open it from.
    if (!callbacks_.onMountMigrate || !chevron_) return;
    // Points into model_, which stays as it is after construction. The card below copies what it
    // needs, so the pointer is not kept beyond this call.
    const DataDirSplitMigration* split = nullptr;
    for (const auto& control : model_.controls)
        if (control.split) split = &*control.split;
    if (!split) return;
    const DataDirOperation action = split->alternateAction;
    auto* card = new MountMenuCard(split->alternateSymbol, QString::fromStdString(split->alternateTitle),
                                   QString::fromStdString(split->alternateSubtitle),
                                   // The list may draw its rows anew while the popup is open
                                   // (its sizes arrive, a rescan ends): the choice is kept
                                   // with the card, not with the row that opened it.
                                   [action, item = item_, callbacks = callbacks_, onViewTask = onViewTask_] {
                                       // The popup is told to close before the handler is called,
                                       // so the menu is dealt with first if the handler opens
                                       // something itself.
                                       PopupMenuPanel::shared().dismiss();
                                       perform(action, item, callbacks, onViewTask);
                                   });
    card->setObjectName(QStringLiteral("AlternateMigrationCard"));
    popup.present(card, chevron_, 4);
}

void DataDirOperationButtons::run(DataDirOperation action) {
    // Copies: a handler may draw the list anew and so delete this row.
    const DataDirItem item = item_;
    const DataDirOperationCallbacks callbacks = callbacks_;
    const std::function<void()> onViewTask = onViewTask_;
    // Must stay the last step: this object may be gone when the call returns, so no member may be
    // used after it.
    perform(action, item, callbacks, onViewTask);
}

// Static, so that it depends on no row and can serve the popup's card after the row is gone. The
// references must outlive the call; run passes its local copies and the card those captured in its
// lambda.
void DataDirOperationButtons::perform(DataDirOperation action, const DataDirItem& item,
                                      const DataDirOperationCallbacks& callbacks, const std::function<void()>& onViewTask) {
    auto call = [&](const DataDirOperationCallbacks::Action& f) {
        // Calling an empty std::function throws, so an operation without a handler is passed over
        // silently.
        if (f) f(item);
    };
    switch (action) {
        case DataDirOperation::viewTask:
            // The one handler that is not given the folder; it comes from its own constructor
            // argument rather than from the callbacks.
            if (onViewTask) onViewTask();
            break;
        case DataDirOperation::migrate:
            call(callbacks.onMigrate);
            break;
        case DataDirOperation::restore:
            call(callbacks.onRestore);
            break;
        case DataDirOperation::manageExistingLink:
            call(callbacks.onManageExistingLink);
            break;
        case DataDirOperation::normalizeManagedLink:
            call(callbacks.onNormalizeManagedLink);
            break;
        case DataDirOperation::relinkExternalData:
            call(callbacks.onRelinkExternalData);
            break;
        case DataDirOperation::mountMigrate:
            call(callbacks.onMountMigrate);
            break;
        case DataDirOperation::mount:
            call(callbacks.onMount);
            break;
        case DataDirOperation::unmount:
            call(callbacks.onUnmount);
            break;
        case DataDirOperation::mountRestore:
            call(callbacks.onMountRestore);
            break;
        // A control without an operation may still be clicked; nothing happens then.
        case DataDirOperation::none:
            break;
    }
}

}  // namespace moorwick
