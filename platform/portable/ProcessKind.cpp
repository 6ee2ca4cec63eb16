/*
 * Holds the declared kind in one atomic, which reads as a test run until declare stores another.
 */
#include "platform/portable/ProcessKind.hpp"

#include <atomic>

namespace moorwick::process_kind {
namespace {

std::atomic<ProcessKind> declared{ProcessKind::testRun};

}  // namespace

void declare(ProcessKind kind) { declared.store(kind); }

ProcessKind current() { return declared.load(); }

}  // namespace moorwick::process_kind
