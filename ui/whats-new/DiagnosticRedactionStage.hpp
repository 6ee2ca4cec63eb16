#pragma once
// The demonstration of the redacted diagnostics package: a mock log window
// of seven sample lines; the sensitive parts are marked one step after
// another, then all turn into their tokens at once with a short teal flash.
// None of its texts is translated; it shows no pointer.
#include "ui/whats-new/DemoStage.hpp"

#include <string>
#include <variant>
#include <vector>

namespace moorwick {

class DiagnosticRedactionStage : public DemoStage {
public:
    struct Sensitive {
        std::string plain, redacted;
        int order = 0;  // the step at which its highlight is drawn
    };
    using Fragment = std::variant<std::string, Sensitive>;
    struct LogLine {
        int id;
        std::string time, level;
        std::vector<Fragment> fragments;
    };
    static const std::vector<LogLine>& lines();
    // The level between blanks, padded on the right to five characters: " WARN  ", " ERROR ".
    static std::string levelText(const std::string& level);

    struct State {
        int phase = 0;
        int revealedLines = 0;
        int markedCount = 0;
        bool killFlash = false;
    };
    struct Look {
        int visibleLines;
        int marked;
        bool done;
    };
    static Look look(const State& state, bool reduceMotion);
    // Below 535 points: inset 12 and the 9-point log font; else 18 and 10.
    static std::pair<double, double> insetAndFontSize(double width) {
        return width < 535 ? std::pair{12.0, 9.0} : std::pair{18.0, 10.0};
    }

    explicit DiagnosticRedactionStage(QWidget* parent = nullptr);
    const State& state() const { return state_; }
    QSize sizeHint() const override { return {560, 260}; }

protected:
    std::vector<DemoStep> cycle() override;
    void paintEvent(QPaintEvent* event) override;

private:
    State state_;
};

}  // namespace moorwick
