/*
 * Builds a modal sheet around `model_`, which holds the folder, the name and the capacity and
 * judges them. Input takes one path: a handler writes it into the model, then `refresh()` brings
 * colours, messages, visibility and the create button in line with what the model says. `build()`
 * has to run before the first `refresh()`, which uses the widgets without a check. The sheet
 * creates nothing itself: it emits `createRequested` or `useDirectoryRequested` and stays open
 * until the receiver closes it.
 */
#include "ui/sidebar/AppLibraryImageCreationSheet.hpp"

#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/SheetFrame.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/ThemedStyleSheet.hpp"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>

namespace moorwick {
namespace {

// A flat line one pixel high. The plain shadow makes the frame draw it in its foreground colour,
// which is what the style's `color` sets, worked out for the appearance handed in.
QFrame* imageSheetDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    themed_style::apply(line, [](Appearance appearance) {
        return QStringLiteral("color: %1;").arg(cssColor(SystemColors::primary().withAlpha(0.1).resolve(appearance)));
    });
    return line;
}

// One explanatory row: its symbol and the wrapping text beside it.
QLayout* bulletRow(const char* icon, const char* text, QWidget* parent) {
    // Created without a parent: the layout that the caller adds the row to takes it over, while
    // the two labels belong to `parent` from the start.
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* symbol = new SymbolLabel(icon, SystemColors::secondaryLabel(), 16, parent);
    // Held at the top, so that the symbol stays beside the first line when the text wraps into
    // several.
    row->addWidget(symbol, 0, Qt::AlignTop);
    auto* label = new ThemedLabel(localizedText(text), AppDialogTypography::body(), SystemColors::secondaryLabel(), parent);
    label->wrapping();
    row->addWidget(label, 1);
    return row;
}

// A rounded box in the primary colour at low opacity, bordered.
void boxed(QWidget* widget, const char* name, double fill, int radius) {
    // The object name doubles as the style's selector, so the border applies to this box and not
    // to the widgets inside it. For "advisory" with radius 8 the rule begins with `#advisory` and
    // ends in `border-radius: 8px`. The style function keeps the bare `name` pointer, so callers
    // must pass text that lives as long as the program, such as a literal.
    widget->setObjectName(name);
    themed_style::apply(widget, [name, fill, radius](Appearance appearance) {
        return QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: %4px; }")
            .arg(QLatin1String(name), cssColor(SystemColors::primary().withAlpha(fill).resolve(appearance)),
                 cssColor(SystemColors::primary().withAlpha(0.12).resolve(appearance)))
            .arg(radius);
    });
}

}  // namespace

AppLibraryImageCreationSheet::AppLibraryImageCreationSheet(AppLibraryImageLocationAdvisory::Probe probe,
                                                           ChooseFolder chooseFolder, QWidget* parent)
    : QDialog(parent), model_(std::move(probe)), chooseFolder_(std::move(chooseFolder)) {
    sheet_frame::apply(this);
    if (!chooseFolder_)
        chooseFolder_ = [](QWidget* parent) -> std::optional<std::optional<std::string>> {
            QFileDialog panel(parent, localizedText("选择文件夹"));
            panel.setFileMode(QFileDialog::Directory);
            panel.setOption(QFileDialog::ShowDirsOnly, true);
            if (panel.exec() != QDialog::Accepted) return std::nullopt;
            const auto files = panel.selectedFiles();
            // Spelled out as an empty inner value; a bare `nullopt` here would read as cancelled
            // and leave the earlier folder in place.
            if (files.isEmpty()) return std::optional<std::string>();
            return std::optional<std::string>(files.front().toStdString());
        };
    setWindowTitle(localizedText("创建 APFS 映像"));
    setModal(true);
    build();
    refresh();
}

// The width is fixed at 520, which leaves 472 between the margins of 24; only the height follows
// the content. The outer column has no spacing of its own, so each gap in it is the one written
// out. The signals are connected last, when every widget they touch exists.
void AppLibraryImageCreationSheet::build() {
    setFixedWidth(520);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(new SymbolLabel("externaldrive.badge.plus", SystemColors::accent(), 22, this));
    header->addWidget(new ThemedLabel(localizedText("创建 APFS 映像"), AppDialogTypography::title(),
                                      SystemColors::primaryLabel(), this));
    header->addStretch(1);
    column->addLayout(header);
    column->addSpacing(14);
    column->addWidget(imageSheetDivider(this));
    column->addSpacing(16);

    auto* body = new QVBoxLayout;
    body->setSpacing(14);
    auto* intro = new ThemedLabel(localizedText("为不支持 APFS 的外部存储创建一个按需扩容的虚拟 APFS 应用库映像。"),
                                  AppDialogTypography::body(), SystemColors::primaryLabel(), this);
    intro->wrapping();
    body->addWidget(intro);
    auto* bullets = new QVBoxLayout;
    bullets->setSpacing(8);
    bullets->addLayout(bulletRow("network", "适用于 NAS（SMB 共享）或 exFAT / NTFS 等非 APFS 外置硬盘", this));
    bullets->addLayout(bulletRow("internaldrive", "如果移动硬盘本身已是 APFS 格式，直接选择文件夹即可，无需创建映像", this));
    bullets->addLayout(bulletRow("chart.pie", "映像按实际写入占用空间（受最大容量限制），同一映像请只在一台 Mac 上写入", this));
    bullets->addLayout(
        bulletRow("checkmark.circle", "创建后会切换为当前「目标存储」，后续迁移的应用与数据默认存入该映像", this));
    body->addLayout(bullets);

    const QString documentation = QString::fromStdString(AppLibraryImageCreationModel::documentationURL());
    auto* link = new StyledButton(localizedText("详情请参阅文档") + QStringLiteral(" ↗"), StyledButton::Look::plain, this);
    link->setObjectName("documentationLink");
    link->setToolTip(documentation);
    link->setFont(AppDialogTypography::body());
    // It reads as a link, as the documentation line of the other sheets does.
    link->setTitleColor(SystemColors::link());
    // The address is captured by value, since the click comes after this method has returned.
    connect(link, &QPushButton::clicked, this, [documentation] { QDesktopServices::openUrl(QUrl(documentation)); });
    auto* linkRow = new QHBoxLayout;
    linkRow->addWidget(link);
    linkRow->addStretch(1);
    body->addLayout(linkRow);
    // Added to the column's own spacing of 14, so the dividing line stands 16 from its neighbours.
    body->addSpacing(2);
    body->addWidget(imageSheetDivider(this));
    body->addSpacing(2);

    auto* locationRow = new QHBoxLayout;
    locationRow->setSpacing(10);
    locationRow->addWidget(new ThemedLabel(localizedText("存放位置"), AppDialogTypography::body(),
                                           SystemColors::primaryLabel(), this));
    auto* locationBox = new QWidget(this);
    boxed(locationBox, "locationBox", 0.035, 6);
    auto* inBox = new QHBoxLayout(locationBox);
    inBox->setContentsMargins(10, 6, 10, 6);
    // Shortened whenever the line itself changes width: the sheet's own
    // resize comes before its layout has given the line its width.
    location_ = new ElidedLabel({}, AppDialogTypography::body(), SystemColors::secondaryLabel(), Qt::ElideMiddle,
                                locationBox);
    location_->setObjectName("location");
    inBox->addWidget(location_);
    // The stretch gives the box the width that label and button leave over, and a long path is cut
    // to it.
    locationRow->addWidget(locationBox, 1);
    choose_ = new StyledButton(localizedText("选择文件夹"), StyledButton::Look::bordered, this);
    choose_->setObjectName("chooseLocation");
    locationRow->addWidget(choose_);
    body->addLayout(locationRow);

    // Text and button are children of this one box, so `refresh()` shows or hides the whole advice
    // with a single call.
    advisory_ = new QWidget(this);
    boxed(advisory_, "advisory", 0.04, 8);
    auto* advice = new QHBoxLayout(advisory_);
    advice->setContentsMargins(12, 12, 12, 12);
    advice->setSpacing(10);
    auto* info = new SymbolLabel("info.circle", SystemColors::secondaryLabel(), 16, advisory_);
    advice->addWidget(info, 0, Qt::AlignTop);
    auto* adviceColumn = new QVBoxLayout;
    adviceColumn->setSpacing(8);
    auto* adviceText = new ThemedLabel(
        localizedText("所选位置已经是 APFS 移动硬盘，直接设为目标存储即可，无需额外创建磁盘映像（可直接使用整盘空间，也无需额外挂载步骤）。"),
        AppDialogTypography::body(), SystemColors::primaryLabel(), advisory_);
    adviceText->wrapping();
    adviceColumn->addWidget(adviceText);
    useDirectory_ = new StyledButton(localizedText("直接设为目标存储"), StyledButton::Look::bordered, advisory_);
    useDirectory_->setObjectName("useDirectory");
    auto* useRow = new QHBoxLayout;
    useRow->addWidget(useDirectory_);
    useRow->addStretch(1);
    adviceColumn->addLayout(useRow);
    advice->addLayout(adviceColumn, 1);
    body->addWidget(advisory_);

    auto* fields = new QHBoxLayout;
    fields->setSpacing(12);
    auto* nameLabel = new ThemedLabel(localizedText("磁盘名称"), AppDialogTypography::body(), SystemColors::primaryLabel(), this);
    fields->addWidget(nameLabel);
    // Takes 4 off the row's spacing of 12: a label stands 8 from its own field, and the two pairs
    // stay 12 apart.
    fields->addSpacing(-4);
    // Both fields start with the model's values. Their `textChanged` is connected further down, so
    // this first text sets off no refresh.
    name_ = new QLineEdit(QString::fromStdString(model_.name), this);
    name_->setObjectName("diskName");
    name_->setPlaceholderText(localizedText("磁盘名称"));
    fields->addWidget(name_, 1);
    fields->addWidget(new ThemedLabel(localizedText("最大容量（GiB）"), AppDialogTypography::body(),
                                      SystemColors::primaryLabel(), this));
    fields->addSpacing(-4);
    // The field accepts any text and passes it on as typed; whether it makes a usable capacity is
    // for the model to say.
    capacity_ = new QLineEdit(QString::fromStdString(model_.capacity), this);
    capacity_->setObjectName("capacity");
    capacity_->setPlaceholderText(localizedText("最大容量（GiB）"));
    capacity_->setFixedWidth(90);
    fields->addWidget(capacity_);
    body->addLayout(fields);

    error_ = new ThemedLabel({}, AppDialogTypography::body(), SystemColors::red(), this);
    error_->setObjectName("validationMessage");
    error_->wrapping();
    body->addWidget(error_);
    column->addLayout(body);
    column->addSpacing(16);
    column->addWidget(imageSheetDivider(this));
    column->addSpacing(14);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(12);
    footer->addStretch(1);
    auto* cancel = new StyledButton(localizedText("取消"), StyledButton::Look::bordered, this);
    cancel->setObjectName("cancel");
    // Escape presses this button, and Return presses the default one below.
    cancel->setShortcut(QKeySequence(Qt::Key_Escape));
    footer->addWidget(cancel);
    create_ = new StyledButton(localizedText("创建并使用"), StyledButton::Look::prominent, this);
    create_->setObjectName("create");
    create_->setDefault(true);
    footer->addWidget(create_);
    column->addLayout(footer);

    // Cancelling ends the sheet without either request being emitted.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(choose_, &QPushButton::clicked, this, [this] {
        // The test looks at the outer value only. After a cancelled panel nothing changes, while
        // an accepted panel without a folder still hands its empty value to the model.
        if (auto chosen = chooseFolder_(this)) chooseDirectory(*chosen);
    });
    connect(useDirectory_, &QPushButton::clicked, this, [this] {
        // Emits nothing while no folder is chosen. The sheet does not close itself here.
        if (model_.directory()) emit useDirectoryRequested(QString::fromStdString(*model_.directory()));
    });
    // Every keystroke goes through the model and back to the sheet. `refresh()` never writes to
    // the two fields, so typing neither loops nor moves the cursor.
    connect(name_, &QLineEdit::textChanged, this, [this](const QString& text) {
        model_.name = text.toStdString();
        refresh();
    });
    connect(capacity_, &QLineEdit::textChanged, this, [this](const QString& text) {
        model_.capacity = text.toStdString();
        refresh();
    });
    connect(create_, &QPushButton::clicked, this, [this] {
        // Refreshed whether or not the model gives a creation, so that a message left by
        // `confirm()` appears at once. The request goes out last, because its receiver may close
        // the sheet, and it carries the values the model returned, not the raw text of the fields.
        const auto creation = model_.confirm();
        refresh();
        if (creation)
            emit createRequested(QString::fromStdString(creation->directory), QString::fromStdString(creation->name),
                                 creation->capacityGiB);
    });
}

// The way in for a folder from the panel or from a caller. An absent folder is passed on as well;
// the model decides what it means.
void AppLibraryImageCreationSheet::chooseDirectory(const std::optional<std::string>& folder) {
    model_.chooseDirectory(folder);
    refresh();
}

// Safe to call after any change, since it reads everything from the model and keeps no state of
// its own.
void AppLibraryImageCreationSheet::refresh() {
    const auto& directory = model_.directory();
    location_->setDynamicColor(directory ? SystemColors::primaryLabel() : SystemColors::secondaryLabel());
    location_->setToolTip(directory ? QString::fromStdString(*directory) : QString());
    showLocation();
    advisory_->setVisible(model_.recommendsDirectDirectory());
    // Hidden when there is no message, so that the empty label takes no room in the layout.
    error_->setVisible(model_.errorMessage().has_value());
    error_->setText(QString::fromStdString(model_.errorMessage().value_or("")));
    create_->setEnabled(model_.canCreate());
    // Comes last: showing or hiding the advice and the message changes the height the sheet needs.
    sheet_frame::fitHeight(this);
}

// The whole path in the tooltip; on the line, cut in the middle to the
// line's width by the line itself as that width changes.
void AppLibraryImageCreationSheet::showLocation() {
    const auto& directory = model_.directory();
    const QString shown = directory ? QString::fromStdString(*directory) : localizedText("未选择");
    location_->setFullText(shown);
    // The words for "nothing chosen" are no path, so they get no tooltip; an empty string removes
    // the one of an earlier folder.
    location_->setToolTip(directory ? shown : QString());
}

}  // namespace moorwick
