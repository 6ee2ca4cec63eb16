#pragma once
// Pieces of the bar above the main window's pages: the search capsule of the
// visible list (Command-F focuses it, Escape empties it, the down arrow hands
// the keyboard to the list), the small icon button of a refresh (a spinner
// while it runs), and the sort menu of the data page's application list.
#include "data/summary/AppDataAppListSorter.hpp"

#include <QToolButton>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QShortcut;

namespace moorwick {

class ToolbarSearchField : public QWidget {
    Q_OBJECT
public:
    ToolbarSearchField(const QString& placeholder, QWidget* parent = nullptr);
    QLineEdit* lineEdit() const { return edit_; }
    QToolButton* searchButton() const { return search_; }
    QToolButton* clearButton() const { return clear_; }
    QLabel* keyCap() const { return keyCap_; }
    QShortcut* focusShortcut() const { return shortcut_; }
    QString text() const;
    // Sets the text without announcing it as an edit.
    void setText(const QString& text);
    void setPlaceholder(const QString& placeholder);

signals:
    void textEdited(const QString& text);
    // The down arrow in the field: the keyboard goes on into the list below.
    void downPressed();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refreshTrailingItem();
    // Colours of the appearance in force (again after every switch).
    void restyle();
    // Wide enough for the whole placeholder beside the icon and the key cap.
    void fitPlaceholder();

    QToolButton* search_;
    QLineEdit* edit_;
    QToolButton* clear_;
    QLabel* keyCap_;
    QShortcut* shortcut_;
    bool restyling_ = false;
};

// A 28-point square button with an icon, a hover fill, dimmed while disabled.
class ToolbarIconButton : public QToolButton {
public:
    ToolbarIconButton(const QString& help, QWidget* parent = nullptr);
    // The refresh button's two faces: the arrow, or the spinner while refreshing.
    void setRefreshing(bool refreshing);
    bool isRefreshing() const { return refreshing_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool refreshing_ = false;
    bool hovered_ = false;
    class ActivityIndicator* spinner_ = nullptr;
};

// The sort menu of the data page's application list: its three modes with a
// check mark on the current one, a small spinner in place of the arrows
// while the list is measured.
class AppListSortMenuButton : public QToolButton {
public:
    explicit AppListSortMenuButton(QWidget* parent = nullptr);
    void setMode(AppDataAppListSortMode mode);
    AppDataAppListSortMode mode() const { return mode_; }
    void setMeasuring(bool measuring);
    std::function<void(AppDataAppListSortMode)> onChoose;

protected:
    void paintEvent(QPaintEvent* event) override;
    QSize sizeHint() const override;

private:
    void rebuildMenu();
    AppDataAppListSortMode mode_ = AppDataAppListSortMode::size;
    bool measuring_ = false;
    class ActivityIndicator* spinner_ = nullptr;
};

}  // namespace moorwick
