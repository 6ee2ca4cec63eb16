#include "app/CommandLineRoles.hpp"
#include "app/MoorwickEntryPoint.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Started again as root for one privileged request: handle it and end
    // before anything of the application starts.
    if (auto status = moorwick::runCommandLineRole(std::vector<std::string>(argv, argv + argc))) return *status;
    return moorwick::entry_point::main(argc, argv);
}
