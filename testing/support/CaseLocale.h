// Locales whose letter case is not ASCII's, for tests of names that must not follow it.
#pragma once

#include <string>

namespace tavro::testing {

// Puts the whole process (every category) under the Turkish locale in the
// character set `charmap` ("UTF-8" or "ISO-8859-9"), made with localedef
// into a temporary directory that LOCPATH names, as a Java VM may set its
// host's locale. There "i" upper-cases to "I" with a dot (a byte of its
// own in ISO-8859-9, left as "i" in UTF-8) and "I" lower-cases to a dotless
// "i". Made once per process and charmap; the directory goes at exit.
// False, with the reason in `why`, when the locale cannot be made here: the
// caller skips.
bool UseTurkishLocale(const std::string& charmap, std::string& why);

// The "C" locale again for the whole process.
void UseCLocale();

}  // namespace tavro::testing
