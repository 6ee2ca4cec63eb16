#pragma once
// The pill in the corner of the welcome window that shows the interface
// language and switches it from its menu; no switch while an operation of
// the program runs.
#include <QToolButton>

#include <functional>
#include <string>

namespace moorwick {

class AppOperationState;

class LanguageSwitcher : public QToolButton {
public:
    // The flag of the chosen language, or the globe for "system" and unknown codes.
    static std::string currentLanguageFlag(const std::string& code);
    // Its name in itself (with " (AI)" for a machine translation), or the translated "Auto".
    static std::string currentLanguageName(const std::string& code);

    // `choose` sets the language (the language manager's, unless the window does it).
    LanguageSwitcher(AppOperationState* operations = nullptr, std::function<void(const std::string&)> choose = {},
                     QWidget* parent = nullptr);
    ~LanguageSwitcher() override;
    void refresh();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AppOperationState* operations_;
    std::function<void(const std::string&)> choose_;
    uint64_t observer_ = 0;
};

}  // namespace moorwick
