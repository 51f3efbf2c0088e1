// ZQGApp: process-wide values, start-up, text conversion and the message-box gate (see ZQGApp.h).
#include "ZQGApp.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTranslator>
#include <QWidget>
#include <cstdlib>

#include "ZQWCode.h"
#include "ZQWString.h"

namespace {

GuiBoxHook gBoxHook;
GuiDialogHook gDialogHook;

// Picks the settings directory in this order: PELKARA_CONFIG_DIR, then XDG_CONFIG_HOME plus
// "/pelkara", then HOME plus "/.config/pelkara". An empty variable counts as unset, and with no
// HOME the path is relative to the working directory ("./.config/pelkara").
std::string ConfigDirectory() {
    if (const char* d = std::getenv("PELKARA_CONFIG_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/pelkara";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config/pelkara";
}

double ScaleOf(bool horizontal) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return 1.0;
    const double dpi = horizontal ? screen->logicalDotsPerInchX() : screen->logicalDotsPerInchY();
    return dpi > 0 ? dpi / 96.0 : 1.0;
}

}  // namespace

// A function-local static: it is built on the first call and shared by every caller for the rest
// of the process.
GuiApp& App() {
    static GuiApp app;
    return app;
}

std::string GuiSettingsPath(bool english) {
    return ConfigDirectory() + "/" + GuiSettingsFileName(english);
}

QString GuiUsageText() {
    // The specified lines first; the language option is ours and comes after them.
    return QString::fromUtf8(
               "Usage: %1 [options]\n\n  options --\n  -h      : Display usage\n  +e      : Enable special "
               "functions\n")
               .arg(QStringLiteral("Pelkara")) +
           QStringLiteral("  --lang en|ja : English or Japanese texts (default: by the program's name)\n");
}

const char* GuiVersionLine() {
    return "Pelkara Version 23.063  2023.11.01";
}

// The translator is static so it outlives its installation. Removing it first means a second
// switch never installs it twice, and choosing Japanese just leaves it removed.
bool GuiSetLanguage(bool english) {
    static QTranslator translator;
    App().english = english;
    QCoreApplication::removeTranslator(&translator);
    if (!english) return true;
    // The English texts are built into the program from gui/translations/pelkara_en.ts.
    if (!translator.load(QStringLiteral(":/i18n/pelkara_en.qm"))) return false;
    return QCoreApplication::installTranslator(&translator);
}

// Language precedence is the program name, then the saved MainFrm/Lang, then --lang. The settings
// path is chosen from the name alone, before the other two are known.
bool GuiInit(int argc, char** argv) {
    GuiApp& a = App();
    if (argc > 0 && argv[0]) a.program = StrBaseName(argv[0]);
    a.english = argc > 0 && argv[0] && GuiEnglishProgram(argv[0]);
    a.special = false;
    std::string lang;  // --lang en|ja, "" none
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        // Prefix match, so "-help" also shows the usage; "+e" below is matched the same way.
        if (arg.rfind("-h", 0) == 0) {
            GuiBox(nullptr, BoxIcon::Information, QStringLiteral("Pelkara"), GuiUsageText());
            return false;
        }
        if (arg.rfind("+e", 0) == 0) a.special = true;
        // Given as the last argument, "--lang" takes nothing and lang keeps any earlier value. An
        // empty value is then refused by the check below.
        if (arg == "--lang" && i + 1 < argc) lang = argv[++i] ? argv[i] : "";
        if (arg.rfind("--lang=", 0) == 0) lang = arg.substr(7);
        if ((arg == "--lang" || arg.rfind("--lang=", 0) == 0) && lang != "en" && lang != "ja") {
            GuiBox(nullptr, BoxIcon::Warning, QStringLiteral("Pelkara"),
                   QStringLiteral("--lang takes en or ja, not '%1'\n\n").arg(QString::fromStdString(lang)) +
                       GuiUsageText());
            return false;
        }
    }
    // The settings file follows the program's name; its MainFrm/Lang (en or ja) and then --lang
    // choose the texts.
    ProfileLoad(a.profile, GuiSettingsPath(a.english));
    const std::string saved = ProfileGetString(a.profile, "MainFrm", "Lang", "");
    // The saved language applies only when the command line gave none.
    if (lang.empty() && (saved == "en" || saved == "ja")) lang = saved;
    if (!lang.empty()) a.english = lang == "en";
    GuiSetLanguage(a.english);
    // Same colours as GuiApp's initial ones. A failed parse may leave rgb partly written, so it is
    // reset to the defaults.
    const int defaults[2][3] = {{100, 255, 100}, {255, 255, 100}};
    for (int i = 0; i < 2; ++i) {
        int rgb[3] = {defaults[i][0], defaults[i][1], defaults[i][2]};
        char key[16];
        std::snprintf(key, sizeof key, "Color%02d", i);
        if (!GuiParseColor(ProfileGetString(a.profile, "Color", key, ""), rgb))
            std::copy(defaults[i], defaults[i] + 3, rgb);
        a.colors[i] = QColor(rgb[0], rgb[1], rgb[2]);
    }
    return true;
}

QString GuiText(const std::string& bytes) {
    return QString::fromStdString(CodeToDisplay(bytes));
}

QString GuiText(const char* bytes) {
    return GuiText(std::string(bytes ? bytes : ""));
}

std::string GuiBytes(const QString& text) {
    return text.toStdString();
}

void GuiSetBoxHook(GuiBoxHook hook) {
    gBoxHook = std::move(hook);
}

void GuiSetDialogHook(GuiDialogHook hook) {
    gDialogHook = std::move(hook);
}

// With a hook set, its return value is the result and nothing is shown. An icon outside the three
// kinds returns Ok.
int GuiBox(QWidget* parent, BoxIcon icon, const QString& caption, const QString& text) {
    if (gBoxHook) return gBoxHook(icon, caption, text);
    switch (icon) {
        case BoxIcon::Warning:
            return QMessageBox::warning(parent, caption, text);
        case BoxIcon::Information:
            return QMessageBox::information(parent, caption, text);
        case BoxIcon::Question:
            return QMessageBox::question(parent, caption, text);
    }
    return QMessageBox::Ok;
}

bool GuiAskYesNo(QWidget* parent, const QString& caption, const QString& text) {
    // The hook's answer counts as yes only when it equals QMessageBox::Yes.
    if (gBoxHook) return gBoxHook(BoxIcon::Question, caption, text) == QMessageBox::Yes;
    QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    // The captions are the Japanese source texts, shown translated when the English translator is
    // installed.
    box.button(QMessageBox::Yes)->setText(QCoreApplication::translate("Pelkara", "はい(&Y)"));
    box.button(QMessageBox::No)->setText(QCoreApplication::translate("Pelkara", "いいえ(&N)"));
    return box.exec() == QMessageBox::Yes;
}

int GuiExec(QDialog* dialog) {
    if (gDialogHook) return gDialogHook(dialog);
    return dialog->exec();
}

int GuiScaleX(int px) {
    // Rounds half up: 100 px at scale 1.5 gives 150, and 3 px at 1.25 gives int(4.25) = 4.
    return int(px * ScaleOf(true) + 0.5);
}

int GuiScaleY(int px) {
    return int(px * ScaleOf(false) + 0.5);
}

int GuiRestorePlacement(QWidget* window, const char* section) {
    const ProfileFile& p = App().profile;
    int show = ProfileGetInt(p, section, "Show", 1);
    // Show values outside 1-10 read as normal (1).
    if (show < 1 || show > 10) show = 1;
    int l = 0, r = 0, t = 0, b = 0;
    // Returns 0 without moving the window when Pos is missing or unparsable, or gives an empty or
    // inverted rectangle; for example l = r = 100 fails.
    if (!GuiParsePos(ProfileGetString(p, section, "Pos", ""), l, r, t, b) || r <= l || b <= t) return 0;
    window->setGeometry(l, t, r - l, b - t);
    return show;
}

void GuiSavePlacement(const QWidget* window, const char* section) {
    ProfileFile& p = App().profile;
    // normalGeometry keeps the restored size of a maximised or minimised window; when it is
    // invalid, the current geometry is saved.
    const QRect g = window->normalGeometry().isValid() ? window->normalGeometry() : window->geometry();
    // Maximised is tested before minimised, so a window reporting both is saved as 3.
    ProfilePutInt(p, section, "Show", window->isMaximized() ? 3 : window->isMinimized() ? 2 : 1);
    // Right and bottom are stored as left + width and top + height, which GuiRestorePlacement
    // turns back into width r - l and height b - t.
    ProfilePut(p, section, "Pos",
               GuiFormatPos(g.left(), g.left() + g.width(), g.top(), g.top() + g.height()));
}
