#include "apps/running/ApplicationQuitRequest.hpp"

namespace moorwick::application_quit {

void request(const workspace::RunningApplication& application) {
    // An application that ended meanwhile answers ESRCH: nothing left to ask.
    (void)workspace::terminate(application);
}

}  // namespace moorwick::application_quit
