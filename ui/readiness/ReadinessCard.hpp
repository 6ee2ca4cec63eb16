#pragma once
// One readiness item, as a flat row of a settings list or as a stand-alone
// card, with its status word or its button to the system settings; the
// generic stand-alone card; and the card background they share.
#include "privileged/LaunchReadinessChecker.hpp"
#include "ui/kit/AppAppearance.hpp"

#include <QFrame>

#include <functional>
#include <string>

class QPushButton;

namespace moorwick {

// A faint rounded tint behind any content, with the usual padding.
class CardBackground : public QFrame {
public:
    explicit CardBackground(double opacity = 0.03, QWidget* parent = nullptr);
    double opacity() const { return opacity_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double opacity_;
};

// Icon, title and detail with an accessory at the trailing side; flat when
// embedded, on a card background otherwise.
class SettingsStyleCard : public QWidget {
public:
    SettingsStyleCard(const std::string& icon, DynamicColor iconColor, const QString& title, const QString& detail,
                      bool isEmbedded, QWidget* accessory, QWidget* parent = nullptr);
    bool isEmbedded() const { return embedded_; }

private:
    bool embedded_;
};

class ReadinessCard : public QWidget {
public:
    using Item = LaunchReadinessChecker::Item;
    ReadinessCard(Item item, bool isEmbedded, std::function<void(Item::Action)> onAction, QWidget* parent = nullptr);

    const Item& item() const { return item_; }
    // The button of the item's action (a settings pane, or the
    // Applications folder), when it offers one.
    QPushButton* settingsButton() const { return button_; }

    // The level's symbol, colour and status word.
    static std::string symbol(Item::Level level);
    static const DynamicColor& color(Item::Level level);
    static QString statusWord(const Item& item);

private:
    QWidget* makeAccessory(QWidget* parent);
    Item item_;
    bool embedded_;
    std::function<void(Item::Action)> onAction_;
    QPushButton* button_ = nullptr;
};

}  // namespace moorwick
