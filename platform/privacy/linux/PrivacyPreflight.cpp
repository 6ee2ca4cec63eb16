// Linux keeps no privacy database of the kind the program asks about. What a
// Mac's privacy settings hold of the person's choices, the sandbox world
// keeps in the user's decisions file (see the header): a service it lists is
// answered as the person decided, one it does not list is not decided yet,
// and without the file there is no database to ask at all.
#include "platform/privacy/PrivacyPreflight.hpp"

#include "platform/portable/StoreFile.hpp"
#include "platform/system/UserPaths.hpp"

#include <mutex>
#include <sstream>

namespace moorwick::privacy {
namespace {

std::mutex mutex;
Preflight& installed() {
    static Preflight preflight;
    return preflight;
}

// The preflight's own answers: 0 allowed, 1 denied, 2 not decided yet.
constexpr int32_t allowed = 0, denied = 1, undecided = 2;

// The person's file: a pipe, link or folder planted at its path, or a file
// past any list of choices, must neither hang the check nor count as choices.
constexpr size_t decisionsLimit = 64 * 1024;

std::optional<int32_t> recordedDecision(const std::string& service) {
    std::optional<std::string> content;
    try {
        store_file::ReadOptions options;
        options.maxBytes = decisionsLimit;
        content = store_file::read(decisionsFile(), options);
    } catch (const Error&) {
        // A file that cannot be read as the choices is no database to ask.
        return std::nullopt;
    }
    if (!content) return std::nullopt;
    std::istringstream in(*content);
    std::optional<int32_t> answer = undecided;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, decision, extra;
        if (!(words >> name >> decision) || (words >> extra) || name != service) continue;
        // The last line of a service holds, as the settings keep only the latest choice.
        if (decision == "allow") answer = allowed;
        else if (decision == "deny") answer = denied;
    }
    return answer;
}

}  // namespace

std::string decisionsFile() {
    return user_paths::home() + "/Library/Application Support/com.apple.TCC/Services.decisions";
}

std::optional<int32_t> preflight(const std::string& service) {
    Preflight current;
    {
        std::lock_guard lock(mutex);
        current = installed();
    }
    if (current) return current(service);
    return recordedDecision(service);
}

void setPreflight(Preflight preflight) {
    std::lock_guard lock(mutex);
    installed() = std::move(preflight);
}

}  // namespace moorwick::privacy
