/*
 * Builds the password form for a data volume and the modal dialog around it. Typed text, the check
 * box and the confirm button go straight to the shared model, and the model's onChange callback
 * leads back to refresh(), which copies the model's state into the widgets. While the model is
 * working the form is disabled and the dialog turns down requests to close. Whether a volume is
 * being created is read once, while the form is built, so a sheet cannot switch between creating
 * and unlocking later.
 */
#include "ui/volume-password/VolumePasswordSheet.hpp"

#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/SheetFrame.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/WrappingCheckBox.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

namespace moorwick {
namespace {

// The widget's text goes to the model and is wiped from the field's undo
// history; the field still shows dots for what was typed.
std::string takeText(const QString& text) {
    QByteArray bytes = text.toUtf8();
    std::string out(bytes.constData(), static_cast<size_t>(bytes.size()));
    // The string already holds its own copy, so this UTF-8 buffer can be zeroed before it is
    // released.
    bytes.fill('\0');
    return out;
}

}  // namespace

VolumePasswordSheet::VolumePasswordSheet(std::shared_ptr<VolumePasswordModel> model, std::function<void()> dismiss,
                                         QWidget* parent)
    : QWidget(parent), model_(std::move(model)), dismiss_(std::move(dismiss)) {
    setObjectName(QStringLiteral("VolumePasswordSheet"));
    setFixedWidth(sheetWidth);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    content_ = new QWidget(this);
    outer->addWidget(content_);
    auto* layout = new QVBoxLayout(content_);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    const bool creating = model_->isCreating();
    auto* title = new ThemedLabel(creating ? localizedText("设置数据卷密码") : localizedText("解锁数据卷"),
                                  AppDialogTypography::title(), SystemColors::primaryLabel(), content_);
    title->wrapping();
    layout->addWidget(title);
    auto* explanation = new ThemedLabel(
        creating ? localizedText("新数据卷独立加密，不会继承外置盘密码。微信拆分迁移的多个数据卷共用本次设置。")
                 : localizedText("输入迁移时设置的数据卷密码。30 分钟内可复用，正在执行的操作会保持到结束。"),
        AppDialogTypography::body(), SystemColors::secondaryLabel(), content_);
    explanation->wrapping();
    layout->addWidget(explanation);

    password_ = new QLineEdit(content_);
    password_->setObjectName(QStringLiteral("password"));
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(localizedText("密码"));
    password_->setFont(AppDialogTypography::body());
    // textEdited fires for the user's typing but not for clear() or setText(), so refresh() can
    // empty the field without writing back to the model.
    QObject::connect(password_, &QLineEdit::textEdited, this, [this](const QString& t) { model_->setPassphrase(takeText(t)); });
    layout->addWidget(password_);
    // When unlocking there is no second field and confirmation_ stays null, so code that uses it
    // has to check first.
    if (creating) {
        confirmation_ = new QLineEdit(content_);
        confirmation_->setObjectName(QStringLiteral("confirmation"));
        confirmation_->setEchoMode(QLineEdit::Password);
        confirmation_->setPlaceholderText(localizedText("确认密码"));
        confirmation_->setFont(AppDialogTypography::body());
        QObject::connect(confirmation_, &QLineEdit::textEdited, this,
                         [this](const QString& t) { model_->setConfirmation(takeText(t)); });
        layout->addWidget(confirmation_);
    }
    keychain_ = new WrappingCheckBox(localizedText("保存到本机钥匙串，连接外置盘后自动解锁"), AppDialogTypography::body(), content_);
    keychain_->setObjectName(QStringLiteral("saveToKeychain"));
    keychain_->setChecked(model_->saveToKeychain());
    // Connected after setChecked(), so loading the initial value does not call back into the
    // model.
    QObject::connect(keychain_->box(), &QCheckBox::toggled, this, [this](bool on) { model_->setSaveToKeychain(on); });
    layout->addWidget(keychain_);
    warning_ = new ThemedLabel(localizedText("请妥善保存密码，遗忘后无法恢复这些数据。"), AppDialogTypography::body(),
                               SystemColors::secondaryLabel(), content_);
    warning_->setObjectName(QStringLiteral("forgetWarning"));
    static_cast<ThemedLabel*>(warning_)->wrapping();
    layout->addWidget(warning_);
    error_ = new ThemedLabel({}, AppDialogTypography::body(), SystemColors::red(), content_);
    error_->setObjectName(QStringLiteral("error"));
    static_cast<ThemedLabel*>(error_)->wrapping();
    layout->addWidget(error_);

    auto* buttons = new QHBoxLayout();
    cancel_ = new StyledButton(localizedText("取消"), StyledButton::Look::bordered, content_);
    cancel_->setObjectName(QStringLiteral("cancel"));
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] {
        if (!model_->isWorking() && dismiss_) dismiss_();
    });
    spinner_ = new QProgressBar(content_);
    // A range of 0 to 0 puts the bar in its busy state, with no measured progress.
    spinner_->setRange(0, 0);
    spinner_->setFixedSize(16, 16);
    spinner_->setTextVisible(false);
    confirm_ = new StyledButton(creating ? localizedText("继续迁移") : localizedText("解锁并继续"),
                                StyledButton::Look::prominent, content_);
    confirm_->setObjectName(QStringLiteral("confirm"));
    QObject::connect(confirm_, &QPushButton::clicked, this, [this] { model_->confirm(); });
    buttons->addWidget(cancel_);
    buttons->addStretch();
    buttons->addWidget(spinner_);
    buttons->addWidget(confirm_);
    layout->addLayout(buttons);

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    // Escape goes through the cancel button and so shares its isWorking() check; click() also does
    // nothing while the button is disabled.
    QObject::connect(escape, &QShortcut::activated, cancel_, &QPushButton::click);
    // Qt treats Return and the keypad's Enter as different keys, so both need a shortcut.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, this, [this] {
            if (confirm_->isEnabled()) confirm_->click();
        });
    }
    // The callback captures this, which ties it to the sheet's lifetime. The direct refresh() sets
    // the first state, before the model has reported any change.
    model_->onChange = [this] { refresh(); };
    refresh();
}

// The model is shared and can outlive the sheet; a callback left in place would then run on a
// destroyed widget.
VolumePasswordSheet::~VolumePasswordSheet() { model_->onChange = nullptr; }

QCheckBox* VolumePasswordSheet::keychainBox() const { return keychain_->box(); }

void VolumePasswordSheet::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The zero delay puts the focus off until control returns to the event loop, after the show
    // event is handled. With the field as context object, the call is dropped if the field is
    // destroyed first.
    QTimer::singleShot(0, password_, [field = password_] { field->setFocus(Qt::OtherFocusReason); });
}

void VolumePasswordSheet::refresh() {
    const auto& m = *model_;
    // Disabling the container disables the fields, the check box and both buttons together. The
    // confirm button therefore needs two things to be usable: an idle model here and canConfirm()
    // below.
    content_->setEnabled(!m.isWorking());
    if (keychain_->isChecked() != m.saveToKeychain()) {
        // Without the blocker, toggled would write the value back to the model and could set off
        // another refresh().
        QSignalBlocker quiet(keychain_->box());
        keychain_->setChecked(m.saveToKeychain());
    }
    warning_->setVisible(m.showsForgetWarning());
    error_->setVisible(m.errorMessage().has_value());
    error_->setText(m.errorMessage() ? QString::fromStdString(*m.errorMessage()) : QString());
    spinner_->setVisible(m.isWorking());
    confirm_->setEnabled(m.canConfirm());
    // After a successful confirmation the model has dropped the password.
    if (m.passphrase().empty() && !password_->text().isEmpty()) password_->clear();
    // The model's text is empty while the field still has some, so the model dropped it itself.
    // When the user deletes the last character both are empty and nothing happens here.
    if (confirmation_ && m.confirmation().empty() && !confirmation_->text().isEmpty()) confirmation_->clear();
    // Showing or hiding the warning and the error changes the height; the width stays at
    // sheetWidth.
    adjustSize();
}

VolumePasswordDialog::VolumePasswordDialog(bool isCreating, VolumePasswordModel::Confirm onConfirm, QWidget* window,
                                           BackgroundRunner run)
    : QDialog(window, Qt::Sheet) {
    setObjectName(QStringLiteral("VolumePasswordDialog"));
    // Window modality blocks a parent window; without one the dialog blocks the whole application
    // instead.
    setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    sheet_frame::apply(this);
    setLayoutDirection(interfaceLayoutDirection());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Makes the dialog follow its content's size hint, so it grows and shrinks as refresh() shows
    // or hides rows.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // The dismiss callback names QDialog::reject() explicitly and so skips the override below; the
    // cancel handler has already checked isWorking() by then.
    sheet_ = new VolumePasswordSheet(VolumePasswordModel::make(isCreating, std::move(onConfirm), std::move(run)),
                                     [this] { QDialog::reject(); }, this);
    layout->addWidget(sheet_);
}

void VolumePasswordDialog::closeEvent(QCloseEvent* event) {
    if (sheet_->model().isWorking()) event->ignore();
    else QDialog::closeEvent(event);
}

// Covers rejections that do not come through the cancel button, as closeEvent() does for closing
// the window.
void VolumePasswordDialog::reject() {
    if (!sheet_->model().isWorking()) QDialog::reject();
}

}  // namespace moorwick
