#pragma once
// The value that describes one confirmation dialog of the program. It holds
// no widgets, so services below the interface can build requests and the
// interface shows them.
#include "platform/identifiers/UuidText.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct WarningBullet {
    std::string id = uuid_text::random();
    std::string icon;  // symbol name
    std::string text;
};

enum class WarningActionStyle { normal, preferred, destructive };

struct WarningAction {
    std::string title;
    WarningActionStyle style = WarningActionStyle::normal;
    bool isDefault = false;
    bool requiresAcknowledgement = false;
    bool isDisabled = false;
    std::function<void()> handler;
};

struct WarningSheetRequest {
    std::string id = uuid_text::random();
    std::string title;
    std::string icon;  // symbol name
    std::string tint;  // colour name: "red", "orange", "accent"...
    std::optional<std::string> intro;
    std::optional<std::string> introText;  // styled text (simple markup)
    std::vector<WarningBullet> bullets;
    std::optional<std::string> detail;
    std::optional<std::string> acknowledgementTitle;
    std::optional<std::string> documentationURL;
    std::string cancelTitle;
    std::function<void()> onCancel;
    std::vector<WarningAction> actions;
};

// Shows a request outside any window's sheet and calls `completion` after it
// has closed (at once, with nothing shown, when a modal panel or window is
// already up). Installed by the interface at start-up; services call it
// through `WarningSheetPresenter::present`.
class WarningSheetPresenter {
public:
    using Presenter = std::function<void(WarningSheetRequest, std::function<void()> completion)>;
    static void install(Presenter presenter) {
        std::lock_guard lock(slotMutex());
        slot() = std::move(presenter);
    }
    static void present(WarningSheetRequest request, std::function<void()> completion) {
        // Called outside the lock: showing a request may install another presenter.
        Presenter presenter;
        {
            std::lock_guard lock(slotMutex());
            presenter = slot();
        }
        if (presenter) {
            presenter(std::move(request), std::move(completion));
        } else if (completion) {
            // No interface in this process (an agent or helper role): nothing can be confirmed.
            completion();
        }
    }

private:
    static Presenter& slot() {
        static Presenter p;
        return p;
    }
    static std::mutex& slotMutex() {
        static std::mutex m;
        return m;
    }
};

}  // namespace moorwick
