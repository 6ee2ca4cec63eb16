#pragma once
// A vertical scroll area whose content is as tall as its wrapped texts need
// at the visible width (a plain scroll area sizes its content by its
// unwrapped hint, which cuts long texts off).
#include <QScrollArea>

namespace moorwick {

class FittingScrollArea : public QScrollArea {
public:
    explicit FittingScrollArea(QWidget* parent = nullptr);
    void setContent(QWidget* content);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refit();
    bool refitting_ = false;
};

}  // namespace moorwick
