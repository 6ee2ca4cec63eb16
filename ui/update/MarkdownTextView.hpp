#pragma once
// Release notes as read-only, selectable rich text: headings, bullet and
// numbered items, fenced code and paragraphs are taken line by line, and
// each line's emphasis, strong emphasis, code, strikethrough and links come
// from the platform's Markdown parser, used for inline syntax only. Links
// open only when they are web addresses (http or https).
#include "ui/kit/AppAppearance.hpp"

#include <QFont>
#include <QTextBrowser>

class QTextDocument;

namespace moorwick {

class MarkdownTextView : public QTextBrowser {
public:
    struct Style {
        QFont body;
        QFont strong;
        QFont code;
        QFont headings[6];
        QColor text;
        QColor link;
        QColor codeBackground;
        // The program's: the system font at 13 points, headings 22/18/15/14/13/13 bold.
        static Style standard(Appearance appearance);
    };

    explicit MarkdownTextView(const QString& markdown = QString(), QWidget* parent = nullptr);
    void setMarkdown(const QString& markdown);
    const QString& markdownText() const { return markdown_; }

    // The whole text rendered into `document`, replacing what it held.
    static void render(const QString& markdown, QTextDocument& document, const Style& style);
    // Whether a link may be opened: web addresses only.
    static bool opensLink(const QUrl& url);

protected:
    void changeEvent(QEvent* event) override;

private:
    void rerender();
    QString markdown_;
};

}  // namespace moorwick
