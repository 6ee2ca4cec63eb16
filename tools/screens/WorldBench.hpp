#pragma once
// The screens' bench in the sandbox world this process runs in: drives
// plugged in and pulled through the world's moorwick-host, sample
// applications copied with the world's own commands.
#include "ui/kit/ScreenBench.hpp"

#include <optional>

namespace moorwick::screens {

// None outside a world whose bench this process holds.
std::optional<screen_bench::Bench> worldBench();

}  // namespace moorwick::screens
