#pragma once
// The refusal of an operation that needs the program to run from an
// Applications folder (privacy grants and agents belong to that copy).
#include "platform/portable/Error.hpp"

namespace moorwick {

class AppInstallationLocationFailure : public Error {
public:
    static constexpr const char* domain = "Moorwick.AppInstallationLocation";
    AppInstallationLocationFailure()
        : Error(domain, 1, "请移动 Moorwick，并从“应用程序”文件夹重新打开后，再继续此操作。") {}
};

}  // namespace moorwick
