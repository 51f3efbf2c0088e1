// Fixtures of the windowed front end's tests: a scratch directory with the example files on a free
// port and its own settings directory, a main window built as the program builds it, the message
// boxes and dialogs answered by the test, and waits that run the event loop until a condition holds
// or its deadline passes. The bodies are in GuiTestKit.cpp (compiled once for all the tests).
//
// Ownership: FrameTest owns its window and the scratch directory; TearDown stops a simulation that is
// still running and waits for the stop, so that no test leaves anything for the next.
#pragma once

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../TestFiles.h"
#include "../console/test_ConsoleKit.h"
#include "ZQGApp.h"
#include "ZQGBridge.h"
#include "ZQGFrame.h"
#include "ZQGPanel.h"
#include "ZQSAppS.h"

namespace gui_test {

namespace fs = std::filesystem;

// Runs the event loop until cond() holds; false when it still does not hold after ms.
bool WaitUntil(const std::function<bool()>& cond, int ms = 10000);
// Waits, with the event loop running, until a program's output holds `text` at or after `from`.
bool Saw(console_test::Program& p, const std::string& text, int ms = 15000, std::size_t from = 0);
// Replaces the value of every line "KEY<blanks>= ..." of an ini text.
std::string SetKey(std::string text, const std::string& key, const std::string& value);

// The example files in a scratch directory: the operating-condition file on a free port with its
// trace and queue files kept there, and an empty settings directory "cfg".
class GuiScratch {
  public:
    explicit GuiScratch(const std::string& tag);
    ~GuiScratch();
    GuiScratch(const GuiScratch&) = delete;
    GuiScratch& operator=(const GuiScratch&) = delete;

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::string Ini() const { return Path("pelkara.ini"); }
    std::string ConfigDir() const { return Path("cfg"); }
    std::string SettingsFile() const { return Path("cfg/PelkaraWin.ini"); }
    int Port() const { return port_; }
    const fs::path& Dir() const { return dir_; }

  private:
    fs::path dir_;
    int port_ = 0;
};

struct Box {
    BoxIcon icon;
    QString caption, text;
};

class FrameTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The program's start-up with these arguments, then its main window.
    MainFrame* Open(std::vector<std::string> args = {});
    // Writes the settings file before Open.
    void Settings(const std::string& text);
    // Fills the panel with the example files and presses Start.
    void Start(bool host = false, const std::string& section = "",
               const std::string& scenario = "pelkara.ssl");
    bool Running() const;
    // Starts a console host that connects and selects; true once the window's link is selected.
    bool SelectedByHost(std::unique_ptr<console_test::Program>& host);

    std::unique_ptr<GuiScratch> scratch_;
    MainFrame* frame = nullptr;
    std::vector<Box> boxes;
    int answer = QMessageBox::Ok;
};

}  // namespace gui_test
