/*
 * Asks the user where to save a diagnostic archive and what it may contain, and connects the
 * export's questions, alerts and progress display to the program's own panels. A model holds the
 * destination and two consent flags; the sheet's controls write into it directly, and its options
 * are read only after the user confirms. The same content can sit in a plain dialog or in the
 * app-modal panel, and differs only in the callback that ends it. The install function at the end
 * fills a table of hooks, through which the exporter reaches this interface without naming its
 * widgets. The model must outlive the content, whose handlers refer to it without owning it.
 */
#include "ui/settings/DiagnosticExportDialog.hpp"
#include "platform/portable/PathEntry.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/workspace/FileViewer.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/workspace/Workspace.hpp"
#include "ui/kit/FolderPanel.hpp"
#include "ui/kit/ButtonRows.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppModalPanel.hpp"
#include "ui/kit/DialogBulletRow.hpp"
#include "ui/kit/DocumentationLink.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/kit/SheetFrame.hpp"
#include "ui/settings/SettingsWidgets.hpp"
#include "updates/guardian/UpdateGuardianReporting.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QPainter>
#include <QPainterPath>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>


#include <algorithm>
#include <memory>

namespace moorwick {
namespace {

// Passes the length explicitly, so the conversion does not stop at an embedded null character.
QString qText(const std::string& s) { return QString::fromUtf8(s.c_str(), static_cast<int>(s.size())); }

bool isWritableFolder(const std::string& path) { return path_entry::isWritableFolder(path); }

// The part before the last slash. "/home/u/a.zip" gives "/home/u", "/a.zip" gives "/" rather than
// an empty string, and a bare "a.zip" gives "." for the working directory.
std::string folderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

// Candidate order is preference order, since the loop stops at the first writable folder. If
// Desktop cannot be written but Downloads can, the destination becomes the Downloads folder plus
// "/" and the default name. The name is kept separately too, because the file panel needs it when
// no candidate was writable.
DiagnosticExportDialogModel::DiagnosticExportDialogModel(const std::string& defaultFileName,
                                                         std::vector<std::string> candidateFolders)
    : defaultFileName(defaultFileName) {
    // The first writable candidate; with none the sheet opens without a destination.
    for (const auto& c : candidateFolders)
        if (isWritableFolder(c)) {
            destination = c + "/" + defaultFileName;
            break;
        }
}

// Ordered from most to least visible to the user, with the home folder itself as the last resort.
// The folders need not exist; the constructor tests each one.
std::vector<std::string> DiagnosticExportDialogModel::standardCandidateFolders() {
    std::string home = user_paths::home();
    return {home + "/Desktop", home + "/Downloads", home};
}

// Validates at the moment of the call instead of caching, because a folder can vanish or become
// read-only while the sheet is open. A destination ending in "/" is refused since it names no
// file: "/tmp/" fails even when /tmp is writable, while "/tmp/a.zip" passes if /tmp is. Callers
// must handle an empty result even after a path was chosen.
std::optional<DiagnosticExportOptions> DiagnosticExportDialogModel::options() const {
    if (destination.empty() || destination.back() == '/' || !isWritableFolder(folderOf(destination))) return std::nullopt;
    return DiagnosticExportOptions{destination, includeAppInventory, includeFullFileNames};
}

std::string DiagnosticExportDialog::documentationURL() {
    return DocumentationLink::pageURL("principles/logging");
}

namespace {

// A plain-shadow line is drawn in the frame's foreground colour, so the foreground role is what
// sets its tint.
QFrame* exportSheetDivider(QWidget* parent) {
    auto* divider = new QFrame(parent);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Midlight);
    return divider;
}

// The destination as a quiet, rounded field (not editable: it is chosen with the panel).
class DestinationField : public ThemedLabel {
public:
    // The horizontal policy ignores the text's own width, so a long path can neither widen the
    // fixed-width sheet nor push the choose button aside. The field takes the space the row leaves
    // it, and the text is shortened to fit.
    explicit DestinationField(QWidget* parent)
        : ThemedLabel(QString(), AppDialogTypography::body(), SystemColors::secondaryLabel(), parent) {
        setObjectName(QStringLiteral("destination"));
        setContentsMargins(10, 6, 10, 6);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(80);
    }
    // Keeps the full path apart from the displayed text, which may be shortened; the tooltip shows
    // it whole. An empty path is valid and brings up the prompt to choose one.
    void setDestination(const std::string& path) {
        path_ = qText(path);
        setToolTip(path_);
        refresh();
    }
    const QString& destination() const { return path_; }

protected:
    // The shortened text depends on the width, so it is worked out again at each resize. This also
    // corrects the first text, set before the layout has given the field its size.
    void resizeEvent(QResizeEvent* event) override {
        ThemedLabel::resizeEvent(event);
        refresh();
    }
    void paintEvent(QPaintEvent* event) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        // Half a pixel inwards puts the one-pixel outline on pixel centres; on the widget's edge,
        // half of it would be clipped.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        p.fillPath(shape, SystemColors::primary().withAlpha(0.035).resolve(this));
        p.setPen(QPen(SystemColors::primary().withAlpha(0.12).resolve(this), 1));
        p.drawPath(shape);
        // The base class opens its own painter on this widget, and two cannot be active on it at
        // once. The background must also come first, so that the text lies on top.
        p.end();
        ThemedLabel::paintEvent(event);
    }

private:
    // Shortens in the middle, so both the start of the path and the file name at its end stay
    // readable. With 10 pixels of margin on each side, a field 80 pixels wide leaves 60 for text;
    // the floor of 20 covers the time before layout, when the width may be tiny or negative.
    void refresh() {
        setDynamicColor(path_.isEmpty() ? SystemColors::secondaryLabel() : SystemColors::primaryLabel());
        const QString shown = path_.isEmpty() ? localizedText("请选择保存路径") : path_;
        setText(fontMetrics().elidedText(shown, Qt::ElideMiddle, std::max(contentsRect().width(), 20)));
    }
    QString path_;
};

// The sheet's content; `done` receives whether the user confirmed.
QWidget* makeContent(DiagnosticExportDialogModel& model, std::function<void(bool)> done) {
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("DiagnosticExportDialog"));
    content->setFixedWidth(DiagnosticExportDialog::sheetWidth);
    content->setFont(AppDialogTypography::body());
    content->setLayoutDirection(interfaceLayoutDirection());
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(0);
    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    header->addWidget(new SymbolLabel("checkmark.shield.fill", SystemColors::accent(), 22, content));
    auto* title = new QLabel(localizedText("导出诊断包"), content);
    title->setFont(AppDialogTypography::title());
    header->addWidget(title, 1);
    layout->addLayout(header);
    layout->addSpacing(14);
    layout->addWidget(exportSheetDivider(content));

    auto* options = new QVBoxLayout();
    options->setContentsMargins(0, 16, 0, 16);
    options->setSpacing(14);
    auto* intro = (new ThemedLabel(localizedText("打包运行日志、系统信息与近期操作记录，用于排查迁移与挂载问题。诊断包仅保存到你选择的位置，不会自动上传。"),
                                   AppDialogTypography::body(), SystemColors::primaryLabel(), content))
                      ->wrapping();
    intro->setObjectName(QStringLiteral("intro"));
    options->addWidget(intro);
    auto* bullets = new QVBoxLayout();
    bullets->setSpacing(8);
    bullets->addWidget(dialogBulletRow(
        "eye.slash", localizedText("默认隐藏用户名、外置盘名、社交账号与个人目录/文件名，仅保留应用名与扩展名"), content));
    bullets->addWidget(
        dialogBulletRow("list.bullet.rectangle", localizedText("默认不包含本机应用列表，可在下方按需勾选放开"), content));
    bullets->addWidget(dialogBulletRow(
        "magnifyingglass",
        localizedText("收到维护者指出的脱敏代号后，可通过菜单栏「日志 → 查找脱敏代号…」在本机还原对应文件"), content));
    bullets->addWidget(dialogBulletRow(
        "exclamationmark.circle", localizedText("对外分享前仍建议快速浏览确认内容符合你的隐私预期"), content));
    options->addLayout(bullets);
    auto* docs = new SettingsLink(localizedText("详情请参阅文档") + QStringLiteral("  ↗"), AppDialogTypography::body(), content);
    docs->setObjectName(QStringLiteral("documentation"));
    docs->setToolTip(qText(DiagnosticExportDialog::documentationURL()));
    QObject::connect(docs, &QPushButton::clicked, content, [] { workspace::openURL(DiagnosticExportDialog::documentationURL()); });
    // The alignment keeps the link at its natural width; without it, the empty space beside the
    // text would be clickable too.
    options->addWidget(docs, 0, Qt::AlignLeading);
    options->addSpacing(2);
    options->addWidget(exportSheetDivider(content));
    options->addSpacing(2);
    auto* pathRow = new QHBoxLayout();
    pathRow->setSpacing(10);
    pathRow->addWidget(new QLabel(localizedText("保存路径"), content));
    auto* field = new DestinationField(content);
    field->setDestination(model.destination);
    pathRow->addWidget(field, 1);
    auto* choose = new StyledButton(localizedText("选择路径…"), StyledButton::Look::bordered, content);
    choose->setObjectName(QStringLiteral("choose"));
    pathRow->addWidget(choose);
    options->addLayout(pathRow);
    auto* checks = new QVBoxLayout();
    checks->setSpacing(8);
    auto* inventory = new QCheckBox(localizedText("允许包含本机应用列表"), content);
    inventory->setObjectName(QStringLiteral("includeAppInventory"));
    // Set before the handler is connected, so showing the model's value does not count as a change
    // by the user.
    inventory->setChecked(model.includeAppInventory);
    QObject::connect(inventory, &QCheckBox::toggled, content, [&model](bool on) { model.includeAppInventory = on; });
    checks->addWidget(inventory);
    auto* fullNames = new QCheckBox(localizedText("允许包含完整文件名与子目录路径"), content);
    fullNames->setObjectName(QStringLiteral("includeFullFileNames"));
    fullNames->setChecked(model.includeFullFileNames);
    QObject::connect(fullNames, &QCheckBox::toggled, content, [&model](bool on) { model.includeFullFileNames = on; });
    // The sheet's width is fixed: a longer language's titles take a second line.
    for (QCheckBox* box : {inventory, fullNames})
        wrapButtonTitle(box, DiagnosticExportDialog::sheetWidth - layout->contentsMargins().left() -
                                 layout->contentsMargins().right());
    checks->addWidget(fullNames);
    options->addLayout(checks);
    layout->addLayout(options);
    layout->addWidget(exportSheetDivider(content));

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 14, 0, 0);
    buttons->setSpacing(12);
    buttons->addStretch();
    auto* cancel = new StyledButton(localizedText("取消"), StyledButton::Look::bordered, content);
    cancel->setObjectName(QStringLiteral("cancel"));
    auto* confirm = new StyledButton(localizedText("导出"), StyledButton::Look::prominent, content);
    confirm->setObjectName(QStringLiteral("export"));
    // Enabled as soon as there is a path, whether or not it can be written; that is tested when
    // the button is pressed, where a message can explain the refusal.
    confirm->setEnabled(!model.destination.empty());
    QObject::connect(choose, &QPushButton::clicked, content, [content, field, confirm, &model] {
        const std::string current = model.destination;
        const std::string start = current.empty() ? model.defaultFileName : current;
        QFileDialog panel(content, localizedText("选择诊断包保存路径"), qText(start), QStringLiteral("Zip (*.zip)"));
        panel.setAcceptMode(QFileDialog::AcceptSave);
        panel.setLabelText(QFileDialog::Accept, localizedText("选择"));
        // Added by the panel when the typed name has no extension: "report" becomes "report.zip".
        panel.setDefaultSuffix(QStringLiteral("zip"));
        prepareFolderPanel(panel);
        // Cancelling the panel leaves the earlier destination, the field and the export button as
        // they were.
        if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return;
        model.destination = panel.selectedFiles().front().toStdString();
        field->setDestination(model.destination);
        confirm->setEnabled(!model.destination.empty());
    });
    QObject::connect(cancel, &QPushButton::clicked, content, [done] { done(false); });
    QObject::connect(confirm, &QPushButton::clicked, content, [content, &model, done] {
        if (model.destination.empty()) return;
        // An unwritable folder gives a warning and leaves the sheet open, so the user can pick
        // another place without losing the two check box choices.
        if (model.options()) done(true);
        else QMessageBox::warning(content, localizedText("导出诊断包"), localizedText("无法写入所选位置，请选择其他位置。"));
    });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), content);
    // Goes through the button's click, so the key and the mouse share a single way out.
    QObject::connect(escape, &QShortcut::activated, cancel, &QPushButton::click);
    // Qt reports the main key as Return and the keypad's as Enter, so each needs its own shortcut.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* ret = new QShortcut(QKeySequence(key), content);
        QObject::connect(ret, &QShortcut::activated, confirm, [confirm] {
            if (confirm->isEnabled()) confirm->click();
        });
    }
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    layout->addLayout(buttons);
    return content;
}

}  // namespace

// Builds the dialog without showing it. The caller runs it, keeps the model alive until it is
// destroyed, and reads the model's options after acceptance; the dialog's result says only whether
// the user confirmed.
QDialog* DiagnosticExportDialog::makeDialog(DiagnosticExportDialogModel& model, QWidget* parent) {
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle(localizedText("导出诊断包"));
    sheet_frame::apply(dialog);
    if (LanguageManager::shared().layoutDirection() == LayoutDirection::rightToLeft)
        dialog->setLayoutDirection(Qt::RightToLeft);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    // The content is created without a parent; adding it to the layout below makes the dialog its
    // owner.
    auto* content = makeContent(model, [dialog](bool confirmed) { confirmed ? dialog->accept() : dialog->reject(); });
    layout->addWidget(content);
    return dialog;
}

// The model is shared by the builder and the response callback because the content holds only a
// reference to it. Any response other than ok yields an empty result. So does ok if the folder
// stopped being writable after the button's own check, since the options are computed afresh here.
void DiagnosticExportDialog::present(const std::string& defaultFileName,
                                     std::function<void(std::optional<Options>)> completion) {
    auto model = std::make_shared<DiagnosticExportDialogModel>(defaultFileName,
                                                               DiagnosticExportDialogModel::standardCandidateFolders());
    AppModalPanel::present(
        localizedText("导出诊断包"), sheetWidth, WarningSheet::panelMinimumHeight, modal_response::cancel,
        [model](AppModalPanel::Finish finish) {
            return makeContent(*model, [finish](bool confirmed) {
                finish(confirmed ? modal_response::ok : modal_response::cancel);
            });
        },
        [model, completion = std::move(completion)](ModalResponse response) {
            completion(response == modal_response::ok ? model->options() : std::nullopt);
        });
}

// Each hook is set before the table is moved into the interface at the end. Those that open panels
// or boxes create widgets and so must run on the main thread; work from other threads gets there
// through the run-on-main-thread hook.
void installDiagnosticsInterface() {
    WarningSheet::installAsPresenter();
    UpdateGuardianReporting::installDiagnosticSection();
    DiagnosticExportInterface::Hooks hooks;
    hooks.presentDialog = [](const std::string& name, std::function<void(std::optional<DiagnosticExportOptions>)> done) {
        DiagnosticExportDialog::present(name, std::move(done));
    };
    // The export's answers in the program's own panel, the sheet look of
    // every other question; Qt's message box only when a panel is already up.
    hooks.showAlert = [](const std::string& message, const std::string& informative, const std::string& button,
                         std::function<void()> closed) {
        WarningSheetRequest request;
        request.title = message;
        request.icon = "exclamationmark.triangle.fill";
        request.tint = "orange";
        if (!informative.empty()) request.intro = informative;
        request.cancelTitle = button;
        WarningSheet::presentModal(request, [message, informative, button, closed](ModalResponse response) {
            // Anything but ok or cancel means the panel gave no answer, so the message is shown in
            // a box instead. The box blocks until dismissed, which keeps `closed` last on both
            // paths.
            if (response != modal_response::ok && response != modal_response::cancel) {
                QMessageBox box;
                box.setIcon(QMessageBox::Warning);
                box.setText(qText(message));
                box.setInformativeText(qText(informative));
                box.addButton(qText(button), QMessageBox::AcceptRole);
                box.exec();
            }
            if (closed) closed();
        });
    };
    hooks.runOnMainThread = [](std::function<void()> work) {
        // Queued even when called from the main thread: the hook returns first and the work runs
        // later from the event loop. A caller must not expect the work to be done on return, nor
        // capture references to its own locals.
        QMetaObject::invokeMethod(qApp, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    };
    hooks.reveal = [](const std::string& path) { return revealInFileViewer({path}); };
    hooks.askChoice = [](const std::string& message, const std::string& informative,
                         const std::vector<std::string>& buttons, std::function<void(size_t)> chosen) {
        // The last button only closes: it is the panel's own closing button,
        // which Escape presses too; the first is the default.
        WarningSheetRequest request;
        request.title = message;
        request.icon = "checkmark.circle.fill";
        request.tint = "green";
        if (!informative.empty()) request.intro = informative;
        // Shared between the action callbacks, which store the pressed index, and the response
        // callback, which reads it. It stays empty when the closing button or Escape ends the
        // panel.
        auto answer = std::make_shared<std::optional<size_t>>();
        // Writing the bound as i + 1 avoids subtracting from an unsigned zero when the list is
        // empty. With three buttons, the first two become actions 0 and 1 and the third becomes
        // the closing button; a single button gives no actions.
        for (size_t i = 0; i + 1 < buttons.size(); ++i)
            request.actions.push_back({buttons[i], WarningActionStyle::normal, i == 0, false, false, [answer, i] { *answer = i; }});
        request.cancelTitle = buttons.empty() ? localized("关闭") : buttons.back();
        WarningSheet::presentModal(request, [message, informative, buttons, chosen, answer](ModalResponse response) {
            if (response == modal_response::ok || response == modal_response::cancel) {
                // No stored index means the panel was closed, reported as the last button: 2 out
                // of three. An empty list reports 0.
                if (chosen) chosen(answer->value_or(buttons.empty() ? 0 : buttons.size() - 1));
                return;
            }
            QMessageBox box;
            box.setIcon(QMessageBox::Information);
            box.setText(qText(message));
            box.setInformativeText(qText(informative));
            std::vector<QAbstractButton*> added;
            // Kept in the order of the titles, because a button's position in this list is the
            // index reported to the caller.
            for (const auto& title : buttons) added.push_back(box.addButton(qText(title), QMessageBox::AcceptRole));
            // The cast holds because adding a button by title and role returns a push button; the
            // list uses the base type to match what the box reports as clicked.
            if (!added.empty()) box.setDefaultButton(static_cast<QPushButton*>(added.front()));
            // Escape closes as the last button does: every button here accepts,
            // so the box would find none of its own to close with.
            if (!added.empty()) box.setEscapeButton(added.back());
            box.exec();
            const auto pressed = std::find(added.begin(), added.end(), box.clickedButton());
            // Closed without a button: as the last one, which only closes.
            if (chosen) chosen(pressed == added.end() ? buttons.size() : size_t(pressed - added.begin()));
        });
    };
    hooks.showProgress = [](bool exporting) {
        // One panel at a time, kept only while the export runs.
        static QPointer<QProgressDialog> shown;
        if (!exporting) {
            if (shown) shown->deleteLater();
            // The deletion is deferred, so the pointer would still be set for a moment. Clearing
            // it now lets an export that starts straight away get its own panel instead of being
            // taken for one already showing.
            shown.clear();
            return;
        }
        if (shown) return;
        // Minimum and maximum both 0 give a busy indicator without a percentage.
        shown = new QProgressDialog(localizedText("正在导出诊断包…"), QString(), 0, 0);
        shown->setWindowTitle(localizedText("导出诊断包"));
        shown->setCancelButton(nullptr);
        // Without this, Qt would hold the panel back for its default delay, and a short export
        // might show nothing.
        shown->setMinimumDuration(0);
        shown->setAutoClose(false);
        shown->setAutoReset(false);
        shown->setWindowModality(Qt::ApplicationModal);
        shown->show();
    };
    DiagnosticExportInterface::install(std::move(hooks));
}

}  // namespace moorwick
