#pragma once
// Names, paths and volume names come from outside: any character a file
// system or a volume takes may be in them. Where the program shows one (a
// row, a sheet, an alert, a notification, the log) it is one line of plain
// text, whatever it holds: a line or paragraph break is shown as a visible
// mark instead of starting a line of its own (so a name cannot write lines
// that read as the program's), and a control or an invisible format
// character (a direction override that draws "Invoice <RLO>ppa.exe<PDF>.app" as
// "Invoice exe.app.app", a zero-width space) is shown as its picture or
// its code point. A tab and the joiners that letters and emoji need stay.
// Text without any of these comes back unchanged.
#include <string>

namespace moorwick {

std::string oneLineText(const std::string& text);

// The same for a text written line by line where a line feed is already
// kept from starting a line of its own (the log indents what follows one):
// line feeds stay, every other break and control is shown.
std::string visibleControls(const std::string& text);

// What the code points shown stood for, for a reader that must see the
// characters themselves (the secret net of a diagnostics package reads
// "pass<U+200B>word" as the word it hides).
std::string withShownCodePointsRestored(const std::string& text);

}  // namespace moorwick
