#pragma once
// The small editorial kit: styled runs of text (body, emphasis, links), a
// template formatter that puts styled segments in place of "%@" and "%1$@"
// placeholders, the editorial colours and the editorial card.
#include "ui/kit/AppAppearance.hpp"

#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QString>

#include <string>
#include <vector>

namespace moorwick {

namespace BoundaryConsensusStyle {
const DynamicColor& cardFill();
const DynamicColor& cardBorder();
const DynamicColor& quoteSurface();
const DynamicColor& linkBlue();
const DynamicColor& mutedSlateBlue();
const DynamicColor& mutedAmber();
const DynamicColor& mutedTeal();
// The issue list of the program's repository (host and owner are settings).
const std::string& githubIssuesURL();
}  // namespace BoundaryConsensusStyle

struct StyledRun {
    enum class Tone { secondary, primary, link };
    QString text;
    double size = 13;
    QFont::Weight weight = QFont::Normal;
    Tone tone = Tone::secondary;
    std::string link;  // links only
    bool operator==(const StyledRun&) const = default;
};
using StyledText = std::vector<StyledRun>;

namespace EditorialRichText {
StyledText body(const QString& text, double size);
StyledText emphasis(const QString& text, double size);
// A link title in 13-point medium, link blue, underlined.
StyledText link(const QString& title, const std::string& url);
// The template's literal text in the body style, each placeholder replaced
// by its segment unchanged; a placeholder without a segment is dropped.
StyledText format(const QString& templateText, const std::vector<StyledText>& segments, double size);
// The runs as rich text for a label, coloured for the appearance.
QString html(const StyledText& text, Appearance appearance, double lineSpacing = 0);
}  // namespace EditorialRichText

// A label showing styled text; it follows the appearance and opens its links.
class StyledTextLabel : public QLabel {
public:
    StyledTextLabel(StyledText text, double lineSpacing = 0, QWidget* parent = nullptr);
    const StyledText& styledText() const { return text_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();
    StyledText text_;
    double lineSpacing_;
    bool rendering_ = false;
};

// The editorial card: padding, the full width, the card fill and a 1-point
// border. A plain widget, not a frame: a frame resets its contents margins to
// its frame's width whenever the style changes, which would drop the padding.
class EditorialCard : public QWidget {
public:
    explicit EditorialCard(int padding, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace moorwick
