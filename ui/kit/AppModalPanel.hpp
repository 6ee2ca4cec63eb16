#pragma once
// A view shown in a borderless, application-modal panel where no window is at
// hand to attach a sheet to. At most one such panel is up at a time, and none
// opens while the application already shows another modal window.
#include "ui/kit/ModalResponse.hpp"

#include <QDialog>
#include <QString>

#include <functional>

namespace moorwick {

class AppModalPanel {
public:
    // The panel: it takes keyboard focus although it has no title bar;
    // Escape that the content does not handle itself runs `onEscape`, and a
    // request to close the window ends the session with the close response.
    class KeyableModalPanel : public QDialog {
    public:
        explicit KeyableModalPanel(ModalResponse closeResponse, QWidget* parent = nullptr);
        std::function<void()> onEscape;
        // Ends the session with `response`; the first ending wins.
        void stopModal(ModalResponse response);
        bool hasEnded() const { return ended_; }

    protected:
        void reject() override;
        void closeEvent(QCloseEvent* event) override;
        void paintEvent(QPaintEvent* event) override;

    private:
        ModalResponse closeResponse_;
        bool ended_ = false;
    };

    using Finish = std::function<void(ModalResponse)>;
    using ContentBuilder = std::function<QWidget*(Finish finish)>;
    using Completion = std::function<void(ModalResponse)>;

    // The seams of a presentation; every presentation of the program uses the
    // defaults (a later turn of the event loop, the application's modal loop,
    // the application's modal window).
    struct Environment {
        std::function<void(std::function<void()>)> schedule;
        std::function<ModalResponse(KeyableModalPanel&)> runModal;
        std::function<bool()> hasActiveModal;
        static Environment standard();
    };

    // Shows `content` in a panel `width` points wide and at least `minHeight`
    // high; `completion` receives how the session ended, after the panel is
    // gone. Refused at once (completion with a response other than ok) while
    // another panel is accepted or shown or a modal window is up.
    static void present(const QString& title, int width, int minHeight, ModalResponse closeResponse,
                        ContentBuilder content, Completion completion, Environment environment = Environment::standard());

    // Moves `panel` over the middle of the program's window (the active one,
    // else the main window shown), kept whole on its screen; without a
    // window, to the middle of the screen.
    static void placeOverWindow(QWidget& panel);

    // True from the moment a presentation is accepted until its panel has
    // closed or the presentation was given up.
    static bool isPresenting();
    // Whether a presentation would be accepted now.
    static bool canPresent();

    // The panel shown now (tests, screens); none while no session runs.
    static KeyableModalPanel* currentPanel();
};

}  // namespace moorwick
