#include "core/log/AppLogger.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    moorwick::AppLogger::shared().log("Moorwick 已启动", "INFO");
    moorwick::AppLogger::shared().drain();
    std::puts("Moorwick: the main window is not built yet.");
    return 0;
}
