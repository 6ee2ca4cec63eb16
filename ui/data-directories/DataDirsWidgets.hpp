#pragma once
// The small views of the data screen: the statistics line with its status
// badges and navigation labels, the two warnings under it, the loading view,
// a centred empty state, the entry of one application in the app-data list,
// the directory search field, the row sort menu, and the filter button with
// its popover and the summary of the active filters.
#include "data/outline/DataDirTree.hpp"
#include "data/summary/AppDataRowSizeSummary.hpp"
#include "ui/data-directories/DataDirsState.hpp"
#include "ui/data-directories/DataDirsStatistics.hpp"

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace moorwick {

class SymbolLabel;
class ThemedLabel;

// The statistics line: texts, dots between them, badges and navigation labels.
class StatsLineView : public QWidget {
    Q_OBJECT
public:
    explicit StatsLineView(QWidget* parent = nullptr);
    void setParts(const std::vector<StatsPart>& parts);
    const std::vector<StatsPart>& parts() const { return parts_; }
    // The navigation label of a filter, when shown.
    QWidget* navigationLabel(DataDirTree::SummaryFilter filter) const;

signals:
    void summarySelected(int filter);

private:
    std::vector<StatsPart> parts_;
    QHBoxLayout* row_;
};

// "部分目录无法读取，请检查后刷新。" with the paths as its tooltip and, when a
// permission was denied, the button that opens the readiness check.
class ReadWarningView : public QWidget {
    Q_OBJECT
public:
    explicit ReadWarningView(QWidget* parent = nullptr);
    void setIssues(const std::vector<DataDirReadIssue>& issues, const std::string& homeDirectory);
    QToolButton* permissionButton() const { return permission_; }

signals:
    void checkPermissions();

private:
    ThemedLabel* text_;
    QToolButton* permission_;
};

// The identity problem of the selected application.
class IdentityWarningView : public QWidget {
public:
    explicit IdentityWarningView(QWidget* parent = nullptr);
    void setIssue(const AppIdentityIssue& issue, const std::string& homeDirectory);

private:
    ThemedLabel* hint_;
};

// A spinner over "扫描中...".
class LoadingView : public QWidget {
public:
    explicit LoadingView(QWidget* parent = nullptr);
};

// The symbol above the text, centred.
class EmptyStateView : public QWidget {
public:
    explicit EmptyStateView(QWidget* parent = nullptr);
    void setContent(const std::string& symbol, const std::string& translatedText);
    QString text() const;

private:
    SymbolLabel* symbol_;
    ThemedLabel* text_;
};

// --- The application list ------------------------------------------------------------

struct AppListRowData {
    AppItem app;
    bool isSelected = false;
    bool hasMigratedData = false;
    std::optional<AppDataRowSizeSummary> sizeSummary;
    bool isSizing = false;
};

class AppDataAppListModel : public QAbstractListModel {
public:
    enum Role { idRole = Qt::UserRole + 1 };
    using QAbstractListModel::QAbstractListModel;
    void setRows(std::vector<AppListRowData> rows);
    const std::vector<AppListRowData>& rows() const { return rows_; }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<AppListRowData> rows_;
};

// Draws one application of the list: icon, name, re-signed seal, size and
// the moved/local breakdown, on a rounded fill when selected or hovered.
class AppListRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static constexpr int rowHeight = 50;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
};

// --- Search, sort and filters of the app-data rows -------------------------------------------

class DirectorySearchField : public QWidget {
    Q_OBJECT
public:
    explicit DirectorySearchField(QWidget* parent = nullptr);
    void setState(const std::string& text, int visible, int total);
    QLineEdit* lineEdit() const { return edit_; }
    QToolButton* clearButton() const { return clear_; }
    QLabel* countLabel() const { return count_; }

signals:
    void textEdited(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* edit_;
    QToolButton* clear_;
    QLabel* count_;
};

class RowSortMenu : public QToolButton {
    Q_OBJECT
public:
    explicit RowSortMenu(QWidget* parent = nullptr);
    void setMode(AppDataSortMode mode);

signals:
    void chosen(int mode);

protected:
    void paintEvent(QPaintEvent* event) override;
    QSize sizeHint() const override;

private:
    AppDataSortMode mode_ = AppDataSortMode::defaultOrder;
};

// The filter popover's content: its three sections of check boxes.
class FilterPopoverContent : public QWidget {
    Q_OBJECT
public:
    explicit FilterPopoverContent(const DataDirsState& state, QWidget* parent = nullptr);

signals:
    void priorityToggled(int priority, bool on);
    void statusToggled(const QString& status, bool on);
    void typeToggled(int type, bool on);
    void clearRequested();
};

// "排序：…", "清除筛选" and one pill per active filter.
class FilterSummaryView : public QWidget {
    Q_OBJECT
public:
    explicit FilterSummaryView(QWidget* parent = nullptr);
    void setState(const DataDirsState& state);

signals:
    void clearRequested();

private:
    QLabel* sort_;
    QHBoxLayout* pills_;
    std::optional<std::vector<std::string>> shownPills_;
};

}  // namespace moorwick
