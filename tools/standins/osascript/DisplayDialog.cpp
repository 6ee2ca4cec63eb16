/*
 * Parses the script by matching fixed pieces of text in order around two quoted strings, then puts
 * the request up in a Qt message box. The environment picks the path: when recording, the box is
 * grabbed as a PNG, described in a JSON file and clicked by the code itself; otherwise it waits
 * for the user. Both paths end in the same printed line and exit status 0.
 */
#include "tools/standins/osascript/DisplayDialog.hpp"

#include "tools/standins/osascript/ScriptString.hpp"

#include <QApplication>
#include <QBuffer>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace moorwick::standin {
namespace {

bool literal(const std::string& s, size_t& pos, const std::string& text) {
    // compare() clips at the end of the script, so a script cut short fails to match; `pos` moves
    // only on a match.
    if (s.compare(pos, text.size(), text) != 0) return false;
    pos += text.size();
    return true;
}

void writeAtomically(const std::string& path, const std::string& bytes) {
    const std::string temporary = path + ".partial";
    // The unnamed stream is closed at the end of this statement, so the bytes are out of its
    // buffer before the rename gives the file its final name.
    std::ofstream(temporary, std::ios::binary) << bytes;
    std::rename(temporary.c_str(), path.c_str());
}

}  // namespace

std::optional<DialogRequest> parseDisplayDialog(const std::string& script) {
    size_t pos = 0;
    DialogRequest request;
    if (!literal(script, pos, "display dialog ")) return std::nullopt;
    auto message = quotedScriptString(script, pos);
    if (!message || !literal(script, pos, " buttons {")) return std::nullopt;
    auto button = quotedScriptString(script, pos);
    // The position must end at the script's size, so text after the icon clause is refused.
    if (!button || !literal(script, pos, "} default button 1 with icon caution") || pos != script.size())
        return std::nullopt;
    return DialogRequest{*message, *button};
}

int showDialog(const DialogRequest& request) {
    const char* recordDir = std::getenv("MOORWICK_DIALOG_RECORD_DIR");
    const bool recording = recordDir && *recordDir;
    const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    // Checked before QApplication is built, because Qt aborts the process when it can't start a
    // platform plugin.
    if (!recording && !display && !std::getenv("QT_QPA_PLATFORM")) {
        std::fprintf(stderr, "0:0: execution error: No user interaction allowed. (-1713)\n");
        return 1;
    }
    // Must precede QApplication, which picks its platform while it is constructed.
    if (recording) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to argc and argv, so these locals are declared before it and
    // outlive it.
    int argc = 1;
    char name[] = "osascript";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setText(QString::fromStdString(request.message));
    QPushButton* button = box.addButton(QString::fromStdString(request.button), QMessageBox::AcceptRole);
    box.setDefaultButton(button);
    if (recording) {
        // show() returns at once where exec() would block; the event pass lets the box be drawn
        // before it is grabbed.
        box.show();
        app.processEvents();
        const auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
        const std::string base = std::string(recordDir) + "/dialog-" + std::to_string(stamp) + "-" +
                                 std::to_string(::getpid());
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        box.grab().save(&buffer, "PNG");
        writeAtomically(base + ".png", std::string(png.constData(), static_cast<size_t>(png.size())));
        nlohmann::json shown{{"message", box.text().toStdString()},
                             {"button", button->text().toStdString()},
                             {"icon", box.icon() == QMessageBox::Warning ? "caution" : "other"},
                             {"buttonCount", box.buttons().size()},
                             {"screenshot", base + ".png"}};
        // Written after the PNG, so whoever waits for the JSON finds the screenshot step already
        // done.
        writeAtomically(base + ".json", shown.dump(2));
        // A test may keep the dialog up, as a user who has not read it yet.
        if (const char* hold = std::getenv("MOORWICK_DIALOG_HOLD_UNTIL"); hold && *hold)
            while (::access(hold, F_OK) != 0) {
                // Keeps the box responding while the hold file is polled for about every 10 ms.
                app.processEvents();
                ::usleep(10000);
            }
        button->click();
    } else {
        // One button means one possible answer, so the result of exec() is not read.
        box.exec();
    }
    std::printf("button returned:%s\n", request.button.c_str());
    return 0;
}

}  // namespace moorwick::standin
