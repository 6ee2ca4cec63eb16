#pragma once
// Pieces of the bar above the main window's pages: the search capsule of the
// visible list: Command-F focuses it, Escape empties it.
#include <QToolButton>
#include <QWidget>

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

}  // namespace moorwick
