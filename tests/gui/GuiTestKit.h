// Fixtures of the windowed front end's tests: a scratch directory with the example files on a free
// port and its own settings directory, a main window built as the program builds it, the message
// boxes and dialogs answered by the test, and a wait that runs the event loop until a condition
// holds or its deadline passes.
//
// Ownership: FrameTest owns its window and the scratch directory; TearDown stops a simulation that is
// still running and waits for the stop, so that no test leaves anything for the next.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../TestPort.h"
#include "../console/test_ConsoleKit.h"
#include "ZQGApp.h"
#include "ZQGBridge.h"
#include "ZQGFrame.h"
#include "ZQGPanel.h"
#include "ZQSAppS.h"

namespace gui_test {

namespace fs = std::filesystem;

// Runs the event loop until cond() holds; false when it still does not hold after ms.
inline bool WaitUntil(const std::function<bool()>& cond, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!cond()) {
        if (deadline.hasExpired()) return cond();
        QTest::qWait(10);
    }
    return true;
}

// Waits, with the event loop running, until a program's output holds `text` at or after `from`.
inline bool Saw(console_test::Program& p, const std::string& text, int ms = 15000, std::size_t from = 0) {
    return WaitUntil([&] { return p.WaitFor(text, 0, from) != std::string::npos; }, ms);
}

inline std::string ReadFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The example files in a scratch directory: the operating-condition file on a free port with its
// trace and queue files kept there, and an empty settings directory "cfg".
class GuiScratch {
  public:
    explicit GuiScratch(const std::string& tag) {
        static int count = 0;
        dir_ = fs::temp_directory_path() /
               ("pelkara_gui_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(++count));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "cfg");
        port_ = FreePort();
        const fs::path ex = fs::path(PELKARA_SOURCE_DIR) / "examples";
        fs::copy_file(ex / "pelkara.sml", dir_ / "pelkara.sml");
        fs::copy_file(ex / "pelkara.ssl", dir_ / "pelkara.ssl");
        std::string ini = ReadFile(ex / "pelkara.ini");
        ini = std::regex_replace(ini, std::regex("\nPORT +=[^\n]*"), "\nPORT = " + std::to_string(port_));
        ini = std::regex_replace(ini, std::regex("\nTRCDIR +=[^\n]*"), "\nTRCDIR = " + dir_.string());
        ini = std::regex_replace(ini, std::regex("\nQUEDIR +=[^\n]*"), "\nQUEDIR = " + dir_.string());
        std::ofstream(dir_ / "pelkara.ini") << ini;
    }
    ~GuiScratch() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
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
    void SetUp() override {
        scratch_ =
            std::make_unique<GuiScratch>(::testing::UnitTest::GetInstance()->current_test_info()->name());
        setenv("PELKARA_CONFIG_DIR", scratch_->ConfigDir().c_str(), 1);
        GuiSetBoxHook([this](BoxIcon icon, const QString& caption, const QString& text) {
            boxes.push_back(Box{icon, caption, text});
            return answer;
        });
    }
    void TearDown() override {
        if (frame && App().runState.load() == RUN_RUNNING) frame->panel->StopSimulation();
        WaitUntil([] { return App().runState.load() == RUN_IDLE; }, 20000);
        delete frame;
        frame = nullptr;
        SimWaitState(SIM_STOPPED, 20000);
        SimDisplayFlush(2000);
        GuiSetBoxHook(nullptr);
        GuiSetDialogHook(nullptr);
        unsetenv("PELKARA_CONFIG_DIR");
        scratch_.reset();
    }

    // The program's start-up with these arguments, then its main window.
    MainFrame* Open(std::vector<std::string> args = {}) {
        std::vector<std::string> argv{"Pelkara"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> p;
        for (std::string& a : argv) p.push_back(a.data());
        p.push_back(nullptr);
        EXPECT_TRUE(GuiInit(int(argv.size()), p.data()));
        frame = new MainFrame;
        frame->show();
        return frame;
    }
    // Writes the settings file before Open.
    void Settings(const std::string& text) { std::ofstream(scratch_->SettingsFile()) << text; }

    // Fills the panel with the example files and presses Start.
    void Start(bool host = false, const std::string& section = "",
               const std::string& scenario = "pelkara.ssl") {
        ControlPanel* p = frame->panel;
        if (host) frame->Run(CMD_HOST);
        p->iniEdit->setText(QString::fromStdString(scratch_->Ini()));
        p->seqEdit->setText(QString::fromStdString(scenario));
        p->iniEdit->editingFinished();
        if (!section.empty()) p->sectionBox->setCurrentText(QString::fromStdString(section));
        p->startButton->click();
    }
    bool Running() const { return App().runState.load() == RUN_RUNNING; }
    // Starts a console host that connects and selects; true once the window's link is selected.
    bool SelectedByHost(std::unique_ptr<console_test::Program>& host) {
        host = std::make_unique<console_test::Program>();
        if (!host->Start(console_test::ConsoleProgram(),
                         {"+h", "-c", "-i", scratch_->Ini(), "+s", "pelkara.ssl"}, scratch_->Dir().string()))
            return false;
        return WaitUntil([&] { return frame->panel->LinkState() == LINK_SELECTED; }, 20000);
    }

    std::unique_ptr<GuiScratch> scratch_;
    MainFrame* frame = nullptr;
    std::vector<Box> boxes;
    int answer = QMessageBox::Ok;
};

}  // namespace gui_test
