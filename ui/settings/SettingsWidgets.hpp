#pragma once
// Small pieces of the settings page: the warning strip under a switch, the
// buttons of its tab bar, a separator line of a card, and a text link.
#include "ui/kit/AppAppearance.hpp"

#include <QAbstractButton>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QFrame;

namespace moorwick {

class PermissionAttentionDot;
class ThemedLabel;

// A symbol and a short text on a tinted, rounded strip.
class WarningBanner : public QWidget {
public:
    WarningBanner(const std::string& icon, DynamicColor color, const QString& text, QWidget* parent = nullptr);
    QString text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DynamicColor color_;
    ThemedLabel* text_;
};

// The banner as both sections place it: full width under a divider, with its margins.
QWidget* bannerRow(WarningBanner* banner, QWidget* parent);

// One tab of the page's tab bar: selected and hovered change its look; the
// General tab may carry the attention dot of the readiness.
class SettingsTabButton : public QAbstractButton {
public:
    SettingsTabButton(const QString& title, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    void setHovered(bool hovered);
    bool isHovered() const { return hovered_; }
    PermissionAttentionDot* dot() const { return dot_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool selected_ = false;
    bool hovered_ = false;
    PermissionAttentionDot* dot_;
};

// A thin line between the rows of a card.
QFrame* settingsDivider(QWidget* parent);

// A link-looking button in the link colour of the appearance it is shown
// in, in the settings page's body font or in `font`.
class SettingsLink : public QPushButton {
public:
    SettingsLink(const QString& title, QWidget* parent = nullptr);
    SettingsLink(const QString& title, const QFont& font, QWidget* parent);
};

}  // namespace moorwick
