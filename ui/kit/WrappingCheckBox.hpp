#pragma once
// A check box whose label wraps onto as many lines as it needs (a plain check
// box cuts long labels off); clicking the label toggles it too.
#include "ui/kit/AppAppearance.hpp"

#include <QWidget>

class QCheckBox;

namespace moorwick {

class ThemedLabel;

class WrappingCheckBox : public QWidget {
public:
    WrappingCheckBox(const QString& text, const QFont& font, QWidget* parent = nullptr);
    QCheckBox* box() const { return box_; }
    ThemedLabel* label() const { return label_; }
    bool isChecked() const;
    void setChecked(bool checked);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QCheckBox* box_;
    ThemedLabel* label_;
};

}  // namespace moorwick
