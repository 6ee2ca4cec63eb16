#pragma once
// Facts about the machine that the launch banner and the diagnostics record:
// model, processor, memory, system version and host names.
#include <cstdint>
#include <string>
#include <vector>

namespace moorwick::system_facts {

std::string hardwareModel();        // the model identifier ("Mac14,2"); empty when unknown
std::string processorBrand();       // empty when unknown
int processorCount();
int activeProcessorCount();
int64_t physicalMemoryBytes();
struct OSVersion {
    int major = 0, minor = 0, patch = 0;
};
OSVersion operatingSystemVersion();
std::string computerName();         // the user-visible name; empty when none is set
std::string localHostName();        // the short network name
std::string processHostName();      // gethostname()
// The machine's own UUID in upper-case 8-4-4-4-12 form, which names the
// preference files kept for this host only; empty when unknown.
std::string hardwareUUID();

}  // namespace moorwick::system_facts
