/*
 * Draws the add sheet from the model's state and sends clicks and keys back to it, and supplies
 * the folder panel. The widgets keep almost no state: a change in the model runs rebuild(), which
 * throws the body away, makes a new one and puts the focus back where it was. Hovering is the
 * exception, as it only repaints the disk rows. The panel at the end greys out folders its guard
 * rejects and checks the selection again on acceptance, staying open with the reason if it is
 * refused.
 */
#include "ui/custom-dirs/AddCustomDirSheet.hpp"

#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/l10n/Localization.hpp"
#include "ui/data-browser/ElidedLabel.hpp"
#include "ui/data-browser/NamedColor.hpp"
#include "ui/kit/FolderPanel.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/KeyboardFocusRing.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/ThemedStyleSheet.hpp"

#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSortFilterProxyModel>
#include <QVBoxLayout>

namespace moorwick {

namespace {

using interface_text::q;
using interface_text::localizedQ;

// Megabytes and gigabytes only, as the disk list shows its sizes.
std::string diskBytes(int64_t bytes) {
    return LocalizedByteCountFormatter::string(bytes, byte_units::mb | byte_units::gb);
}

// A full-width surface with rounded corners behind a section.
class TintedBox : public QWidget {
public:
    TintedBox(DynamicColor fill, QWidget* parent) : QWidget(parent), fill_(std::move(fill)) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        // The colour is resolved at each paint, so a repaint after a change of appearance picks up
        // the right shade.
        p.fillPath(shape, fill_.resolve(this));
    }

private:
    DynamicColor fill_;
};

// One disk of the volume list.
class VolumeRow : public QWidget {
public:
    // Keeps its own copy of the candidate, since a finished load replaces the model's list while
    // this row may still exist. The model is held by reference and must outlive the row. Fonts,
    // text colours and the check mark are fixed here from the current selection, which holds
    // because selecting a disk rebuilds the rows.
    VolumeRow(AddCustomDirModel& model, AddCustomDirModel::Candidate candidate, QWidget* parent)
        : QWidget(parent), model_(model), candidate_(std::move(candidate)) {
        setObjectName(QStringLiteral("VolumeRow"));
        // Makes Qt repaint the row when the pointer enters or leaves it.
        setAttribute(Qt::WA_Hover);
        const bool selected = model_.isSelected(candidate_);
        const bool selectable = model_.isSelectable(candidate_);
        setCursor(selectable ? Qt::PointingHandCursor : Qt::ArrowCursor);
        // A disk that can be chosen is chosen from the keyboard too.
        setFocusPolicy(selectable ? Qt::TabFocus : Qt::NoFocus);
        setEnabled(true);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(10, 8, 10, 8);
        row->setSpacing(9);
        const DynamicColor white{QColor(255, 255, 255), QColor(255, 255, 255)};
        row->addWidget(new SymbolLabel(selected ? "checkmark.circle.fill" : "circle",
                                       selected ? white : SystemColors::secondaryLabel().withAlpha(0.45), 14, this));
        auto* lines = new QVBoxLayout();
        lines->setSpacing(2);
        // A disk that reports no model name is shown by its device identifier, so the title never
        // starts blank.
        const std::string name = candidate_.model.empty() ? candidate_.deviceIdentifier : candidate_.model;
        auto* title = new ThemedLabel(q(name + "  " + diskBytes(candidate_.totalBytes)),
                                      systemFont(12, selected ? QFont::DemiBold : QFont::Normal),
                                      selected ? white : SystemColors::primaryLabel(), this);
        title->setObjectName(QStringLiteral("diskName"));
        lines->addWidget(title);
        const QString second = candidate_.isEncrypted ? localizedQ("加密磁盘暂不支持创建卷")
                                                      : q(localizedFormat("新建卷可用 %@", {diskBytes(candidate_.availableBytes)}));
        auto* detail = new ThemedLabel(second, systemFont(11),
                                       selected ? DynamicColor{QColor(255, 255, 255, 217), QColor(255, 255, 255, 217)}
                                                : SystemColors::secondaryLabel(),
                                       this);
        detail->setObjectName(QStringLiteral("diskDetail"));
        lines->addWidget(detail);
        row->addLayout(lines, 1);
        // A row that cannot be clicked repeats its second line as the tip, which for an encrypted
        // disk is the reason.
        setToolTip(selectable ? localizedQ("点击切换到这块磁盘") : second);
    }
    const AddCustomDirModel::Candidate& candidate() const { return candidate_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool selected = model_.isSelected(candidate_);
        const bool hovered = model_.isHovered(candidate_);
        QPainterPath shape;
        // Drawn one pixel in because a pen straddles its path: the selected border is 2 wide, so 1
        // falls outside the path and ends on the widget's edge instead of being cut off.
        shape.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
        // Selection wins over hovering, so the chosen disk keeps its solid fill under the pointer.
        const QColor fill = selected  ? SystemColors::accentFill().resolve(this)
                            : hovered ? SystemColors::accent().withAlpha(0.14).resolve(this)
                                      : SystemColors::primary().withAlpha(0.04).resolve(this);
        p.fillPath(shape, fill);
        const QColor border = selected  ? SystemColors::accent().resolve(this)
                              : hovered ? SystemColors::accent().withAlpha(0.45).resolve(this)
                                        : SystemColors::primary().withAlpha(0.12).resolve(this);
        p.setPen(QPen(border, selected ? 2 : 1));
        p.drawPath(shape);
    }
    // Acts on release inside the row, so a press that is dragged off does nothing. selectVolume()
    // ignores rows that are not selectable. When it does select, it rebuilds the sheet before
    // returning; this row lives on through the call because the old body is removed with
    // deleteLater().
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            model_.selectVolume(candidate_);
    }
    // Space and Return choose the disk as a click does. Other keys, and these on a row that is not
    // selectable, go to the base class, which passes them up to the parent.
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) && model_.isSelectable(candidate_))
            model_.selectVolume(candidate_);
        else QWidget::keyPressEvent(event);
    }
    // The model does not notify about hovering, so the row asks for the repaint itself. Updating
    // the parent redraws the neighbouring rows too. A rebuild here would replace the row right
    // under the pointer.
    void enterEvent(QEnterEvent*) override {
        if (!model_.isSelectable(candidate_)) return;
        model_.setHovered(candidate_.deviceIdentifier);
        parentWidget()->update();
    }
    void leaveEvent(QEvent*) override {
        if (!model_.isSelectable(candidate_)) return;
        // Qt sends the leave of the old row before the enter of the new one, so clearing here does
        // not wipe the new row's highlight.
        model_.setHovered(std::nullopt);
        parentWidget()->update();
    }

private:
    AddCustomDirModel& model_;
    AddCustomDirModel::Candidate candidate_;
};

QPushButton* sheetFooterButton(const QString& title, const std::string& symbol, StyledButton::Look look, QWidget* parent) {
    auto* button = new StyledButton(title, look, parent);
    // The icon's colour is baked into the pixmap when the button is made: white on the prominent
    // fill, otherwise the label colour resolved for the parent.
    button->setIcon(QIcon(SymbolImage::pixmap(symbol, look == StyledButton::Look::prominent ? QColor(255, 255, 255)
                                                                                          : SystemColors::primaryLabel().resolve(parent),
                                              12)));
    button->setMinimumSize(82, 28);
    button->setFont(systemFont(13, QFont::Medium));
    return button;
}

}  // namespace

AddCustomDirSheet::AddCustomDirSheet(std::shared_ptr<AddCustomDirModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName(QStringLiteral("AddCustomDirSheet"));
    // Only the width is fixed; rebuild() ends with adjustSize(), so the height follows the
    // sections on show.
    setFixedWidth(sheetWidth);
    setFont(AppDialogTypography::body());
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    model_->onChange = [this] { rebuild(); };
    // The model reports changes only, so the first body has to be built here.
    rebuild();
}

void AddCustomDirSheet::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A widget gets a show event each time it is shown again. The flag keeps later ones from
    // moving the focus and loading the disks once more.
    if (appeared_) return;
    appeared_ = true;
    // The keyboard starts in the folder choices; the carriers are a Tab away.
    if (chooseLocal_) chooseLocal_->setFocus(Qt::OtherFocusReason);
    // Comes after the focus is set: the arriving disk list rebuilds the body, and rebuild()
    // carries over only a focus that already lies inside it.
    model_->appeared();
}

// The button belongs to the current body, so the pointer must not be kept past the next rebuild().
QPushButton* AddCustomDirSheet::carrierButton(AddCustomDirModel::Carrier carrier) const {
    return carrier == AddCustomDirModel::Carrier::link ? link_ : volume_;
}

// Builds a caption above a path field and its button. The button goes out through made, so that
// rebuild() can connect it and later recognise it as the one that had the focus.
QWidget* AddCustomDirSheet::pickerRow(const QString& caption, const std::optional<std::string>& value,
                                      const QString& buttonTitle, const std::string& symbol, QPushButton** made) {
    auto* holder = new QWidget(body_);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(new ThemedLabel(caption, systemFont(12, QFont::Medium), SystemColors::secondaryLabel(), holder));
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    const QString shown = value ? q(*value) : localizedQ("未选择");
    // Cutting in the middle keeps both ends of a long path readable, the disk at the front and the
    // folder name at the back.
    auto* field = new ElidedLabel(shown, systemFont(13), value ? SystemColors::primaryLabel() : SystemColors::secondaryLabel(),
                                  Qt::ElideMiddle, holder);
    field->setObjectName(QStringLiteral("pickerValue"));
    field->setFixedHeight(38);
    field->setContentsMargins(14, 0, 14, 0);
    // The style is given as a function of the appearance, not as fixed text, so it can be worked
    // out for light and for dark. An alpha of 184 out of 255 is about 72 percent, and 23 is about
    // 9 percent.
    themed_style::apply(field, [](Appearance a) {
        const bool dark = a == Appearance::dark;
        return QStringLiteral("QLabel { background-color: %1; border: 1px solid %2; border-radius: 8px; }")
            .arg(cssColor(dark ? QColor(40, 40, 42, 184) : QColor(255, 255, 255, 184)),
                 cssColor(dark ? QColor(255, 255, 255, 23) : QColor(0, 0, 0, 23)));
    });
    row->addWidget(field, 1);
    auto* button = new QPushButton(buttonTitle, holder);
    button->setObjectName(QStringLiteral("pickerButton"));
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumSize(154, 38);
    button->setToolTip(buttonTitle);
    button->setIcon(QIcon(SymbolImage::pixmap(symbol, resolveNamedColor({"accentText"}).resolve(holder), 13)));
    themed_style::apply(button, [](Appearance a) {
        const QColor accent = resolveNamedColor({"accentText"}).resolve(a);
        // The border copies the fill before either alpha is set, so both start from the same
        // accent and end at 9 and 18 percent.
        QColor fill = SystemColors::accent().resolve(a), border = fill;
        fill.setAlphaF(0.09f);
        border.setAlphaF(0.18f);
        return QStringLiteral("QPushButton { color: %1; background-color: %2; border: 1px solid %3; border-radius: 8px;"
                              " padding: 0 12px; font-weight: 600; }")
            .arg(cssColor(accent), cssColor(fill), cssColor(border));
    });
    row->addWidget(button);
    column->addLayout(row);
    *made = button;
    return holder;
}

QWidget* AddCustomDirSheet::volumeSection() {
    auto* box = new TintedBox(SystemColors::primary().withAlpha(0.05), body_);
    box->setObjectName(QStringLiteral("VolumeSection"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(6);
    column->addWidget(new ThemedLabel(localizedQ("外置磁盘"), systemFont(12, QFont::Medium), SystemColors::secondaryLabel(), box));
    volumeRows_.clear();
    // The list is also empty before the first load has answered, so this hint can show briefly and
    // give way to rows once the disks arrive.
    if (model_->volumeCandidates().empty()) {
        auto* none = new ThemedLabel(localizedQ("尚未选择目标存储，请先在侧栏的目标存储里选一块外置盘。"), systemFont(12),
                                     SystemColors::orange(), box);
        none->setObjectName(QStringLiteral("NoVolume"));
        column->addWidget(none->wrapping());
    }
    for (const auto& candidate : model_->volumeCandidates()) {
        auto* row = new VolumeRow(*model_, candidate, box);
        // Borrowed pointers: the box owns the rows, and the list only lets rebuild() find the one
        // to focus.
        volumeRows_.push_back(row);
        column->addWidget(row);
    }
    return box;
}

// Works in a fixed order: note what has the focus, retire the old body, build the new one, then
// give the focus back. The first step has to come before the rest, since the button members still
// point at the old controls only until they are reassigned, and hiding the body takes the focus
// away from it.
void AddCustomDirSheet::rebuild() {
    // Every change makes the controls again: the one that had the focus
    // (the carrier just chosen, a disk, a folder button) has it back in the
    // new body, as the keyboard had it, instead of it falling out of the sheet.
    QPushButton* AddCustomDirSheet::* const buttons[] = {&AddCustomDirSheet::link_,        &AddCustomDirSheet::volume_,
                                                          &AddCustomDirSheet::chooseLocal_, &AddCustomDirSheet::chooseExternal_,
                                                          &AddCustomDirSheet::cancel_,      &AddCustomDirSheet::migrate_};
    // The window's own focus: the sheet may be behind a folder panel it opened.
    QWidget* focused = window()->focusWidget();
    const bool heldFocus = body_ && focused && body_->isAncestorOf(focused);
    const bool byKeyboard = heldFocus && KeyboardFocusRing::isKeyboardFocus(focused);
    QPushButton* AddCustomDirSheet::* focusedButton = nullptr;
    std::optional<std::string> focusedDisk;
    if (heldFocus) {
        // Remembers which member held the focus, not the address, because the same member points
        // at the new button by the end. A null chooseExternal_ cannot match, as focused is known
        // to be set here.
        for (auto member : buttons)
            if (this->*member == focused) focusedButton = member;
        // Rows are made anew as well, so a disk is remembered by its identifier.
        if (auto* row = dynamic_cast<VolumeRow*>(focused)) focusedDisk = row->candidate().deviceIdentifier;
    }
    if (body_) {
        // The call often comes from a click on a control inside this body, so it cannot be deleted
        // on the spot. Until the event loop removes it, it stays in the layout; hidden, it takes
        // up no room beside the new body.
        body_->hide();
        body_->deleteLater();
    }
    body_ = new QWidget(this);
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);
    using Carrier = AddCustomDirModel::Carrier;
    auto& m = *model_;

    auto* title = new ThemedLabel(localizedQ("添加目录迁移"), systemFont(20, QFont::DemiBold), SystemColors::primaryLabel(), body_);
    title->setObjectName(QStringLiteral("title"));
    column->addWidget(title);

    auto* carrier = new QVBoxLayout();
    carrier->setSpacing(6);
    carrier->addWidget(new ThemedLabel(localizedQ("承载方式"), systemFont(12, QFont::Medium), SystemColors::secondaryLabel(), body_));
    auto* segments = new QHBoxLayout();
    segments->setSpacing(0);
    auto segment = [&](Carrier c, const char* text) {
        auto* b = new StyledButton(localizedQ(text), m.carrier() == c ? StyledButton::Look::prominent : StyledButton::Look::bordered,
                                   body_);
        // The look alone shows sighted users which carrier is active; this says it to assistive
        // tools.
        b->setAccessibleDescription(m.carrier() == c ? QStringLiteral("selected") : QString());
        b->setFocusPolicy(Qt::TabFocus);
        b->setObjectName(c == Carrier::link ? QStringLiteral("carrierLink") : QStringLiteral("carrierVolume"));
        // Captures only this and the carrier by value: the connection outlives rebuild(), whose
        // locals the enclosing lambda uses by reference.
        QObject::connect(b, &QPushButton::clicked, this, [this, c] { model_->setCarrier(c); });
        segments->addWidget(b, 1);
        return b;
    };
    link_ = segment(Carrier::link, "符号链接");
    volume_ = segment(Carrier::volume, "卷挂载");
    carrier->addLayout(segments);
    carrier->addWidget(
        (new ThemedLabel(localizedQ(m.carrier() == Carrier::link ? "在原路径留下符号链接，轻量但同一份数据会有两个路径。"
                                                                : "在外置盘上创建不限容量的 APFS 卷并挂载到此目录，路径保持唯一。"),
                         systemFont(11), SystemColors::secondaryLabel(), body_))
            ->wrapping());
    column->addLayout(carrier);

    column->addWidget(pickerRow(localizedQ("本地目录 - 只支持迁移用户目录下的文件夹"), m.localPath(), localizedQ("选择本地目录"),
                                "folder.badge.plus", &chooseLocal_));
    QObject::connect(chooseLocal_, &QPushButton::clicked, this, [this] { model_->chooseLocalDirectory(); });

    // Cleared for the volume carrier, which makes no such button. A pointer left from the old body
    // would be followed during the focus step below once that body is gone.
    chooseExternal_ = nullptr;
    // Emptied here as well as in volumeSection(), because with the link carrier that method does
    // not run and the old rows would stay listed.
    volumeRows_.clear();
    if (m.carrier() == Carrier::volume) {
        column->addWidget(volumeSection());
    } else {
        column->addWidget(pickerRow(localizedQ("外部目标文件夹"), m.externalBasePath(), localizedQ("选择外部目标文件夹"),
                                    "externaldrive.badge.plus", &chooseExternal_));
        QObject::connect(chooseExternal_, &QPushButton::clicked, this, [this] { model_->chooseExternalBaseDirectory(); });
        // Present only once both folders are chosen, so the box appears with the second choice.
        if (const auto destination = m.finalDestination()) {
            auto* box = new TintedBox(SystemColors::primary().withAlpha(0.05), body_);
            box->setObjectName(QStringLiteral("FinalDestination"));
            auto* lines = new QVBoxLayout(box);
            lines->setContentsMargins(10, 10, 10, 10);
            lines->setSpacing(4);
            lines->addWidget(new ThemedLabel(localizedQ("最终位置"), systemFont(12, QFont::Medium), SystemColors::secondaryLabel(), box));
            auto* path = new ElidedLabel(q(*destination), systemFont(12), SystemColors::primaryLabel(), Qt::ElideMiddle, box);
            path->setObjectName(QStringLiteral("finalPath"));
            lines->addWidget(path);
            column->addWidget(box);
        }
    }
    // The latest refusal, whether from a folder choice, the startup disk test or add(). A later
    // folder choice that passes clears it.
    if (const auto& error = m.errorMessage()) {
        auto* label = new ThemedLabel(q(*error), systemFont(12), SystemColors::red(), body_);
        label->setObjectName(QStringLiteral("errorMessage"));
        column->addWidget(label->wrapping());
    }
    if (const auto& notice = m.ownershipNotice()) {
        auto* box = new TintedBox(SystemColors::orange().withAlpha(0.08), body_);
        box->setObjectName(QStringLiteral("OwnershipNotice"));
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(10, 10, 10, 10);
        row->setSpacing(8);
        row->addWidget(new SymbolLabel("exclamationmark.triangle.fill", SystemColors::orange(), 12, box), 0, Qt::AlignTop);
        row->addWidget((new ThemedLabel(q(*notice), systemFont(12), SystemColors::secondaryLabel(), box))->wrapping(), 1);
        column->addWidget(box);
    }

    auto* footer = new QHBoxLayout();
    footer->addStretch(1);
    cancel_ = sheetFooterButton(localizedQ("取消"), "xmark", StyledButton::Look::bordered, body_);
    cancel_->setObjectName(QStringLiteral("cancel"));
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] {
        // Closes through the same callback as a successful add, but without calling add(). It is
        // looked up at the click, so it may be set after the sheet was built.
        if (model_->onDismiss) model_->onDismiss();
    });
    footer->addWidget(cancel_);
    migrate_ = sheetFooterButton(localizedQ("迁移"), "arrow.forward", StyledButton::Look::prominent, body_);
    migrate_->setObjectName(QStringLiteral("migrate"));
    // A snapshot taken at this rebuild; it changes only when the model next notifies.
    migrate_->setEnabled(m.migrateEnabled());
    QObject::connect(migrate_, &QPushButton::clicked, this, [this] { model_->add(); });
    footer->addWidget(migrate_);
    column->addLayout(footer);
    outer_->addWidget(body_);
    adjustSize();
    // A rebuild caused by a background answer must not pull the focus away from wherever the user
    // has it, so nothing happens unless the old body held it.
    if (!heldFocus) return;
    QWidget* next = focusedButton ? static_cast<QWidget*>(this->*focusedButton) : nullptr;
    for (QWidget* row : volumeRows_)
        if (focusedDisk && static_cast<VolumeRow*>(row)->candidate().deviceIdentifier == *focusedDisk) next = row;
    // The old place may be gone or unable to take the focus: Migrate may now be disabled, or a
    // disk row may have stopped being selectable because only one disk is left. The sheet itself
    // then takes it, so that keys still arrive inside the sheet.
    if (!next || !next->isEnabled() || !(next->focusPolicy() & Qt::TabFocus)) next = this;
    // The ring comes back only if the focus had been reached by keyboard; after a mouse click the
    // control gets plain focus.
    if (byKeyboard && next != this) KeyboardFocusRing::giveKeyboardFocus(next);
    else next->setFocus(Qt::OtherFocusReason);
}

// --- The folder panel ----------------------------------------------------------------------------------

namespace {

// Shows what the guard rules out, greyed and not selectable.
class GuardedFolders : public QSortFilterProxyModel {
public:
    explicit GuardedFolders(const CustomDirFolderPanel* panel) : panel_(panel) {}
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        Qt::ItemFlags flags = QSortFilterProxyModel::flags(index);
        // The index belongs to this proxy, so it is mapped to the source before the file system
        // model can name its path. With any other source model the flags pass through unchanged.
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (!files) return flags;
        const std::string path = files->filePath(mapToSource(index)).toStdString();
        if (!panel_->shouldEnable(path)) flags &= ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        return flags;
    }

private:
    const CustomDirFolderPanel* panel_;
};

}  // namespace

CustomDirFolderPanel::CustomDirFolderPanel(const QString& message, const std::optional<std::string>& start,
                                           std::optional<CustomDirLocalOpenPanelGuard> guard, QWidget* parent)
    : QFileDialog(parent, message, start ? q(*start) : QString()), guard_(std::move(guard)) {
    setObjectName(QStringLiteral("CustomDirFolderPanel"));
    // Set before the other properties, as Qt asks for this option. The proxy below also depends on
    // it, because a native dialog ignores proxy models.
    setOption(QFileDialog::DontUseNativeDialog, true);
    // Keeps a chosen symbolic link as its own path, so the checks see what the user picked and not
    // the link's target.
    setOption(QFileDialog::DontResolveSymlinks, true);
    setFileMode(QFileDialog::Directory);
    setLabelText(QFileDialog::Accept, localizedQ("选择文件夹"));
    // Only the choice of the local folder brings a guard; the panel for the external parent greys
    // nothing out. The dialog becomes the proxy's parent and frees it.
    if (guard_) setProxyModel(new GuardedFolders(this));
    prepareFolderPanel(*this);
}

bool CustomDirFolderPanel::shouldEnable(const std::string& path) const { return !guard_ || guard_->shouldEnable(path); }

// Turns the validator's exception into a message, or none if the folder passes. It uses the
// guard's home folder and pairs with the same check the model runs once the panel closes, so both
// give the same verdict. Without a guard it accepts the path and leaves the judgement to the
// model.
std::optional<std::string> CustomDirFolderPanel::validate(const std::string& path) const {
    if (!guard_) return std::nullopt;
    try {
        CustomDirValidator::validateLocalDirectory(path, guard_->existingConfigs, guard_->homePath);
    } catch (const Error& error) {
        return localizedDescription(error);
    }
    return std::nullopt;
}

// Greying out covers only what is clicked in the list; a path typed into the name field arrives
// here without passing through it, so the selection is checked again.
void CustomDirFolderPanel::accept() {
    const QStringList files = selectedFiles();
    if (!files.isEmpty()) {
        // Overwritten at each attempt, so a folder that passes also clears the refusal of the one
        // before.
        refusal_ = validate(files.first().toStdString());
        if (refusal_) {
            // The panel stays open with the reason.
            QMessageBox::warning(this, localizedQ("选择文件夹"), q(*refusal_));
            return;
        }
    }
    // Reached with a folder that passed or with no selection; Qt's own checks then decide whether
    // the dialog closes.
    QFileDialog::accept();
}

// Runs the panel and blocks until it closes. The result is none on cancel, which the model takes
// as leaving its earlier choice alone.
std::optional<std::string> CustomDirFolderPanel::choose(const std::string& message, const std::optional<std::string>& start,
                                                        const std::optional<CustomDirLocalOpenPanelGuard>& guard,
                                                        QWidget* parent) {
    std::optional<std::string> chosen;
    {
        // The inner scope destroys the panel before the window below is activated, so the two do
        // not compete for the keys. The path is therefore copied out while the panel still exists.
        CustomDirFolderPanel panel(q(message), start, guard, parent);
        if (panel.exec() == QDialog::Accepted && !panel.selectedFiles().isEmpty())
            chosen = panel.selectedFiles().first().toStdString();
    }
    // The window the panel was opened over takes the keys again: the window
    // system may hand them to none once the panel is gone.
    if (parent) {
        QWidget* window = parent->window();
        window->activateWindow();
        // A window that remembers a focused widget gets it back on activation. Only one without
        // any takes the focus itself, so the control the user came from is not displaced.
        if (!window->focusWidget()) window->setFocus(Qt::OtherFocusReason);
    }
    return chosen;
}

}  // namespace moorwick
