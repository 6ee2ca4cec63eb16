#include "tests/support/WorldElevationLog.hpp"

#include "tests/support/TempDir.hpp"

#include <stdexcept>

namespace moorwick::test {

// Kept apart from the world's disk helpers: a test that only reads the log
// links none of them.
std::string worldElevationLog() {
    TempDir out;
    if (shell("\"$MOORWICK_HOST\" elevation-log > '" + out / "log" + "'") != 0)
        throw std::runtime_error("moorwick-host elevation-log failed");
    return readFile(out / "log");
}

}  // namespace moorwick::test
