#pragma once
// Whether the calling thread is the process's main thread: the one the
// interface runs on, which a pause never holds and on which file-system probes
// for log details are not made.
namespace moorwick {

bool isMainThread();

}  // namespace moorwick
