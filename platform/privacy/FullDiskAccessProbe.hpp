#pragma once
// The probe behind every Full Disk Access question: whether this program may
// open the privacy databases the system closes to programs without it.
#include <string>
#include <vector>

namespace moorwick::full_disk_access {

// What the probe answers for an object that opened but is no regular file:
// neither a grant nor a denial.
inline constexpr int notARegularFile = 22;  // EINVAL

// The protected files tried, in order: the user's privacy database, then the system's.
std::vector<std::string> candidatePaths();

// Opens the file read-only without following a final link or waiting on it,
// and checks that it is a regular file; nothing is read. 0 when it is, else
// the error number (notARegularFile for another kind of object).
int openProbe(const std::string& path);

}  // namespace moorwick::full_disk_access
