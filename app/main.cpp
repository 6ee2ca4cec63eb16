#include "app/MoorwickEntryPoint.hpp"
#include "privileged/PrivilegedAppTransfer.hpp"
#include "privileged/PrivilegedDataCleanup.hpp"

int main(int argc, char** argv) {
    // Started again as root for one privileged request: handle it and end
    // before anything of the application starts.
    if (moorwick::PrivilegedAppTransfer::runIfRequested()) return 0;
    if (moorwick::PrivilegedDataCleanup::runIfRequested()) return 0;
    return moorwick::entry_point::main(argc, argv);
}
