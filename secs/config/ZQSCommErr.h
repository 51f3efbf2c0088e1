// Result-code normalisation and the error-code list shown to the operator.
//
// CommNormalize turns the system's socket codes and the errno-style codes of the support library and
// the controller into the public result codes (ZQWResult.h); every other value passes unchanged.
// CommErrorList builds the operator's list of codes and texts, in Japanese or English. Pure functions
// over constant tables: thread-safe.
#pragma once

#include <string>

// The public code of any result (0 and positive values pass unchanged).
int CommNormalize(int code);

// Builds the error-code list (lines end with LF). Returns its length in bytes.
int CommErrorList(bool english, std::string& out);

// The first list text of a negative code, or nullptr when the list has none.
const char* CommErrorText(int code, bool english);
