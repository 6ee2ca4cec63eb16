#include "core/jobs/MainThread.hpp"

#include <atomic>

namespace moorwick::main_thread {
namespace {
std::thread::id& mainID() {
    static std::thread::id id = std::this_thread::get_id();
    return id;
}
// Captures the id during static initialisation, which runs on the main thread.
[[maybe_unused]] const std::thread::id initialID = mainID();
}  // namespace

bool isCurrent() { return std::this_thread::get_id() == mainID(); }
void adoptCurrent() { mainID() = std::this_thread::get_id(); }

}  // namespace moorwick::main_thread
