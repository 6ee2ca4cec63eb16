#pragma once
// The world's record of elevated commands, read as the machine's owner may
// (the file is closed to the world's user): through the world's
// moorwick-host with the test bench. Throws when that fails.
#include <string>

namespace moorwick::test {

std::string worldElevationLog();

}  // namespace moorwick::test
