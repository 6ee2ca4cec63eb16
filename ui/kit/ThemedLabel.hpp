#pragma once
// A text in a given font and one of the program's dynamic colours, recoloured
// whenever the palette it draws with turns light or dark.
#include "ui/kit/AppAppearance.hpp"

#include <QLabel>

namespace moorwick {

class ThemedLabel : public QLabel {
public:
    ThemedLabel(const QString& text, const QFont& font, DynamicColor color, QWidget* parent = nullptr);

    void setDynamicColor(DynamicColor color);
    const DynamicColor& dynamicColor() const { return color_; }
    // Long texts wrap onto as many lines as they need.
    ThemedLabel* wrapping();
    // The text can be selected with the mouse and copied.
    ThemedLabel* selectable();

protected:
    void changeEvent(QEvent* event) override;

private:
    void recolor();
    DynamicColor color_;
    bool recoloring_ = false;
};

// A link's title in the link colour of the appearance it is drawn in. A
// rich text's link takes its colour when the text is read, so the text is
// written again whenever the palette changes.
class ThemedLinkLabel : public QLabel {
public:
    ThemedLinkLabel(QString url, QString title, QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();
    QString url_;
    QString title_;
    bool rendering_ = false;
};

}  // namespace moorwick
