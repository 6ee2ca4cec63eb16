#include "ui/settings/DiagnosticExportDialog.hpp"

#include "ui/kit/InterfaceText.hpp"
#include "platform/portable/PathEntry.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/workspace/FileViewer.hpp"
#include "platform/system/UserPaths.hpp"
#include "ui/kit/AppModalPanel.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/StyledButton.hpp"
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
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>


#include <memory>

namespace moorwick {
namespace {

QString qText(const std::string& s) { return QString::fromUtf8(s.c_str(), static_cast<int>(s.size())); }

bool isWritableFolder(const std::string& path) { return path_entry::isWritableFolder(path); }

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

namespace {

// The sheet's content; `done` receives whether the user confirmed.
QWidget* makeContent(DiagnosticExportDialogModel& model, std::function<void(bool)> done) {
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("DiagnosticExportDialog"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 24, 24, 24);
    auto* title = new QLabel(localizedText("导出诊断包"), content);
    title->setFont(AppDialogTypography::title());
    layout->addWidget(title);
    auto* intro = new QLabel(localizedText("诊断包会对用户名、卷名称、主机名和网络共享做脱敏处理，可放心分享。"), content);
    intro->setFont(AppDialogTypography::body());
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* row = new QHBoxLayout();
    auto* path = new QLineEdit(qText(model.destination), content);
    path->setObjectName(QStringLiteral("destination"));
    auto* choose = new StyledButton(localizedText("选择位置…"), StyledButton::Look::bordered, content);
    row->addWidget(path, 1);
    row->addWidget(choose);
    layout->addLayout(row);
    QObject::connect(path, &QLineEdit::textChanged, content, [&model](const QString& t) { model.destination = t.toStdString(); });
    QObject::connect(choose, &QPushButton::clicked, content, [content, path] {
        QString chosen = QFileDialog::getSaveFileName(content, localizedText("导出诊断包"), path->text(), QStringLiteral("Zip (*.zip)"));
        if (!chosen.isEmpty()) path->setText(chosen);
    });

    auto* inventory = new QCheckBox(localizedText("包含已扫描的应用列表"), content);
    inventory->setObjectName(QStringLiteral("includeAppInventory"));
    inventory->setChecked(model.includeAppInventory);
    QObject::connect(inventory, &QCheckBox::toggled, content, [&model](bool on) { model.includeAppInventory = on; });
    layout->addWidget(inventory);
    auto* fullNames = new QCheckBox(localizedText("保留完整文件名（仅隐藏用户名、卷名称、主机名和网络共享）"), content);
    fullNames->setObjectName(QStringLiteral("includeFullFileNames"));
    fullNames->setChecked(model.includeFullFileNames);
    QObject::connect(fullNames, &QCheckBox::toggled, content, [&model](bool on) { model.includeFullFileNames = on; });
    layout->addWidget(fullNames);
    layout->addStretch();

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* cancel = new StyledButton(localizedText("取消"), StyledButton::Look::bordered, content);
    cancel->setObjectName(QStringLiteral("cancel"));
    auto* confirm = new StyledButton(localizedText("导出"), StyledButton::Look::prominent, content);
    confirm->setObjectName(QStringLiteral("export"));
    QObject::connect(cancel, &QPushButton::clicked, content, [done] { done(false); });
    QObject::connect(confirm, &QPushButton::clicked, content, [content, &model, done] {
        if (model.options()) done(true);
        else QMessageBox::warning(content, localizedText("导出诊断包"), localizedText("无法写入所选位置，请选择其他位置。"));
    });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), content);
    QObject::connect(escape, &QShortcut::activated, cancel, &QPushButton::click);
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* ret = new QShortcut(QKeySequence(key), content);
        QObject::connect(ret, &QShortcut::activated, confirm, &QPushButton::click);
    }
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    layout->addLayout(buttons);
    return content;
}

}  // namespace

QDialog* DiagnosticExportDialog::makeDialog(DiagnosticExportDialogModel& model, QWidget* parent) {
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle(localizedText("导出诊断包"));
    if (LanguageManager::shared().layoutDirection() == LayoutDirection::rightToLeft)
        dialog->setLayoutDirection(Qt::RightToLeft);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* content = makeContent(model, [dialog](bool confirmed) { confirmed ? dialog->accept() : dialog->reject(); });
    content->setFixedWidth(WarningSheet::panelWidth);
    layout->addWidget(content);
    return dialog;
}

void DiagnosticExportDialog::present(const std::string& defaultFileName,
                                     std::function<void(std::optional<Options>)> completion) {
    auto model = std::make_shared<DiagnosticExportDialogModel>(defaultFileName,
                                                               DiagnosticExportDialogModel::standardCandidateFolders());
    AppModalPanel::present(
        localizedText("导出诊断包"), WarningSheet::panelWidth, WarningSheet::panelMinimumHeight, modal_response::cancel,
        [model](AppModalPanel::Finish finish) {
            return makeContent(*model, [finish](bool confirmed) {
                finish(confirmed ? modal_response::ok : modal_response::cancel);
            });
        },
        [model, completion = std::move(completion)](ModalResponse response) {
            completion(response == modal_response::ok ? model->options() : std::nullopt);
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
        box.setText(qText(message));
        box.setInformativeText(qText(informative));
        box.addButton(qText(button), QMessageBox::AcceptRole);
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
