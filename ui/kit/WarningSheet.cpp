#include "ui/kit/WarningSheet.hpp"

#include "core/l10n/LanguageManager.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <memory>

namespace moorwick {
namespace {

std::atomic<bool> presenting{false};

QString q(const std::string& s) { return QString::fromUtf8(s.c_str(), static_cast<int>(s.size())); }

// Symbol names of the platform's icon set, shown here as a glyph that reads the same.
QString glyphFor(const std::string& icon) {
    if (icon.rfind("trash", 0) == 0) return QStringLiteral("🗑");
    if (icon.rfind("key", 0) == 0) return QStringLiteral("🔑");
    if (icon.rfind("exclamationmark", 0) == 0) return QStringLiteral("⚠");
    return QStringLiteral("•");
}

QString tintColor(const std::string& tint) {
    if (tint == "red") return QStringLiteral("#d70015");
    if (tint == "orange") return QStringLiteral("#c93400");
    if (tint == "green") return QStringLiteral("#248a3d");
    return QStringLiteral("#0064e1");
}

}  // namespace

bool AppModalPanel::isPresenting() { return presenting.load(); }
void AppModalPanel::setPresenting(bool value) { presenting.store(value); }
bool AppModalPanel::canPresent() { return !isPresenting() && QApplication::activeModalWidget() == nullptr; }

QDialog* WarningSheet::makeDialog(const WarningSheetRequest& request, QWidget* parent) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("WarningSheet"));
    dialog->setWindowTitle(q(request.title));
    dialog->setMinimumSize(panelWidth, panelMinimumHeight);
    dialog->resize(panelWidth, panelMinimumHeight);
    if (LanguageManager::shared().layoutDirection() == LayoutDirection::rightToLeft)
        dialog->setLayoutDirection(Qt::RightToLeft);

    auto* layout = new QVBoxLayout(dialog);
    auto* title = new QLabel(glyphFor(request.icon) + QStringLiteral("  ") + q(request.title), dialog);
    title->setObjectName(QStringLiteral("title"));
    title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 15px; color: %1;").arg(tintColor(request.tint)));
    title->setWordWrap(true);
    layout->addWidget(title);
    auto addText = [&](const std::optional<std::string>& text, const char* name) {
        if (!text || text->empty()) return;
        auto* label = new QLabel(q(*text), dialog);
        label->setObjectName(QString::fromLatin1(name));
        label->setWordWrap(true);
        layout->addWidget(label);
    };
    addText(request.intro, "intro");
    addText(request.introText, "introText");
    for (const auto& bullet : request.bullets) {
        auto* label = new QLabel(glyphFor(bullet.icon) + QStringLiteral("  ") + q(bullet.text), dialog);
        label->setObjectName(QStringLiteral("bullet"));
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    addText(request.detail, "detail");
    if (request.documentationURL) {
        auto* link = new QLabel(QStringLiteral("<a href=\"%1\">%1</a>").arg(q(*request.documentationURL).toHtmlEscaped()), dialog);
        link->setOpenExternalLinks(true);
        layout->addWidget(link);
    }
    QCheckBox* acknowledgement = nullptr;
    if (request.acknowledgementTitle) {
        acknowledgement = new QCheckBox(q(*request.acknowledgementTitle), dialog);
        acknowledgement->setObjectName(QStringLiteral("acknowledgement"));
        layout->addWidget(acknowledgement);
    }
    layout->addStretch();

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* cancel = new QPushButton(q(request.cancelTitle), dialog);
    cancel->setObjectName(QStringLiteral("cancel"));
    // Escape and closing the panel cancel as the cancel button does.
    auto onCancel = request.onCancel;
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(dialog, &QDialog::rejected, dialog, [onCancel] {
        if (onCancel) onCancel();
    });
    buttons->addWidget(cancel);
    bool anyDefault = false;
    for (const auto& action : request.actions) {
        auto* button = new QPushButton(q(action.title), dialog);
        button->setObjectName(QStringLiteral("action"));
        if (action.style == WarningActionStyle::destructive)
            button->setStyleSheet(QStringLiteral("color: #d70015;"));
        if (action.isDefault || action.style == WarningActionStyle::preferred) {
            button->setDefault(!anyDefault);
            anyDefault = true;
        }
        bool needsAck = action.requiresAcknowledgement && acknowledgement;
        button->setEnabled(!action.isDisabled && !needsAck);
        if (needsAck && !action.isDisabled)
            QObject::connect(acknowledgement, &QCheckBox::toggled, button, &QPushButton::setEnabled);
        auto handler = action.handler;
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog, handler] {
            if (handler) handler();
            dialog->accept();
        });
        buttons->addWidget(button);
    }
    if (!anyDefault) cancel->setDefault(true);
    layout->addLayout(buttons);
    return dialog;
}

void WarningSheet::presentModal(WarningSheetRequest request, std::function<void()> completion) {
    if (!AppModalPanel::canPresent()) {
        if (completion) completion();
        return;
    }
    AppModalPanel::setPresenting(true);
    auto shared = std::make_shared<WarningSheetRequest>(std::move(request));
    QTimer::singleShot(0, qApp, [shared, completion = std::move(completion)] {
        std::unique_ptr<QDialog> dialog(makeDialog(*shared));
        dialog->exec();
        dialog.reset();
        AppModalPanel::setPresenting(false);
        if (completion) completion();
    });
}

void WarningSheet::installAsPresenter() {
    WarningSheetPresenter::install([](WarningSheetRequest request, std::function<void()> completion) {
        presentModal(std::move(request), std::move(completion));
    });
}

}  // namespace moorwick
