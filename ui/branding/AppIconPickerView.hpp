#pragma once
// The choice of the program's icon from four framed previews, the settings
// group that holds it, and the program's brand icon.
#include "ui/branding/AppIconManager.hpp"

#include <QAbstractButton>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;

namespace moorwick {

// One framed preview with its title; selected and hovered change its look.
class AppIconChoiceButton : public QAbstractButton {
public:
    AppIconChoiceButton(AppIconChoice choice, QWidget* parent = nullptr);
    AppIconChoice choice() const { return choice_; }
    void setPreview(const QImage& image);
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    void setHovered(bool hovered);
    QSize sizeHint() const override { return {110, 112}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AppIconChoice choice_;
    QImage preview_;
    bool selected_ = false;
    bool hovered_ = false;
};

class AppIconPickerView : public QWidget {
public:
    // Without a manager, the shared one.
    explicit AppIconPickerView(AppIconManager* manager = nullptr, bool showsFootnote = true, QWidget* parent = nullptr);
    AppIconChoiceButton* button(AppIconChoice choice) const;
    std::optional<AppIconChoice> hoveredChoice() const { return hoveredChoice_; }
    QLabel* footnote() const { return footnote_; }
    // What the pointer does (entering and leaving a preview), in reported order.
    void pointerEntered(AppIconChoice choice);
    void pointerLeft(AppIconChoice choice);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();

    AppIconManager* manager_;
    std::vector<AppIconChoiceButton*> buttons_;
    std::optional<AppIconChoice> hoveredChoice_;
    QLabel* footnote_ = nullptr;
};

// The settings group "应用图标" around the picker.
class AppIconSettingsSection : public QWidget {
public:
    explicit AppIconSettingsSection(AppIconManager* manager = nullptr, QWidget* parent = nullptr);
    AppIconPickerView* picker() const { return picker_; }

private:
    AppIconPickerView* picker_;
};

// The icon in use, fitted into whatever frame the caller gives it.
class MoorwickBrandIconView : public QWidget {
public:
    explicit MoorwickBrandIconView(AppIconManager* manager = nullptr, QWidget* parent = nullptr);
    const QImage& image() const { return image_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
};

}  // namespace moorwick
