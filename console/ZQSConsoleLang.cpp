// ZQSConsoleLang: language choice and the English catalogue (see ZQSConsoleLang.h).
#include "ZQSConsoleLang.h"

#include <libintl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kDomain = "pelkara";
std::atomic<bool> gEnglish{false};

// The folder of the running program ("" when it cannot be read).
std::string ProgramDir() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    if (!slash) return {};
    *slash = '\0';
    return path;
}

bool Readable(const std::string& dir) {
    return !dir.empty() && access((dir + "/en/LC_MESSAGES/" + kDomain + ".mo").c_str(), R_OK) == 0;
}

// Opens the catalogue for English: the folder, the message locale and the language gettext uses.
bool OpenEnglish() {
    std::string dir;
    if (const char* d = std::getenv("PELKARA_LOCALEDIR"); d && *d) dir = d;
    if (!Readable(dir)) dir = ProgramDir() + "/locale";
    if (!Readable(dir)) dir = "/usr/share/locale";
    if (!Readable(dir)) return false;
    // gettext ignores LANGUAGE under the "C" locale; C.UTF-8 is always there and is not "C".
    const char* now = std::setlocale(LC_MESSAGES, "");
    if (!now || std::strcmp(now, "C") == 0 || std::strcmp(now, "POSIX") == 0)
        std::setlocale(LC_MESSAGES, "C.UTF-8");
    setenv("LANGUAGE", "en", 1);
    bindtextdomain(kDomain, dir.c_str());
    bind_textdomain_codeset(kDomain, "UTF-8");
    return true;
}

// PELKARA_LANG=auto: English unless the message locale names Japanese.
bool LocaleIsJapanese() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) return std::strncmp(v, "ja", 2) == 0;
    }
    return false;
}

}  // namespace

bool ConsoleSetLanguage(const std::string& choice) {
    std::string want = choice;
    if (want.empty()) {
        const char* env = std::getenv("PELKARA_LANG");
        const std::string v = env ? env : "";
        if (v.empty()) return true;
        if (v == "auto")
            want = LocaleIsJapanese() ? "ja" : "en";
        else
            want = v;
    }
    if (want != "en" && want != "ja") return false;
    if (want == "ja") {
        gEnglish.store(false);
        return true;
    }
    // The texts that have their English in the library (the error-code list) follow the choice even
    // without the catalogue.
    gEnglish.store(true);
    if (!OpenEnglish())
        std::fprintf(stderr,
                     "pelkara: no English texts found (%s.mo); the console's own texts stay Japanese\n",
                     kDomain);
    return true;
}

bool ConsoleEnglish() {
    return gEnglish.load();
}

const char* ConsoleText(const char* japanese) {
    if (!gEnglish.load() || !japanese || !*japanese) return japanese;
    return dgettext(kDomain, japanese);
}
