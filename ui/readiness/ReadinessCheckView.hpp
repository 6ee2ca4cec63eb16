#pragma once
// The checklist of whether this copy of the program is ready to work: its
// two privacy permissions, the external storage and its installation place,
// each with the way to the matching settings pane or folder, and the clearing of stale permission records left
// by an earlier, differently signed copy.
#include "privileged/LaunchReadinessChecker.hpp"
#include "privileged/LegacyPermissionResetter.hpp"
#include "ui/kit/MainThreadWork.hpp"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QPushButton;
class QVBoxLayout;

namespace moorwick {

class ReadinessCheckView : public QWidget {
public:
    enum class RefreshPlacement { top, bottom, hidden };
    using Item = LaunchReadinessChecker::Item;
    using PermissionKind = LegacyPermissionResetter::PermissionKind;

    // What the view starts; the program's services unless a test gives its own.
    struct Services {
        std::function<void(Item::Action, std::function<void()> dismiss)> openSettings;
        // Throws the cancellation error when the administrator prompt was cancelled.
        std::function<LegacyPermissionResetter::ManualResetOutcome(const std::vector<PermissionKind>&)> resetManually;
        // Whether the program runs from an Applications folder.
        std::function<bool()> isInstalled;
        std::function<void()> presentInstallationGuidance;
        // Shows the Applications folder in the file browser.
        std::function<void()> openApplicationsFolder;
        BackgroundRunner run;
        static Services live();
    };

    struct Options {
        RefreshPlacement refreshPlacement = RefreshPlacement::top;
        std::optional<QString> footnote;
        std::function<void()> onOpenSettings;
        bool isEmbedded = false;
        bool showsLegacyPermissionReset = false;
    };

    // Without a model the view makes its own, which hands its results to the
    // shared permission summary; the view keeps it for its whole life.
    explicit ReadinessCheckView(Options options, std::shared_ptr<ReadinessCheckModel> model = nullptr,
                                Services services = Services::live(), QWidget* parent = nullptr);
    ~ReadinessCheckView() override;

    ReadinessCheckModel& model() { return *model_; }
    // [appManagement] when it is not ok, then [fullDiskAccess] when it failed.
    static std::vector<PermissionKind> resettablePermissions(const std::vector<Item>& items);
    void resetLegacyPermissions();

    bool isResetting() const { return resetting_; }
    const std::optional<QString>& feedback() const { return feedback_; }
    bool feedbackIsError() const { return feedbackIsError_; }
    // The items on screen, and whether a check was running when they were drawn.
    const std::vector<Item>& renderedItems() const { return renderedItems_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render();
    void placeBodyInTabOrder();
    void renderIfChanged();
    QWidget* refreshRow(QWidget* parent);
    QWidget* loadingCard(QWidget* parent);
    QWidget* resetCard(QWidget* parent);
    QWidget* divider(QWidget* parent);

    Options options_;
    std::shared_ptr<ReadinessCheckModel> model_;
    Services services_;
    uint64_t observer_ = 0;
    QVBoxLayout* outer_ = nullptr;
    QWidget* body_ = nullptr;
    bool resetting_ = false;
    std::optional<QString> feedback_;
    bool feedbackIsError_ = false;
    std::vector<PermissionKind> lastResettable_;
    std::vector<Item> renderedItems_;
    bool renderedChecking_ = false;
    // The name of the control of the body that last had the keyboard, given
    // it again in the body that replaces it.
    QString focusedName_;
    // Whether the keyboard had it there, so that its ring shows again.
    bool focusByKeyboard_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace moorwick
