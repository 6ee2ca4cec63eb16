#pragma once
// The demonstration of the guard that holds a data move back while other
// processes still use the folder: a card lists two sample processes and the
// file each keeps open; the pointer taps "结束所选并继续", the button shows
// the processes being ended, and the card reports the folder free.
#include "ui/whats-new/DemoStage.hpp"

namespace moorwick {

class ProcessOccupationGuardStage : public DemoStage {
public:
    // 0 and 1: listed (1 only records that the pointer moved); 2: ending; 3: done.
    struct State {
        int phase = 0;
    };
    struct Look {
        bool ending = false, done = false;
        const char* headerTitle;    // source text
        const char* headerSymbol;
        const char* primaryTitle;   // source text
        double cancelOpacity = 1;
    };
    static Look look(const State& state, bool reduceMotion);
    static constexpr const char* folderPath = "~/Library/Caches/dev-workspace";

    ProcessOccupationGuardStage(QWidget* parent = nullptr);
    const State& state() const { return state_; }
    QSize sizeHint() const override { return {520, 260}; }

protected:
    std::vector<DemoStep> cycle() override;
    void paintEvent(QPaintEvent* event) override;

private:
    State state_;
};

}  // namespace moorwick
