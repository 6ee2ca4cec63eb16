#pragma once
// The user's preferred languages as the environment names them: the list in
// LANGUAGE, then the locale of LC_ALL, LC_MESSAGES or LANG (the first set),
// each as a language tag ("de_DE.UTF-8" becomes "de-DE"; "C" and "POSIX" are
// English).
#include <string>
#include <vector>

namespace moorwick::preferred_languages {

std::vector<std::string> fromEnvironment();
// "de_DE.UTF-8@euro" -> "de-DE"; "C"/"POSIX"/empty -> "en".
std::string tagFromPosixLocale(std::string locale);

}  // namespace moorwick::preferred_languages
