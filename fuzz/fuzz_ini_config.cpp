// Fuzz target of the ini reader and the configuration built on it: the input is written as an
// operating-condition file, read as the section "ZQS" (with DEFAULT and SECSCOMMON), dumped, and
// walked entry by entry through the reader in its widest mode, and checked as written (the checker of
// zqstool config --lint and of the simulator's start). The same file is read as the window's
// settings file (profile rules), its keys looked up and written in memory. Every file a user can hand
// the program goes through these routines, so none of them may read out of bounds or loop forever.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ZQSLib.h"
#include "ZQSLibLint.h"
#include "ZQWIni.h"
#include "ZQWProfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    static const std::string path = "/tmp/pelkara_fuzz_ini_" + std::to_string(getpid()) + ".ini";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    LibConfig cfg;
    if (LibReadConfig(cfg, path, "ZQS") >= 0) {
        std::vector<std::string> lines;
        LibDumpConfigLines(cfg, lines);
        for (int id = 0; id < 4; id++) LibFindDevice(cfg, id);
    }

    std::vector<LibLintNote> notes;
    LibLintConfig(path, nullptr, notes);
    LibLintConfig(path, "ZQS", notes);

    IniReader reader;
    if (IniOpen(reader, path, "") >= 0) {
        IniSetMode(reader, INI_DEFAULT | INI_COMMON | INI_ENVIRON);
        std::string section, key, value;
        for (int n = 0; n < 100000 && IniNext(reader, section, key, value) >= 0; n++) {
        }
        IniClose(reader);
    }

    ProfileFile profile;
    if (ProfileLoad(profile, path) == 0) {
        std::string v;
        for (const char* key : {"Save", "Pos", "Setup", "Color00"}) {
            ProfileGet(profile, "MainFrm", key, v);
            ProfileGetInt(profile, "Color", key, 0);
        }
        ProfilePut(profile, "MainFrm", "Pos", "1, 2, 3, 4");
        ProfilePut(profile, "New", "Key", "v");
        ProfileGetString(profile, "New", "key", "");
    }
    return 0;
}
