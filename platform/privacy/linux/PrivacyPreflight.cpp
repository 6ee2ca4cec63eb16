// Linux keeps no privacy database of the kind the program asks about, so
// there is nothing to preflight: every question stays undecided.
#include "platform/privacy/PrivacyPreflight.hpp"

#include <mutex>

namespace moorwick::privacy {
namespace {

std::mutex mutex;
Preflight& installed() {
    static Preflight preflight;
    return preflight;
}

}  // namespace

std::optional<int32_t> preflight(const std::string& service) {
    Preflight current;
    {
        std::lock_guard lock(mutex);
        current = installed();
    }
    if (current) return current(service);
    return std::nullopt;
}

void setPreflight(Preflight preflight) {
    std::lock_guard lock(mutex);
    installed() = std::move(preflight);
}

}  // namespace moorwick::privacy
