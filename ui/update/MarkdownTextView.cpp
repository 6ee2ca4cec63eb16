/*
 * Turns Markdown release notes into styled blocks of a QTextDocument and shows them in a text
 * browser. The renderer walks the source line by line and picks each line's block kind itself; the
 * line's text then goes through a temporary QTextDocument, whose parsed fragments are copied over
 * with the fonts and colours of the given style. The widget keeps the Markdown source, because a
 * new text or a palette change rebuilds the whole document from it. One link rule serves both
 * rendering and clicking.
 */
#include "ui/update/MarkdownTextView.hpp"

#include "platform/workspace/Workspace.hpp"
#include "ui/kit/AppTypography.hpp"

#include <QEvent>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>

namespace moorwick {
namespace {

QFont bold(double size) { return systemFont(size, QFont::Bold); }

// Leading blanks are kept as text: the inline parse must not read them as
// an indented code block.
QString leadingBlanks(const QString& line) {
    int i = 0;
    while (i < line.size() && (line[i] == QLatin1Char(' ') || line[i] == QLatin1Char('\t'))) ++i;
    return line.left(i);
}

// The parser is asked for inline syntax only: a character that would open a
// block (quote, list, rule, fence, table, setext line) is escaped, so the
// line stays one paragraph with its text as written.
QString inlineOnly(const QString& text) {
    // A number at the start would be read as a list marker and lost from the text. The heading "##
    // 2. Fixes" arrives here as "2. Fixes" and leaves as "2\. Fixes", which the parser shows
    // unchanged.
    static const QRegularExpression ordered(QStringLiteral("^(\\d+)([.)])"));
    if (auto m = ordered.match(text); m.hasMatch())
        return m.captured(1) + QLatin1Char('\\') + m.captured(2) + text.mid(m.capturedEnd());
    // Must come before text[0], which is out of range for an empty string.
    if (text.isEmpty()) return text;
    const QChar first = text[0];
    // These open a block wherever they stand first.
    if (first == QLatin1Char('#') || first == QLatin1Char('>') || first == QLatin1Char('|'))
        return QLatin1Char('\\') + text;
    // These open one only as a list marker, a rule or setext line, or a
    // fence; otherwise they begin emphasis or code, which must stay.
    static const QString markers = QStringLiteral("-+*=_~`");
    if (!markers.contains(first)) return text;
    // The back-reference asks for the same character three or more times, with blanks allowed
    // between. So "- a", "-", "---" and "* * *" are escaped, while "**bold**", "-5" and "~~gone~~"
    // pass through untouched.
    static const QRegularExpression blockLine(QStringLiteral("^(?:[-+*][ \\t]|[-+*]$|([-*_=])(?:[ \\t]*\\1){2,}[ \\t]*$|```|~~~)"));
    if (blockLine.match(text).hasMatch()) return QLatin1Char('\\') + text;
    return text;
}

QTextCharFormat baseFormat(const QFont& font, const QColor& color) {
    QTextCharFormat f;
    f.setFont(font);
    f.setForeground(color);
    return f;
}

// Appends one line at the cursor, inside the block the caller has already started. It sets no
// block format, so margins stay as render chose them.
void appendInline(QTextCursor& cursor, const QString& line, const QFont& bodyFont, const QFont& strongFont,
                  const MarkdownTextView::Style& style) {
    const QString blanks = leadingBlanks(line);
    if (!blanks.isEmpty()) cursor.insertText(blanks, baseFormat(bodyFont, style.text));
    // Serves only as a parser and is dropped on return; what is kept is each fragment's text and
    // the few traits read below.
    QTextDocument parsed;
    parsed.setMarkdown(inlineOnly(line.mid(blanks.size())), QTextDocument::MarkdownNoHTML);
    bool first = true;
    for (QTextBlock block = parsed.begin(); block.isValid(); block = block.next()) {
        // One line gives one paragraph; should the parser still split it, the parts follow each other.
        if (!first) cursor.insertText(QStringLiteral(" "), baseFormat(bodyFont, style.text));
        first = false;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid()) continue;
            const QTextCharFormat parsedFormat = fragment.charFormat();
            const bool strong = parsedFormat.fontWeight() >= QFont::Bold;
            // Inline code is recognised by its font, either from the fixed-pitch flag or from the
            // family name.
            const bool code = parsedFormat.fontFixedPitch() ||
                              parsedFormat.fontFamilies().toStringList().contains(QStringLiteral("monospace"));
            // Code wins over strong, so bold code appears in the plain code font. The traits below
            // must be set after this, because setFont inside baseFormat writes the italic,
            // strikeout and underline properties too.
            QTextCharFormat f = baseFormat(code ? style.code : strong ? strongFont : bodyFont, style.text);
            if (parsedFormat.fontItalic()) f.setFontItalic(true);
            if (parsedFormat.fontStrikeOut()) f.setFontStrikeOut(true);
            if (code) f.setBackground(style.codeBackground);
            if (parsedFormat.isAnchor()) {
                const QUrl url(parsedFormat.anchorHref());
                // Only web addresses become links; any other kind stays its text.
                if (MarkdownTextView::opensLink(url)) {
                    f.setAnchor(true);
                    f.setAnchorHref(url.toString());
                    f.setForeground(style.link);
                    f.setFontUnderline(true);
                }
            }
            cursor.insertText(fragment.text(), f);
        }
    }
}

}  // namespace

// The colours are resolved for one appearance and stored as plain values, so a Style does not
// follow a later switch between light and dark; rerender asks for a new one.
MarkdownTextView::Style MarkdownTextView::Style::standard(Appearance appearance) {
    Style s;
    s.body = systemFont(13);
    s.strong = bold(13);
    s.code = systemFont(12);
    s.code.setFamilies({QStringLiteral("monospace")});
    s.code.setStyleHint(QFont::Monospace);
    s.code.setFixedPitch(true);
    // Index 0 is heading level 1.
    const double sizes[6] = {22, 18, 15, 14, 13, 13};
    for (int i = 0; i < 6; ++i) s.headings[i] = bold(sizes[i]);
    s.text = SystemColors::primaryLabel().resolve(appearance);
    s.link = SystemColors::link().resolve(appearance);
    // The separator colour at 30%.
    s.codeBackground = SystemColors::primary().withAlpha(0.08).resolve(appearance);
    return s;
}

void MarkdownTextView::render(const QString& markdown, QTextDocument& document, const Style& style) {
    document.clear();
    QTextCursor cursor(&document);
    QString text = markdown;
    // Without this, each line of a CRLF text would end in a stray carriage return.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const QStringList lines = text.split(QLatin1Char('\n'));
    // White space must follow the marks: "## Fixes" is a level 2 heading, while "#42" falls
    // through to an ordinary paragraph.
    static const QRegularExpression heading(QStringLiteral("^(#{1,6})(\\s.*)$"));
    static const QRegularExpression numbered(QStringLiteral("^([+-]?\\d+)\\. (.*)$"));
    QTextBlockFormat plain;
    QTextBlockFormat list;
    list.setIndent(0);
    list.setLeftMargin(16);
    list.setTextIndent(0);
    list.setBottomMargin(4);
    QTextBlockFormat headingBlock;
    headingBlock.setBottomMargin(8);
    bool inCode = false;
    bool firstBlock = true;
    // A cleared document still holds one empty block. The first line takes that block over;
    // inserting another would leave a blank line on top.
    auto startBlock = [&](const QTextBlockFormat& format) {
        if (firstBlock) cursor.setBlockFormat(format);
        else cursor.insertBlock(format);
        firstBlock = false;
    };
    for (const QString& line : lines) {
        // Tested before the other kinds, so "# " or "- " inside a fence stays code. The fence line
        // itself draws nothing, including any language name after the backticks, and a fence left
        // open makes the rest of the text code.
        if (line.startsWith(QLatin1String("```"))) {
            inCode = !inCode;
            continue;
        }
        if (inCode) {
            startBlock(plain);
            QTextCharFormat f = baseFormat(style.code, style.text);
            f.setBackground(style.codeBackground);
            cursor.insertText(line, f);
            continue;
        }
        if (auto m = heading.match(line); m.hasMatch()) {
            const int level = static_cast<int>(m.captured(1).size());
            startBlock(headingBlock);
            // The pattern allows one to six marks, so the index stays within 0 to 5.
            const QFont& font = style.headings[level - 1];
            // The heading font is passed for both weights, so strong text in a heading looks like
            // the rest of it.
            appendInline(cursor, m.captured(2).trimmed(), font, font, style);
            continue;
        }
        if (line.startsWith(QLatin1String("- ")) || line.startsWith(QLatin1String("* "))) {
            startBlock(list);
            // The bullet is ordinary text in an indented block, not a QTextList item.
            cursor.insertText(QStringLiteral("• "), baseFormat(style.body, style.text));
            appendInline(cursor, line.mid(2), style.body, style.strong, style);
            continue;
        }
        if (auto m = numbered.match(line); m.hasMatch()) {
            bool ok = false;
            // The number is printed again from its value, so "007. x" shows as "7. x". One too
            // large for qlonglong leaves ok false, and the line becomes a paragraph with its
            // digits as written.
            const qlonglong number = m.captured(1).toLongLong(&ok);
            if (ok) {
                startBlock(list);
                cursor.insertText(QString::number(number) + QStringLiteral(". "), baseFormat(style.body, style.text));
                appendInline(cursor, m.captured(2), style.body, style.strong, style);
                continue;
            }
        }
        // A blank line still gets its empty block, which keeps the gap between paragraphs.
        startBlock(plain);
        if (line.trimmed().isEmpty()) continue;
        appendInline(cursor, line, style.body, style.strong, style);
    }
}

bool MarkdownTextView::opensLink(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

MarkdownTextView::MarkdownTextView(const QString& markdown, QWidget* parent) : QTextBrowser(parent), markdown_(markdown) {
    setObjectName("releaseNotes");
    setReadOnly(true);
    // Stops QTextBrowser from loading a clicked address into itself, which would replace the
    // notes. A click then only emits anchorClicked, handled below.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    document()->setDocumentMargin(4);
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
        if (opensLink(url)) workspace::openURL(url.toString().toStdString());
    });
    rerender();
}

void MarkdownTextView::setMarkdown(const QString& markdown) {
    markdown_ = markdown;
    rerender();
}

void MarkdownTextView::changeEvent(QEvent* event) {
    QTextBrowser::changeEvent(event);
    // The colours are baked into the document's text, so a new palette alone would not change
    // them.
    if (event->type() == QEvent::PaletteChange) rerender();
}

void MarkdownTextView::rerender() {
    render(markdown_, *document(), Style::standard(appearanceOf(this)));
    // The text goes in through a cursor of its own, which carries the view's
    // cursor along to the end: the notes would open scrolled to their last
    // line as soon as they have the keyboard.
    setTextCursor(QTextCursor(document()));
}

}  // namespace moorwick
