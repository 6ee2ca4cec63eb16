#pragma once
// Passphrases do not outlive their use in freed memory.
#include <string>

namespace moorwick {

// Overwrites a secret's bytes before its memory is given back.
void eraseSecret(std::string& secret);

}  // namespace moorwick
