#pragma once
// The readiness checklist on its own, opened from the main window and the
// data screen: which copy of the program the checks are about, and the
// checklist that checks afresh at every opening.
#include "privileged/LaunchReadinessChecker.hpp"
#include "ui/readiness/ReadinessCheckView.hpp"

#include <QDialog>
#include <QTextEdit>
#include <QWidget>

#include <functional>

class QPushButton;

namespace moorwick {

class ThemedLabel;

// A path that wraps anywhere and can be selected and copied as it is.
class PathText : public QTextEdit {
public:
    explicit PathText(const QString& path, QWidget* parent = nullptr);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void recolor();
    bool recoloring_ = false;
};

// The copy that runs (privacy grants belong to one copy): its version, its
// path, and the ways to find it in the file browser or copy the path.
class RunningApplicationCard : public QWidget {
public:
    explicit RunningApplicationCard(LaunchReadinessChecker::RunningApplication application, QWidget* parent = nullptr);
    const LaunchReadinessChecker::RunningApplication& application() const { return application_; }
    QPushButton* revealButton() const { return reveal_; }
    QPushButton* copyButton() const { return copy_; }
    ThemedLabel* versionLabel() const { return version_; }
    PathText* pathText() const { return path_; }

private:
    LaunchReadinessChecker::RunningApplication application_;
    ThemedLabel* version_;
    PathText* path_;
    QPushButton* reveal_;
    QPushButton* copy_;
};

class ReadinessCheckSheet : public QWidget {
public:
    static constexpr int sheetWidth = 560;
    static constexpr int sheetHeight = 600;
    // `dismiss` closes the sheet; `onOpenSettings` runs after the sheet has
    // closed itself because a settings pane was opened from an item.
    ReadinessCheckSheet(std::function<void()> dismiss, std::function<void()> onOpenSettings = {},
                        std::shared_ptr<ReadinessCheckModel> model = nullptr,
                        ReadinessCheckView::Services services = ReadinessCheckView::Services::live(),
                        std::optional<LaunchReadinessChecker::RunningApplication> application = std::nullopt,
                        QWidget* parent = nullptr);

    ReadinessCheckView* checklist() const { return checklist_; }
    RunningApplicationCard* applicationCard() const { return card_; }
    QPushButton* closeButton() const { return close_; }
    // The program's own bundle, as the card shows it.
    static LaunchReadinessChecker::RunningApplication runningApplication();

private:
    ReadinessCheckView* checklist_;
    RunningApplicationCard* card_;
    QPushButton* close_;
};

// The sheet in a window-modal dialog of `window`; it deletes itself once closed.
class ReadinessCheckDialog : public QDialog {
public:
    explicit ReadinessCheckDialog(QWidget* window, std::function<void()> onOpenSettings = {},
                                  std::shared_ptr<ReadinessCheckModel> model = nullptr,
                                  ReadinessCheckView::Services services = ReadinessCheckView::Services::live(),
                                  std::optional<LaunchReadinessChecker::RunningApplication> application = std::nullopt);
    ReadinessCheckSheet* sheet() const { return sheet_; }
    // Opens the sheet over `window` and returns at once.
    static ReadinessCheckDialog* present(QWidget* window, std::function<void()> onOpenSettings = {});

private:
    ReadinessCheckSheet* sheet_;
};

}  // namespace moorwick
