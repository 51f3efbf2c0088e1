// ZQGApp: the windowed front end's process-wide values and its start-up: the run state shared by all
// views, the English-texts and special-functions switches, the two panel colours, the window
// settings file, the simulator information record, and the one place through which every message
// box and modal dialog of the front end is shown (so that tests can answer them).
//
// Texts: the window's texts are the specified Japanese ones, marked for Qt's translation; with English
// chosen (GuiInit) the translator built from gui/translations/pelkara_en.ts is installed.
//
// Threads: everything here belongs to the window thread, except the run state, which core-side
// callbacks read (atomic). The information record is written by the core only inside ZQSProc (called
// on the window thread) and by the stop thread after SimStop; the windows read it only while the run
// state is RUN_RUNNING.
//
// Settings file: "PelkaraWin.ini" ("PelkaraEWin.ini" when started as PelkaraE) in the per-user
// configuration directory: $PELKARA_CONFIG_DIR when set (tests), else $XDG_CONFIG_HOME/pelkara, else
// ~/.config/pelkara. It is read once at start and written at close (ZQWProfile.h).
#pragma once

#include <QColor>
#include <QString>
#include <atomic>
#include <functional>
#include <string>

#include "ZQGRules.h"
#include "ZQSAppS.h"
#include "ZQWProfile.h"

class QDialog;
class QWidget;

struct GuiApp {
    std::atomic<int> runState{RUN_IDLE};
    bool english = false;
    bool special = false;  // command line +e
    QColor colors[2] = {QColor(100, 255, 100), QColor(255, 255, 100)};
    ProfileFile profile;
    ZQSSInfo info;
    std::string program = "Pelkara";  // the program's file name as started
};
GuiApp& App();

// Settings file path for the English-texts switch.
std::string GuiSettingsPath(bool english);

// Start-up: reads the command line and the settings file, the colours, and chooses the texts:
// English when the program's name begins with PelkaraE, overridden by MainFrm/Lang of the settings
// file (en or ja) and then by --lang en|ja. Returns false when the program must end at once (usage
// shown).
bool GuiInit(int argc, char** argv);
// Switches the texts: English installs the translator built from gui/translations/pelkara_en.ts,
// Japanese (the specified texts, which are the sources) removes it. False when the English texts
// cannot be loaded (the texts stay Japanese).
bool GuiSetLanguage(bool english);
// The usage text of the -h message box.
QString GuiUsageText();
// Version line of the about box.
const char* GuiVersionLine();

// printf-style formatting of a (translated) format text: the format is taken as UTF-8.
template <typename... Args>
QString GuiFormat(const QString& format, Args... args) {
    return QString::asprintf(format.toUtf8().constData(), args...);
}

// Bytes from the core or a file (UTF-8 or Shift-JIS) as display text, and back to UTF-8 bytes.
QString GuiText(const std::string& bytes);
QString GuiText(const char* bytes);
std::string GuiBytes(const QString& text);

// Message boxes: icon kind, caption, text; the result is the button pressed (QMessageBox::StandardButton).
enum class BoxIcon { Warning, Information, Question };
int GuiBox(QWidget* parent, BoxIcon icon, const QString& caption, const QString& text);
// The close confirmation (Yes/No, No default; English button captions with the English switch).
bool GuiAskYesNo(QWidget* parent, const QString& caption, const QString& text);
// Runs a modal dialog (QDialog::exec); the result code.
int GuiExec(QDialog* dialog);

// Test hooks: when set, boxes and dialogs are answered by them instead of being shown.
using GuiBoxHook = std::function<int(BoxIcon icon, const QString& caption, const QString& text)>;
using GuiDialogHook = std::function<int(QDialog* dialog)>;
void GuiSetBoxHook(GuiBoxHook hook);
void GuiSetDialogHook(GuiDialogHook hook);

// Window placement in a section of the settings file: "Show" (1 normal, 2 minimised, 3 maximised;
// values outside 1-10 read as 1) and "Pos" (GuiFormatPos of the normal position). Restore sets the
// normal position when one is saved and returns the show state, 0 when no position was saved.
int GuiRestorePlacement(QWidget* window, const char* section);
void GuiSavePlacement(const QWidget* window, const char* section);

// Screen scale of sizes given in pixels at 96 dots per inch.
int GuiScaleX(int px);
int GuiScaleY(int px);
