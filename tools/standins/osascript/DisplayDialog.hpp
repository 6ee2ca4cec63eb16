#pragma once
// The stand-in's second script: the one-button caution dialog of the stub
// launcher,
//
//   display dialog "<message>" buttons {"<button>"} default button 1 with icon caution
//
// shown as a message box with a warning icon and that one button. With
// MOORWICK_DIALOG_RECORD_DIR set, the box is drawn off screen, what it showed
// (message, button, icon and a screenshot) is written to that folder, and it
// is dismissed at once, as a test's user would.
#include <optional>
#include <string>

namespace moorwick::standin {

struct DialogRequest {
    std::string message;
    std::string button;
};

// The request of a script in exactly that form, nullopt for anything else.
std::optional<DialogRequest> parseDisplayDialog(const std::string& script);

// Shows the dialog; returns the process's exit status.
int showDialog(const DialogRequest& request);

}  // namespace moorwick::standin
