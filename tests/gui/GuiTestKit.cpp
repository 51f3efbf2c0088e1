// Fixtures of the windowed front end's tests (see GuiTestKit.h).
#include "GuiTestKit.h"

#include <QDeadlineTimer>
#include <QTest>
#include <fstream>
#include <sstream>

namespace gui_test {

// Polls cond every 10 ms through QTest::qWait, which runs the event loop between polls. When the
// deadline has passed, cond is checked once more, so a condition that became true during the last
// wait still returns true.
bool WaitUntil(const std::function<bool()>& cond, int ms) {
    QDeadlineTimer deadline(ms);
    while (!cond()) {
        if (deadline.hasExpired()) return cond();
        QTest::qWait(10);
    }
    return true;
}

// Each poll passes 0 as WaitFor's second argument and treats npos as not seen yet. The event loop
// and the deadline come from WaitUntil.
bool Saw(console_test::Program& p, const std::string& text, int ms, std::size_t from) {
    return WaitUntil([&] { return p.WaitFor(text, 0, from) != std::string::npos; }, ms);
}

std::string SetKey(std::string text, const std::string& key, const std::string& value) {
    std::size_t pos = 0;
    // Only keys that follow a newline are matched. Example: in "\nPORT  = 5000\n" with value 7000,
    // the blanks after the key are skipped up to '='. The line from the key to the next newline
    // then becomes "PORT = 7000".
    while ((pos = text.find("\n" + key, pos)) != std::string::npos) {
        std::size_t at = pos + 1 + key.size();
        while (at < text.size() && text[at] == ' ') ++at;
        const std::size_t end = text.find('\n', at);
        // A longer name that begins with the key, such as "PORTX", has no '=' at `at` and is left
        // alone. A key on the last line with no newline is replaced up to the end of the text.
        if (at < text.size() && text[at] == '=')
            text.replace(pos + 1, (end == std::string::npos ? text.size() : end) - pos - 1,
                         key + " = " + value);
        // Moves past the matched newline so the search finds the next line. The replaced text
        // keeps its leading newline, so the same line is never matched twice.
        pos += 1;
    }
    return text;
}

// The process id plus a per-process counter give each instance its own directory. remove_all
// clears anything left under that name by an earlier run.
GuiScratch::GuiScratch(const std::string& tag) {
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
    // The copied ini gets the scratch port, and its trace and queue directories point into the
    // scratch directory.
    ini = SetKey(ini, "PORT", std::to_string(port_));
    ini = SetKey(ini, "TRCDIR", dir_.string());
    ini = SetKey(ini, "QUEDIR", dir_.string());
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // test reads it.
    std::ofstream(dir_ / "pelkara.ini") << ini;
}

// The error_code overload reports failure through ec rather than by throwing from the destructor.
GuiScratch::~GuiScratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void FrameTest::SetUp() {
    scratch_ = std::make_unique<GuiScratch>(::testing::UnitTest::GetInstance()->current_test_info()->name());
    setenv("PELKARA_CONFIG_DIR", scratch_->ConfigDir().c_str(), 1);
    // Every box is recorded, and the hook returns whatever answer holds when the box appears. A
    // test therefore sets answer before the action that asks.
    GuiSetBoxHook([this](BoxIcon icon, const QString& caption, const QString& text) {
        boxes.push_back(Box{icon, caption, text});
        return answer;
    });
}

// The hooks capture this fixture, so they are cleared before it goes away. The stop and the waits
// come before the scratch directory is removed.
void FrameTest::TearDown() {
    // frame is null when the test already deleted its window.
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

MainFrame* FrameTest::Open(std::vector<std::string> args) {
    std::vector<std::string> argv{"Pelkara"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> p;
    // The pointers point into argv, which lives until this function returns. The array ends with
    // nullptr, as main's does.
    for (std::string& a : argv) p.push_back(a.data());
    p.push_back(nullptr);
    EXPECT_TRUE(GuiInit(int(argv.size()), p.data()));
    frame = new MainFrame;
    frame->show();
    return frame;
}

void FrameTest::Settings(const std::string& text) {
    std::ofstream(scratch_->SettingsFile()) << text;
}

void FrameTest::Start(bool host, const std::string& section, const std::string& scenario) {
    ControlPanel* p = frame->panel;
    if (host) frame->Run(CMD_HOST);
    p->iniEdit->setText(QString::fromStdString(scratch_->Ini()));
    p->seqEdit->setText(QString::fromStdString(scenario));
    // Sends the edit's signal as a user leaving the field would, before a section is chosen and
    // Start is pressed.
    emit p->iniEdit->editingFinished();
    if (!section.empty()) p->sectionBox->setCurrentText(QString::fromStdString(section));
    p->startButton->click();
}

bool FrameTest::Running() const {
    return App().runState.load() == RUN_RUNNING;
}

bool FrameTest::SelectedByHost(std::unique_ptr<console_test::Program>& host) {
    host = std::make_unique<console_test::Program>();
    // The working directory is the scratch directory, so the relative "pelkara.ssl" resolves
    // there.
    if (!host->Start(console_test::ConsoleProgram(), {"+h", "-c", "-i", scratch_->Ini(), "+s", "pelkara.ssl"},
                     scratch_->Dir().string()))
        return false;
    return WaitUntil([&] { return frame->panel->LinkState() == LINK_SELECTED; }, 20000);
}

}  // namespace gui_test
