// Profile files: the window settings file of the windowed front end, read and written key by key with
// the rules of the classic private profile functions, so that a file written by hand or by an older
// version reads the same.
//
// Reading: lines are trimmed; a line starting with ';' is a comment; "[name]" starts a section (the
// name trimmed, without the brackets); other lines are "key=value" with key and value trimmed (a line
// without '=' is a key with an empty value). Section and key names compare without regard to ASCII
// case. The first section of a name and the first key of a name in it win. A value enclosed in one
// pair of matching quotes (" or ') is returned without them.
//
// Writing: "key=value" replaces the line of the first such key of the first such section in place
// (keeping the key's spelling), or is appended after the last non-blank line of that section; a
// missing section is appended at the end of the file with its key. Other lines stay as they are.
// The line ends of the file are kept (CR LF when its first line has one, else LF).
//
// A ProfileFile holds the file as read and the writes made since; ProfileSave reads the file again,
// applies those writes in order and replaces the file in one step (IniReplaceFile), so that keys
// written meanwhile by another program survive. Ownership: one caller at a time, no lock.
// Errors: ProfileSave returns 0, -1 when the directory cannot be created, or the codes of
// IniReplaceFile. Validated input: any file content; names and values are written as given except
// that line breaks in them are dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct ProfileWrite {
    std::string section, key, value;
};

struct ProfileFile {
    std::string path;
    std::vector<std::string> lines;  // without line ends
    bool crlf = false;
    std::vector<ProfileWrite> writes;  // since the load
};

// Reads the file (a missing file reads as empty). 0; -2 when the file exists but cannot be read.
int ProfileLoad(ProfileFile& profile, std::string_view path);
// The value of a key; false when the section or the key is missing.
bool ProfileGet(const ProfileFile& profile, std::string_view section, std::string_view key,
                std::string& value);
std::string ProfileGetString(const ProfileFile& profile, std::string_view section, std::string_view key,
                             std::string_view defaultValue);
// Integer: a missing key or an empty value gives the default; otherwise the decimal number at the
// start of the value (an optional sign, then digits), 0 when there is none.
int ProfileGetInt(const ProfileFile& profile, std::string_view section, std::string_view key,
                  int defaultValue);
void ProfilePut(ProfileFile& profile, std::string_view section, std::string_view key, std::string_view value);
void ProfilePutInt(ProfileFile& profile, std::string_view section, std::string_view key, int value);
// Writes the file (creating its directory). 0 or a negative code (see above).
int ProfileSave(ProfileFile& profile);

// Applies one write to lines (the rule above); exposed for ProfileSave and tests.
void ProfileApply(std::vector<std::string>& lines, const ProfileWrite& write);
