/*
 * Builds text as a list of styled runs and shows it as rich text in a label. body, emphasis and
 * link each make a one-run list, format splices such lists into a template, and html turns the
 * result into markup with colours fixed for one appearance. StyledTextLabel therefore keeps the
 * runs and produces the markup again when its palette changes. EditorialCard resolves its two
 * colours at each paint instead, so it has nothing to renew.
 */
#include "ui/kit/EditorialText.hpp"

#include "platform/workspace/Workspace.hpp"
#include "updates/AppUpdateAssets.hpp"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>

namespace moorwick {

namespace BoundaryConsensusStyle {

namespace {
DynamicColor make(QColor light, QColor dark) { return DynamicColor{light, dark}; }
// Alpha is given from 0 to 1 and rounded by adding a half: 0.035 * 255 + 0.5 = 9.425, which
// becomes 9.
QColor white(double alpha) { return QColor(255, 255, 255, int(alpha * 255 + 0.5)); }
}  // namespace

const DynamicColor& cardFill() {
    static const DynamicColor c = make(QColor(255, 255, 255), white(0.035));
    return c;
}
const DynamicColor& cardBorder() {
    static const DynamicColor c = make(QColor(0, 0, 0, int(0.095 * 255 + 0.5)), white(0.11));
    return c;
}
const DynamicColor& quoteSurface() {
    static const DynamicColor c = make(QColor(245, 245, 247), white(0.06));
    return c;
}
const DynamicColor& linkBlue() { return SystemColors::link(); }
const DynamicColor& mutedSlateBlue() {
    static const DynamicColor c = make(QColor(37, 99, 235), QColor(96, 165, 250));
    return c;
}
const DynamicColor& mutedAmber() {
    static const DynamicColor c = make(QColor(194, 114, 12), QColor(251, 191, 36));
    return c;
}
const DynamicColor& mutedTeal() {
    static const DynamicColor c = make(QColor(15, 138, 112), QColor(52, 211, 153));
    return c;
}
const std::string& githubIssuesURL() {
    static const std::string url =
        "https://" + UpdateSources::githubWebHost() + "/" + UpdateSources::repositoryOwner() + "/Moorwick/issues";
    return url;
}

}  // namespace BoundaryConsensusStyle

namespace EditorialRichText {

StyledText body(const QString& text, double size) { return {StyledRun{text, size, QFont::Normal, StyledRun::Tone::secondary, {}}}; }

StyledText emphasis(const QString& text, double size) {
    return {StyledRun{text, size, QFont::DemiBold, StyledRun::Tone::primary, {}}};
}

StyledText link(const QString& title, const std::string& url) {
    return {StyledRun{title, 13, QFont::Medium, StyledRun::Tone::link, url}};
}

// Copies the literal text between placeholders as body runs and inserts the chosen segment's runs
// with their own styles. With "%2$@ by %1$@", segment 1 comes first, then " by ", then segment 0.
StyledText format(const QString& templateText, const std::vector<StyledText>& segments, double size) {
    static const QRegularExpression placeholder(QStringLiteral("%(\\d+)\\$@|%@"));
    StyledText result;
    qsizetype cursor = 0;
    size_t automatic = 0;
    auto it = placeholder.globalMatch(templateText);
    while (it.hasNext()) {
        const auto match = it.next();
        if (cursor < match.capturedStart()) {
            auto literal = body(templateText.mid(cursor, match.capturedStart() - cursor), size);
            result.insert(result.end(), literal.begin(), literal.end());
        }
        std::optional<long long> index;
        // Numbers in a template start at 1, vector positions at 0. Only a placeholder without a
        // usable number advances `automatic`, so in "%2$@ %@" the plain one takes segment 0.
        bool numeric = false;
        if (match.hasCaptured(1)) {
            const long long n = match.captured(1).toLongLong(&numeric);
            if (numeric) index = n - 1;
        }
        // A plain placeholder, or digits that do not read as a number.
        if (!numeric) index = static_cast<long long>(automatic++);
        // Drops "%0$@", whose index is -1, and numbers beyond the segments; the text around them
        // stays.
        if (*index >= 0 && static_cast<size_t>(*index) < segments.size()) {
            const auto& segment = segments[static_cast<size_t>(*index)];
            result.insert(result.end(), segment.begin(), segment.end());
        }
        cursor = match.capturedEnd();
    }
    if (cursor < templateText.size()) {
        auto rest = body(templateText.mid(cursor), size);
        result.insert(result.end(), rest.begin(), rest.end());
    }
    return result;
}

QString html(const StyledText& text, Appearance appearance, double lineSpacing) {
    // The spacing is turned into a percentage of 13-pixel text: 4 gives 100 + 400 / 13 = 130.77,
    // cut to 130.
    QString out = lineSpacing > 0 ? QStringLiteral("<div style=\"line-height:%1%;\">").arg(int(100 + lineSpacing * 100 / 13))
                                  : QStringLiteral("<div>");
    for (const auto& run : text) {
        const DynamicColor& color = run.tone == StyledRun::Tone::link      ? BoundaryConsensusStyle::linkBlue()
                                    : run.tone == StyledRun::Tone::primary ? SystemColors::primaryLabel()
                                                                           : SystemColors::secondaryLabel();
        QString style = QStringLiteral("font-size:%1px; font-weight:%2; color:%3;")
                            .arg(run.size)
                            .arg(run.weight == QFont::DemiBold ? 600 : run.weight == QFont::Medium ? 500 : 400)
                            .arg(cssColor(color.resolve(appearance)));
        // The two-argument form of arg fills both places in one pass, so a "%1" inside the text is
        // not taken for a placeholder; escaping keeps the text from being read as markup.
        QString span = QStringLiteral("<span style=\"%1\">%2</span>").arg(style, run.text.toHtmlEscaped());
        if (run.tone == StyledRun::Tone::link)
            span = QStringLiteral("<a href=\"%1\" style=\"text-decoration:underline; %2\">%3</a>")
                       .arg(QString::fromStdString(run.link).toHtmlEscaped(), style, run.text.toHtmlEscaped());
        out += span;
    }
    return out + QStringLiteral("</div>");
}

}  // namespace EditorialRichText

StyledTextLabel::StyledTextLabel(StyledText text, double lineSpacing, QWidget* parent)
    : QLabel(parent), text_(std::move(text)), lineSpacing_(lineSpacing) {
    setTextFormat(Qt::RichText);
    setWordWrap(true);
    setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // The vertical Minimum policy makes the size hint the least height, and height-for-width lets
    // a layout ask for the height at the wrapped width.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(this, &QLabel::linkActivated, this, [](const QString& url) { workspace::openURL(url.toStdString()); });
    render();
}

void StyledTextLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // The colours are written into the markup, so a new palette does not reach them by itself; the
    // flag ignores palette changes that arrive during render.
    if (event->type() == QEvent::PaletteChange && !rendering_) render();
}

void StyledTextLabel::render() {
    rendering_ = true;
    setText(EditorialRichText::html(text_, appearanceOf(palette()), lineSpacing_));
    rendering_ = false;
}

EditorialCard::EditorialCard(int padding, QWidget* parent) : QWidget(parent) {
    setContentsMargins(padding, padding, padding, padding);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void EditorialCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // Half a pixel of inset puts the 1-wide pen on whole pixels: at width 100 the path runs from
    // 0.5 to 99.5 and the stroke covers 0 to 100, so none of it is clipped.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    p.fillPath(shape, BoundaryConsensusStyle::cardFill().resolve(this));
    p.setPen(QPen(BoundaryConsensusStyle::cardBorder().resolve(this), 1));
    p.drawPath(shape);
}

}  // namespace moorwick
