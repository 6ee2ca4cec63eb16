#pragma once
// The demonstration of the grown catalogue of tool folders: the single
// legacy row "~/.local" splits into its movable parts while the count jumps
// from 33, sixteen more rows stream in until it reaches 53, and the list
// fades out and starts again. Sample rows only; no pointer.
#include "ui/whats-new/DemoStage.hpp"

#include <string>
#include <vector>

namespace moorwick {

class ToolDirsCatalogStage : public DemoStage {
public:
    enum class BadgeKind { none, recommended, optional };
    enum class StatusKind { nonMigratable, mountAction, local };
    enum class IconColor { orange, slateBlue, secondary };
    struct DemoToolRow {
        std::string id, name, path, size;  // name already translated where it is a text
        BadgeKind badge;
        StatusKind status;
        IconColor iconColor;
    };
    static DemoToolRow legacyRow();
    static std::vector<DemoToolRow> summaryRows();
    static std::vector<DemoToolRow> expandedStreamRows();

    struct State {
        bool isLocalSplit = false;
        int insertedCount = 0;
        bool contentVisible = true;
    };
    static int catalogCount(const State& state, bool reduceMotion);
    static std::vector<DemoToolRow> currentRows(const State& state, bool reduceMotion);
    // 50 points up for each row beyond the fourth; none with reduced motion.
    static double scrollOffset(size_t rows, bool reduceMotion) {
        return reduceMotion || rows <= 4 ? 0 : 50.0 * double(rows - 4);
    }

    explicit ToolDirsCatalogStage(QWidget* parent = nullptr);
    const State& state() const { return state_; }
    QSize sizeHint() const override { return {560, 260}; }

protected:
    std::vector<DemoStep> cycle() override;
    void paintEvent(QPaintEvent* event) override;

private:
    void paintRow(QPainter& p, const DemoToolRow& row, const QRectF& rect);
    State state_;
};

}  // namespace moorwick
