#pragma once
// Whether the calling thread is the process's main thread (the one the
// interface runs on); file-system probes for log details are kept off it.
namespace moorwick {

bool isMainThread();

}  // namespace moorwick
