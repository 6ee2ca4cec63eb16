#pragma once
// How urgently the calling thread's work runs. Background work that a person
// is not waiting on (measuring folder sizes for a list, say) runs below the
// threads of the interface, on the processor and on the disk, so that it
// never makes the program or the machine feel slow.
namespace moorwick::thread_priority {

// Puts the calling thread in the utility class: a lower processor priority
// and the lowest disk priority of the normal class. Only ever lowers; a
// failure leaves the thread as it was (the work is the same, only slower to
// yield).
void runCurrentThreadAtUtility();

}  // namespace moorwick::thread_priority
