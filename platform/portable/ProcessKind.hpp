#pragma once
// What this process is, declared once by its main (the composition root)
// before any service starts. The services that must act apart in a test run
// (where the shared log lives, whether the user's real data folder may be
// written, whether the desktop's notification service may be used) read this
// declaration; none of them guesses from the environment or from the
// libraries linked in. A process that declares nothing is a test run: it
// keeps out of the user's real data.
namespace moorwick {

enum class ProcessKind { testRun, program };

namespace process_kind {

void declare(ProcessKind kind);
ProcessKind current();
inline bool isProgram() { return current() == ProcessKind::program; }

}  // namespace process_kind
}  // namespace moorwick
