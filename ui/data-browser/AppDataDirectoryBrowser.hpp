#pragma once
// The data folder browser of the data screen: a column header, an outline
// of one application's data folders grouped by kind (each group and each
// folder with children collapsible), the arrow keys and the copy command,
// reveal requests that open and centre their folders, and under a drag
// handle the information panel about the selected folder. It never scans,
// measures or changes a folder: the screen hands it the groups, the search
// matches, the filter state and each row's operation controls.
#include "ui/data-browser/AppDataDirectoryBrowserModel.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QScrollArea;
class QVBoxLayout;

namespace moorwick {

class AppDataDirectoryRow;
class UserDefaults;

class AppDataDirectoryBrowser : public QWidget {
public:
    static constexpr int minimumBrowserHeight = 220;
    using StatusOverride = std::function<std::optional<std::string>(const DataDirItem&)>;
    // Builds a row's operation controls (the row takes the widget).
    using Actions = std::function<QWidget*(const DataDirItem&)>;

    // `defaults` keeps the panel's height (none: it is not kept).
    explicit AppDataDirectoryBrowser(UserDefaults* defaults, QWidget* parent = nullptr);
    ~AppDataDirectoryBrowser() override;

    void setInputs(AppDataDirectoryBrowserModel::Inputs inputs, StatusOverride statusOverride, Actions actions);
    const AppDataDirectoryBrowserModel& model() const { return model_; }
    // The page that hosts the browser is shown (true) or hidden behind another.
    void setPageActive(bool active);
    bool isHandleHovered() const { return handleHovered_; }

    // The user's input, as the widgets forward it.
    void select(const std::optional<std::string>& id);
    void toggleDirectory(const DataDirItem& item);
    void toggleGroup(DataDirType type);
    void expandAll();
    void collapseAll();
    void moveSelection(AppDataDirectoryBrowserModel::Move move);
    void copySelectedPath();
    void copyPath(const DataDirItem& item);
    void reveal(const DataDirItem& item);
    void setStoredPanelHeight(double height);
    void dragHandle(double translation);
    void endHandleDrag();
    void adjustPanel(bool taller);
    void setHandleHovered(bool hovered);

    // Pieces of the view, for the tests and the screens.
    QWidget* outline() const;
    QAbstractButton* expandAllButton() const { return expandButton_; }
    QAbstractButton* groupHeader(DataDirType type) const;
    std::vector<AppDataDirectoryRow*> rows() const;
    AppDataDirectoryRow* row(const std::string& id) const;
    QWidget* handle() const { return handle_; }
    QWidget* informationPanel() const { return panel_; }
    double panelHeight() const;
    bool outlineHasFocus() const;

    // Where "在 Finder 中显示" goes (the platform's file viewer by default).
    std::function<void(const std::string& path)> onReveal;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    friend class DirectoryOutline;
    QWidget* buildColumnHeader();
    void rebuildOutline();
    void rebuildPanel();
    void refreshHeader();
    void applyPanelHeight();
    void runReveal();
    void scrollToSelection(bool centre);
    void selectionChanged();
    void storePanelHeight();

    UserDefaults* defaults_;
    AppDataDirectoryBrowserModel model_;
    StatusOverride statusOverride_;
    Actions actions_;
    bool pageActive_ = true;
    bool handleHovered_ = false;
    bool shownOnce_ = false;
    bool dying_ = false;

    QWidget* header_ = nullptr;
    QAbstractButton* expandButton_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QWidget* actionsHeader_ = nullptr;
    QWidget* handle_ = nullptr;
    QWidget* panel_ = nullptr;
    QVBoxLayout* panelHolder_ = nullptr;
    std::map<DataDirType, QAbstractButton*> groupHeaders_;
    std::map<std::string, AppDataDirectoryRow*> rows_;
    std::vector<std::string> rowOrder_;
};

}  // namespace moorwick
