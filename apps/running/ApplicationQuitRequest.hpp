#pragma once
// The ordinary quit request to a running application, as a person's "Quit"
// would send it: the application may save, ask or refuse. Never a forced
// end; whether it went is read again from the running applications.
#include "platform/workspace/RunningApplications.hpp"

namespace moorwick::application_quit {

// Fails quietly when the application is already gone.
void request(const workspace::RunningApplication& application);

}  // namespace moorwick::application_quit
