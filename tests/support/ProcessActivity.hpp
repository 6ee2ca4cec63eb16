#pragma once
// What every process of the world is doing, for the message of a wait that
// timed out: a hang on a busy machine is otherwise told apart from a slow
// step only by rerunning it.
#include <string>

namespace moorwick::test {

// One line per process (and per thread of this one): pid, state, the kernel
// function it sleeps in, and its command line.
std::string processActivity();

}  // namespace moorwick::test
