#pragma once
// What a folder holds, for a test's checks of what a step left behind. A
// folder that cannot be listed fails the test: read as empty, it would let
// a check for leftovers pass without having looked.
#include <string>
#include <string_view>
#include <vector>

namespace moorwick::test {

// Every name in `folder`; none, and a failure of the test, when it cannot be listed.
std::vector<std::string> listedNames(const std::string& folder);

// The names in `folder` that begin with `prefix`, under the same rule.
std::vector<std::string> listedNamesStartingWith(const std::string& folder, std::string_view prefix);

}  // namespace moorwick::test
