#pragma once
// The containers that give settings screens their card look: a panel, a card
// of rows, a titled group, a row (title, badge, detail, control) and a row
// whose control is a switch. Texts arrive translated and are shown unchanged.
#include "ui/kit/AppSettingsStyle.hpp"

#include <QAbstractButton>
#include <QFrame>
#include <QString>

#include <optional>

class QHBoxLayout;
class QVBoxLayout;

namespace moorwick {

class ThemedLabel;

// A rounded surface in the content colour with a faint border.
class AppSettingsSurface : public QFrame {
public:
    explicit AppSettingsSurface(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A self-contained settings panel: the surface with 16 points of padding.
class AppSettingsPanel : public AppSettingsSurface {
public:
    explicit AppSettingsPanel(QWidget* parent = nullptr);
    QVBoxLayout* contentLayout() const { return layout_; }

private:
    QVBoxLayout* layout_;
};

// Rows stacked on the surface, without padding of its own.
class AppSettingsCard : public AppSettingsSurface {
public:
    explicit AppSettingsCard(QWidget* parent = nullptr);
    void addRow(QWidget* row);
    // Adds a thin line between rows.
    void addDivider();
    QVBoxLayout* rows() const { return layout_; }

private:
    QVBoxLayout* layout_;
};

// A small title line (with an optional accessory at its end) above a card.
class AppSettingsGroup : public QWidget {
public:
    AppSettingsGroup(const QString& title, QWidget* headerAccessory = nullptr, QWidget* parent = nullptr);
    AppSettingsCard* card() const { return card_; }

private:
    AppSettingsCard* card_;
};

// The small capsule beside a row's title ("Beta").
class AppSettingsBadge : public QWidget {
public:
    explicit AppSettingsBadge(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};

// One line of a card: the title with its badge, the detail under it, and the
// control at its ideal size on the trailing side.
class AppSettingsRow : public QWidget {
public:
    AppSettingsRow(const QString& title, const std::optional<QString>& badge, const QString& detail, QWidget* control,
                   Qt::Alignment alignment = Qt::AlignVCenter, QWidget* parent = nullptr);
    ThemedLabel* detailLabel() const { return detail_; }
    AppSettingsBadge* badge() const { return badge_; }

private:
    ThemedLabel* detail_ = nullptr;
    AppSettingsBadge* badge_ = nullptr;
};

// An on/off switch.
class AppSwitch : public QAbstractButton {
public:
    explicit AppSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {38, 22}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A settings row whose control is a switch bound to the caller's value.
class AppSettingsToggle : public AppSettingsRow {
public:
    AppSettingsToggle(const QString& title, const std::optional<QString>& badge, const QString& detail, bool isOn,
                      QWidget* parent = nullptr);
    AppSwitch* control() const { return switch_; }
    // "Title (Badge)" with a badge, the title alone without one.
    static QString accessibilityTitle(const QString& title, const std::optional<QString>& badge);

private:
    AppSwitch* switch_;
};

}  // namespace moorwick
