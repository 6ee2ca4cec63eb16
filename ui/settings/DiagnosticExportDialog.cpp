#include "ui/settings/DiagnosticExportDialog.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/workspace/FileViewer.hpp"
#include "platform/system/UserPaths.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "updates/guardian/UpdateGuardianReporting.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace moorwick {
namespace {

QString q(const std::string& s) { return QString::fromUtf8(s.c_str(), static_cast<int>(s.size())); }
QString tr(const char* key) { return q(localized(key)); }

bool isWritableFolder(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(path.c_str(), W_OK) == 0;
}

std::string folderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

DiagnosticExportDialogModel::DiagnosticExportDialogModel(const std::string& defaultFileName,
                                                         std::vector<std::string> candidateFolders) {
    std::string folder = candidateFolders.empty() ? user_paths::home() : candidateFolders.back();
    for (const auto& c : candidateFolders)
        if (isWritableFolder(c)) {
            folder = c;
            break;
        }
    destination = folder + "/" + defaultFileName;
}

std::vector<std::string> DiagnosticExportDialogModel::standardCandidateFolders() {
    std::string home = user_paths::home();
    return {home + "/Desktop", home + "/Downloads", home};
}

std::optional<DiagnosticExportOptions> DiagnosticExportDialogModel::options() const {
    if (destination.empty() || destination.back() == '/' || !isWritableFolder(folderOf(destination))) return std::nullopt;
    return DiagnosticExportOptions{destination, includeAppInventory, includeFullFileNames};
}

QDialog* DiagnosticExportDialog::makeDialog(DiagnosticExportDialogModel& model, QWidget* parent) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("DiagnosticExportDialog"));
    dialog->setWindowTitle(tr("导出诊断包"));
    dialog->setMinimumSize(WarningSheet::panelWidth, WarningSheet::panelMinimumHeight);
    if (LanguageManager::shared().layoutDirection() == LayoutDirection::rightToLeft)
        dialog->setLayoutDirection(Qt::RightToLeft);
    auto* layout = new QVBoxLayout(dialog);
    auto* title = new QLabel(tr("导出诊断包"), dialog);
    title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 15px;"));
    layout->addWidget(title);
    auto* intro = new QLabel(tr("诊断包会对用户名、卷名称、主机名和网络共享做脱敏处理，可放心分享。"), dialog);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* row = new QHBoxLayout();
    auto* path = new QLineEdit(q(model.destination), dialog);
    path->setObjectName(QStringLiteral("destination"));
    auto* choose = new QPushButton(tr("选择位置…"), dialog);
    row->addWidget(path, 1);
    row->addWidget(choose);
    layout->addLayout(row);
    QObject::connect(path, &QLineEdit::textChanged, dialog, [&model](const QString& t) { model.destination = t.toStdString(); });
    QObject::connect(choose, &QPushButton::clicked, dialog, [dialog, path] {
        QString chosen = QFileDialog::getSaveFileName(dialog, tr("导出诊断包"), path->text(), QStringLiteral("Zip (*.zip)"));
        if (!chosen.isEmpty()) path->setText(chosen);
    });

    auto* inventory = new QCheckBox(tr("包含已扫描的应用列表"), dialog);
    inventory->setObjectName(QStringLiteral("includeAppInventory"));
    inventory->setChecked(model.includeAppInventory);
    QObject::connect(inventory, &QCheckBox::toggled, dialog, [&model](bool on) { model.includeAppInventory = on; });
    layout->addWidget(inventory);
    auto* fullNames = new QCheckBox(tr("保留完整文件名（仅隐藏用户名、卷名称、主机名和网络共享）"), dialog);
    fullNames->setObjectName(QStringLiteral("includeFullFileNames"));
    fullNames->setChecked(model.includeFullFileNames);
    QObject::connect(fullNames, &QCheckBox::toggled, dialog, [&model](bool on) { model.includeFullFileNames = on; });
    layout->addWidget(fullNames);
    layout->addStretch();

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* cancel = new QPushButton(tr("取消"), dialog);
    cancel->setObjectName(QStringLiteral("cancel"));
    auto* confirm = new QPushButton(tr("导出"), dialog);
    confirm->setObjectName(QStringLiteral("export"));
    confirm->setDefault(true);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(confirm, &QPushButton::clicked, dialog, [dialog, &model] {
        if (model.options()) dialog->accept();
        else QMessageBox::warning(dialog, tr("导出诊断包"), tr("无法写入所选位置，请选择其他位置。"));
    });
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    layout->addLayout(buttons);
    return dialog;
}

void DiagnosticExportDialog::present(const std::string& defaultFileName,
                                     std::function<void(std::optional<Options>)> completion) {
    if (!AppModalPanel::canPresent()) {
        completion(std::nullopt);
        return;
    }
    AppModalPanel::setPresenting(true);
    QTimer::singleShot(0, qApp, [defaultFileName, completion = std::move(completion)] {
        DiagnosticExportDialogModel model(defaultFileName, DiagnosticExportDialogModel::standardCandidateFolders());
        std::unique_ptr<QDialog> dialog(DiagnosticExportDialog::makeDialog(model));
        bool confirmed = dialog->exec() == QDialog::Accepted;
        dialog.reset();
        AppModalPanel::setPresenting(false);
        completion(confirmed ? model.options() : std::nullopt);
    });
}

void installDiagnosticsInterface() {
    WarningSheet::installAsPresenter();
    UpdateGuardianReporting::installDiagnosticSection();
    DiagnosticExportInterface::Hooks hooks;
    hooks.presentDialog = [](const std::string& name, std::function<void(std::optional<DiagnosticExportOptions>)> done) {
        DiagnosticExportDialog::present(name, std::move(done));
    };
    hooks.showAlert = [](const std::string& message, const std::string& informative, const std::string& button,
                         std::function<void()> closed) {
        QMessageBox box;
        box.setIcon(QMessageBox::Warning);
        box.setText(q(message));
        box.setInformativeText(q(informative));
        box.addButton(q(button), QMessageBox::AcceptRole);
        box.exec();
        if (closed) closed();
    };
    hooks.runOnMainThread = [](std::function<void()> work) {
        QMetaObject::invokeMethod(qApp, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    };
    hooks.reveal = [](const std::string& path) { revealInFileViewer({path}); };
    DiagnosticExportInterface::install(std::move(hooks));
}

}  // namespace moorwick
