#include "app/CommandLineRoles.hpp"
#include "app/MoorwickEntryPoint.hpp"
#include "platform/portable/ProcessKind.hpp"
#include "platform/processes/ProcessMemory.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Before any thread starts, so that none of them is given a pool of its own.
    moorwick::process_memory::limitAllocatorPools();
    // This is the program: its log and its data folder are the user's own.
    // Every other executable (tests, tools) is a test run by default.
    moorwick::process_kind::declare(moorwick::ProcessKind::program);
    // Started again as root for one privileged request: handle it and end
    // before anything of the application starts.
    if (auto status = moorwick::runCommandLineRole(std::vector<std::string>(argv, argv + argc))) return *status;
    return moorwick::entry_point::main(argc, argv);
}
