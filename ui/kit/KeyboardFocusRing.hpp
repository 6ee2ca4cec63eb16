#pragma once
// Where the keyboard is: a ring drawn over the widget that Tab, Backtab or
// a shortcut gave the focus to, which follows it while it moves or
// resizes and goes when the focus leaves or comes by the mouse. Widgets that
// draw a ring of their own (the program's bordered buttons) say so with the
// property `drawsOwnFocusRing` and are left to it.
#include <QObject>
#include <QPointer>

class QWidget;

namespace moorwick {

class KeyboardFocusRing : public QObject {
public:
    static constexpr const char* ownRingProperty = "drawsOwnFocusRing";
    // Watches the whole application's focus from now on (once).
    static void install();
    // The ring now shown, or none (tests).
    static QWidget* shownRing();
    static QWidget* ringedWidget();
    // Whether the keyboard's focus is on `widget` (its ring drawn here or by itself).
    static bool isKeyboardFocus(const QWidget* widget);
    // Gives `widget` the focus as the keyboard had it, ring and all: for a
    // view that makes its controls again and hands the focus back to the new one.
    static void giveKeyboardFocus(QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow(QWidget* widget);
    void place();
    void drop();

    QPointer<QWidget> widget_;
    QPointer<QWidget> ring_;
};

}  // namespace moorwick
