// ZQSConsoleLang: the language of the console programs (pelkara-console, zqstool). The specified
// Japanese texts are the default and stay as they are; English is a gettext catalogue keyed by
// them (text domain "pelkara": console/locale/en.po in the repository, compiled by msgfmt at build
// time into locale/en/LC_MESSAGES/pelkara.mo beside the programs).
//
// The choice: `--lang en|ja` on the command line; without it PELKARA_LANG: "en", "ja", or "auto"
// (English unless the locale of the messages names Japanese); unset, Japanese. The catalogue is
// looked for in $PELKARA_LOCALEDIR, else in the "locale" folder beside the program, else in the
// system's locale folder; when English is chosen and no catalogue is found, the console's own texts
// stay Japanese (the error-code list, which the library has in English, follows the choice) and one
// line on standard error says so.
//
// Threads: the language is chosen once at start, before other threads run; ConsoleText may then be
// called from any thread (gettext's lookup is thread-safe).
#pragma once

#include <string>

// Chooses the language: `choice` "en" or "ja" (the command line) or "" (PELKARA_LANG decides).
// False for any other choice or PELKARA_LANG value (the language stays as it was).
bool ConsoleSetLanguage(const std::string& choice);
// True when English is chosen.
bool ConsoleEnglish();
// The text to show for a specified Japanese text (a printf format stays one): the text itself, or
// its English when English is chosen and the catalogue has it.
const char* ConsoleText(const char* japanese) __attribute__((format_arg(1)));
