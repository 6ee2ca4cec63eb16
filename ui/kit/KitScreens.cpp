// Sample screens of the interface kit's dialogs. The confirmation of a
// destructive step and the password of a volume to be made are drawn from
// real runs, where the settings ask the one before clearing the log
// (SettingsScreens.cpp) and the data page the other before it moves a folder
// onto an encrypted volume (DataDirsScreens.cpp).
#include "core/l10n/Localization.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppInstallationLocation.hpp"
#include "ui/kit/AppModalPanel.hpp"
#include "ui/kit/AppSettingsViews.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/volume-password/VolumePasswordSheet.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/writer-resolution/WriterResolutionSheet.hpp"

#include <QVBoxLayout>

namespace moorwick {
namespace {

// A dialog's content in the look of the modal panel, shown without a session.
QWidget* inPanel(QWidget* content, int width, int minHeight) {
    auto* panel = new AppModalPanel::KeyableModalPanel(modal_response::cancel);
    panel->setModal(false);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    content->setFixedWidth(width);
    layout->activate();
    const int fitting = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
    panel->setFixedSize(width, std::max(minHeight, fitting));
    return panel;
}

WarningSheetRequest acknowledgementSample() {
    WarningSheetRequest r;
    r.title = localized("迁移前请确认");
    r.icon = "exclamationmark.triangle.fill";
    r.tint = "orange";
    r.intro = localized("迁移期间请勿断开外部存储，也不要打开这个应用。");
    r.bullets = {
        WarningBullet{uuid_text::random(), "externaldrive", localized("应用将复制到外部存储，核对无误后原位置换成入口")},
        WarningBullet{uuid_text::random(), "arrow.clockwise", localized("随时可以迁回本机，数据不会丢失")},
    };
    r.detail = localized("迁移过程会记录到日志中。");
    r.acknowledgementTitle = localized("我已了解以上风险");
    r.documentationURL = "https://docs.example.invalid/docs/faststart";
    r.cancelTitle = localized("取消");
    r.actions = {WarningAction{localized("开始迁移"), WarningActionStyle::preferred, true, true, false, {}}};
    return r;
}

WriterResolutionModel::Services idleServices() {
    WriterResolutionModel::Services s;
    s.detect = [](const std::string&) { return std::vector<WriterProcess>{}; };
    s.terminate = [](const std::vector<WriterProcess>&) { return std::vector<int32_t>{}; };
    s.quitParent = [](int32_t, const std::optional<std::string>&) { return 0; };
    s.wait = [](int) {};
    s.run = [](std::function<void()>, std::function<void()>) {};
    return s;
}

// A folder held by the helpers of one application, and by a shell.
QWidget* writerSample(bool afterAttempt) {
    WriterProcess helper{4711, "Code Helper", {"/Users/anna/Library/Application Support/Code/User/state.vscdb"}, 4700,
                         std::string("Visual Studio Code"), true, std::nullopt, std::nullopt};
    WriterProcess renderer{4712, "Code Helper (Renderer)", {"/Users/anna/Library/Application Support/Code/logs/main.log"},
                           4700, std::string("Visual Studio Code"), true, std::nullopt, std::nullopt};
    WriterProcess shell{5120, "python3", {"/Users/anna/Library/Application Support/Code/export.json"}, 5001,
                        std::string("zsh"), false, std::nullopt, std::nullopt};
    auto services = idleServices();
    std::vector<WriterProcess> processes{helper, renderer};
    if (afterAttempt) {
        // The shell's process was ended and came back under another number.
        services.terminate = [](const std::vector<WriterProcess>&) { return std::vector<int32_t>{}; };
        services.detect = [shell](const std::string&) {
            auto again = shell;
            again.pid = 5188;
            return std::vector<WriterProcess>{again};
        };
        services.run = [](std::function<void()> work, std::function<void()> then) {
            work();
            then();
        };
        processes = {shell};
    }
    auto model = WriterResolutionModel::make("/Users/anna/Library/Application Support/Code", processes, {}, services);
    auto* window = new QWidget();
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* sheet = new WriterResolutionSheet(model, window);
    layout->addWidget(sheet);
    if (afterAttempt) model->terminateSelected();
    return window;
}

QWidget* passwordSample(bool creating) {
    BackgroundRunner now = [](std::function<void()> work, std::function<void()> then) {
        work();
        then();
    };
    auto* dialog = new VolumePasswordDialog(creating, [](const APFSVolumeEncryption::Credentials&) {
        throw APFSVolumeEncryptionFailure::commandFailed();
    }, nullptr, now);
    auto& model = dialog->sheet()->model();
    if (creating) {
        model.setSaveToKeychain(false);
    } else {
        model.setPassphrase("not the password");
        model.confirm();
    }
    dialog->setModal(false);
    return dialog;
}

// A settings page made of the kit's groups, rows and switches.
QWidget* settingsSample() {
    auto* page = new QWidget();
    AppAppearance::paintCanvas(page, AppSettingsStyle::canvasBackground());
    page->setFixedWidth(520);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(18);
    auto* check = new StyledButton(localizedText("检查"), StyledButton::Look::bordered);
    auto* group = new AppSettingsGroup(localizedText("更新"), check);
    group->card()->addRow(new AppSettingsToggle(localizedText("自动检查更新"), std::nullopt,
                                                localizedText("启动后在后台检查是否有新版本。"), true));
    group->card()->addDivider();
    group->card()->addRow(new AppSettingsToggle(localizedText("使用国内下载"), QStringLiteral("Beta"),
                                                localizedText("从国内镜像下载更新包，校验方式与 GitHub 相同。"), false));
    layout->addWidget(group);
    auto* second = new AppSettingsGroup(localizedText("日志"));
    second->card()->addRow(new AppSettingsRow(localizedText("清空日志"), std::nullopt,
                                              localizedText("将清空主日志、追踪日志、滚动备份与近期操作摘要缓存。"),
                                              new StyledButton(localizedText("清空日志"), StyledButton::Look::bordered)));
    layout->addWidget(second);
    return page;
}

}  // namespace
}  // namespace moorwick

MOORWICK_SCREENS(KitScreens) {
    using namespace moorwick;
    catalog.add({"kit-warning-sheet", [] {
                     return inPanel(new WarningSheet(acknowledgementSample(), [] {}), WarningSheet::panelWidth,
                                    WarningSheet::panelMinimumHeight);
                 }, true, {}});
    catalog.add({"kit-installation-guidance", [] {
                     return inPanel(new WarningSheet(AppInstallationLocation::makeGuidanceRequest([] {}), [] {}),
                                    WarningSheet::panelWidth, WarningSheet::panelMinimumHeight);
                 }, true, {}});
    catalog.add({"kit-settings-cards", [] { return settingsSample(); }, true, {}});
    catalog.add({"kit-volume-password-unlock", [] { return passwordSample(false); }, true, {}});
    catalog.add({"kit-writer-resolution", [] { return writerSample(false); }, true, {}});
    catalog.add({"kit-writer-resolution-restarted", [] { return writerSample(true); }, true, {}});
}
