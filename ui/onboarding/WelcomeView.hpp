#pragma once
// The guided flow that fills the main window before its content: the page
// of the current step, the action bar under it (the page indicator or a
// note, back and continue, the confirmation box of the boundary statement)
// and the language switcher in the top trailing corner. Finishing records
// what the user saw and hands the window to its content.
#include "ui/kit/LanguageFollower.hpp"
#include "ui/onboarding/WelcomeFlow.hpp"
#include "ui/onboarding/WelcomePages.hpp"

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace moorwick {

class AppOperationState;
class LanguageSwitcher;
class UserDefaults;
class WrappingCheckBox;

struct WelcomeViewOptions {
    UserDefaults* defaults = nullptr;         // none: the standard user defaults
    AppOperationState* operations = nullptr;  // none: the shared busy state
    // Sets a new interface language (the window's own handling, else the language manager's).
    std::function<void(const std::string&)> chooseLanguage;
    welcome_pages::ReadinessFactory readiness;  // none: the program's own checks
    int64_t whatsNewRevision = -1;              // below 0: the catalog's current revision
};

class WelcomeView : public QWidget {
public:
    WelcomeView(WelcomePresentationMode mode, std::function<void()> onComplete, WelcomeViewOptions options = {},
                QWidget* parent = nullptr);
    ~WelcomeView() override;

    WelcomeFlow& flow() { return *flow_; }
    void advance();
    void goBack();
    // The texts again in the interface language, on the same step.
    void retranslate();
    // The entrance played to its end at once (sample screens).
    void finishEntrance();

    QWidget* page() const { return parts_.page; }
    QWidget* pageContent() const { return parts_.content; }
    QPushButton* primaryButton() const { return primary_; }
    QPushButton* backButton() const { return back_; }
    WrappingCheckBox* confirmation() const { return confirmation_; }
    QLabel* note() const { return note_; }
    QWidget* indicator() const { return indicator_; }
    LanguageSwitcher* languageSwitcher() const { return switcher_; }
    QSize sizeHint() const override { return {930, 760}; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void showStep(bool crossFade);
    void renderActionBar();
    void focusFirstControl();
    void placeSwitcher();

    WelcomeViewOptions options_;
    std::unique_ptr<WelcomeFlow> flow_;
    QVBoxLayout* layout_ = nullptr;
    welcome_pages::PageParts parts_;
    QWidget* actionBar_ = nullptr;
    QWidget* confirmationRow_ = nullptr;
    WrappingCheckBox* confirmation_ = nullptr;
    QLabel* note_ = nullptr;
    QWidget* indicator_ = nullptr;
    QPushButton* back_ = nullptr;
    QPushButton* primary_ = nullptr;
    LanguageSwitcher* switcher_ = nullptr;
    bool contentIn_ = false;
    std::unique_ptr<LanguageFollower> language_;
};

}  // namespace moorwick
