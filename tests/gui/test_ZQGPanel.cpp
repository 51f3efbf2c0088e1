// Control panel: starting with the example files against a console peer (status panes, link text and
// colour, the path taken from the file and put back at stop), the start errors and their texts, and
// the enabling tables of every link kind applied to the real controls.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QToolButton>

#include "GuiTestKit.h"
#include "ZQGTrace.h"
#include "ZQGViews.h"

namespace gui_test {
namespace {

using PanelTest = FrameTest;

// Clicking Start with the ini field empty must fail before anything starts: exactly one warning
// box with the fixed two-line text, the run state still RUN_IDLE, the simulation still
// SIM_STOPPED, and the button not turned into Stop.
TEST_F(PanelTest, StartWithoutAnOperatingConditionFileShowsTheErrorAndStartsNothing) {
    Open();
    frame->panel->startButton->click();
    // ASSERT rather than EXPECT, so the test ends here instead of reading boxes[0] when no box was
    // shown.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, BoxIcon::Warning);
    EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
    EXPECT_EQ(boxes[0].text, QString::fromUtf8("シミュレーション開始処理でエラーが発生しました\n\n"
                                               "    SECS 通信条件設定ファイル (.ini) が指定されていません"));
    EXPECT_EQ(App().runState.load(), RUN_IDLE);
    EXPECT_EQ(SimStatus(), SIM_STOPPED);
    EXPECT_EQ(frame->panel->startButton->text(), QStringLiteral("Start"));
}

// A good file is loaded first and then a path that is not readable is typed. The single warning
// must name both the new path and the loaded one, and the field must fall back to the loaded path.
TEST_F(PanelTest, AMistypedPathIsReportedAndTheFileBeforeStays) {
    Open();
    ControlPanel* p = frame->panel;
    p->iniEdit->setText(QString::fromStdString(scratch_->Ini()));
    // QLineEdit::setText does not emit editingFinished, so the signal is raised by hand; that is
    // when the panel reads the file and fills the section list.
    emit p->iniEdit->editingFinished();
    // More than one entry shows that the file's sections were read, so the later failure has a
    // loaded file to fall back to.
    ASSERT_GT(p->sectionBox->count(), 1);
    p->iniEdit->setText(QString::fromStdString(scratch_->Path("pelkar.ini")));
    emit p->iniEdit->editingFinished();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, BoxIcon::Warning);
    EXPECT_TRUE(boxes[0].text.contains(QString::fromStdString(scratch_->Path("pelkar.ini"))))
        << boxes[0].text.toStdString();
    EXPECT_TRUE(boxes[0].text.contains(QString::fromStdString(scratch_->Ini())))
        << boxes[0].text.toStdString();
    EXPECT_EQ(p->iniEdit->text().toStdString(), scratch_->Ini());
}

// For each language, two checks are made. At the frame's minimum size, each of the four views
// keeps at least 60 scaled pixels and the panel its minimum height. At 852x614 scaled, every
// button caption fits with 4 pixels to spare.
TEST_F(PanelTest, ViewsKeepTheirLeastHeightAndCaptionsFit) {
    for (const char* lang : {"ja", "en"}) {
        // The language is an opening argument, so each pass opens a fresh frame.
        Open({"--lang", lang});
        ControlPanel* p = frame->panel;
        frame->resize(frame->minimumSize());  // as small as the window may be
        // Lets the layout apply the resize before any height is read.
        QApplication::processEvents();
        for (QWidget* v : std::initializer_list<QWidget*>{p->trace, p->tree, p->sequence, p->data})
            EXPECT_GE(v->height(), GuiScaleY(60)) << lang << " " << v->metaObject()->className();
        EXPECT_GE(p->height(), p->minimumHeight());
        frame->resize(GuiScaleX(852), GuiScaleY(614));
        QApplication::processEvents();
        for (QPushButton* b : {p->iniButton, p->msgButton, p->seqButton, p->startButton, p->connectButton,
                               p->selectButton, p->deselectButton})
            EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()), b->width() - 4)
                << lang << " " << b->text().toStdString();
        // Deleted and nulled so that the next pass's Open starts from no frame and nothing later
        // reaches the deleted one.
        delete frame;
        frame = nullptr;
    }
    // The last pass opened with "en", so the language setting is put back before other tests run.
    GuiSetLanguage(false);
}

// Each case makes start fail at a different step, shown by the number in parentheses. The cases
// are a missing ini, a side that contradicts the file's SECSMODE, and an unreadable
// message-definition file. Each must give one Error box and leave the run state idle. The message
// field must return to what was typed, and the simulation must reach SIM_STOPPED.
TEST_F(PanelTest, FailedStartsShowTheirStepTextAndRestoreTheFields) {
    struct Case {
        const char* name;
        bool host;
        std::string ini, section, msg;
        const char* stepText;
    } cases[] = {
        {"missing file", false, scratch_->Path("none.ini"), "", "",
         "(14)\n\n    SECS 通信条件設定ファイル (.ini) を読み込めません"},
        {"side against SECSMODE", true, scratch_->Ini(), "EQUIP", "",
         "(3)\n\n    Host/Equip 指定が .ini の SECSMODE 指定と合致していません"},
        {"bad definitions", false, scratch_->Ini(), "", "none.sml",
         "(2)\n\n    メッセージ定義ファイル・エラー"},
    };
    Open();
    ControlPanel* p = frame->panel;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        // The side is switched only when the settings differ from the case's side.
        if (c.host != frame->settings.host) frame->Run(c.host ? CMD_HOST : CMD_EQUIP);
        p->iniEdit->setText(QString::fromStdString(c.ini));
        // A missing file is not read on editingFinished: that would raise the mistyped-path
        // warning as a second box and break the one-box check below.
        if (fs::exists(c.ini)) emit p->iniEdit->editingFinished();  // the section list of the file
        // An empty section leaves the choice to the panel.
        p->sectionBox->setCurrentText(QString::fromStdString(c.section));
        p->msgEdit->setText(QString::fromStdString(c.msg));
        p->startButton->click();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
        EXPECT_TRUE(boxes[0].text.startsWith(
            QString::fromUtf8("\n\n    シミュレーション開始処理でエラーが発生しました ") +
            QString::fromUtf8(c.stepText)))
            << boxes[0].text.toStdString();
        // The line that names the file, section or key at fault ends the text.
        ASSERT_FALSE(SimStartDetail().empty());
        // The last line of the box must be the detail that the start step recorded, so
        // SimStartDetail is read after the failure.
        EXPECT_TRUE(boxes[0].text.endsWith(QString::fromUtf8(SimStartDetail().c_str())))
            << boxes[0].text.toStdString();
        EXPECT_EQ(App().runState.load(), RUN_IDLE);
        EXPECT_EQ(p->msgEdit->text().toStdString(), c.msg);  // a path taken from the file is removed again
        // Waits up to 20000 ms so that the core has wound down before the next case starts.
        EXPECT_EQ(SimWaitState(SIM_STOPPED, 20000), SIM_STOPPED);
    }
}

// Starts as passive equipment on the example files. A console host then connects and selects, and
// the status panes, link label, colour and buttons are checked at each stage. Stop must then clear
// the panes and remove the message path taken from the file.
TEST_F(PanelTest, StartOnTheExampleFilesShowsSideLinkAndSelectedColourAgainstAPeer) {
    Open();
    ControlPanel* p = frame->panel;
    Start();  // equipment, section left empty
    // On failure, prints the first box text if start showed one.
    ASSERT_TRUE(Running()) << (boxes.empty() ? "" : boxes[0].text.toStdString());
    EXPECT_EQ(p->sectionBox->currentText(), QStringLiteral("EQUIP"));  // picked by the side
    EXPECT_EQ(p->msgEdit->text(), QStringLiteral("pelkara.sml"));      // MDMSSG, relative to the file
    // The status panes are filled asynchronously after start, so the test waits for them.
    ASSERT_TRUE(WaitUntil([&] { return frame->pane[1]->text() == QStringLiteral("EQUIP:HSMS-SS"); }));
    // The passive side shows the port that the scratch folder's ini gives.
    EXPECT_EQ(frame->pane[2]->text(), QString("Passive:%1").arg(scratch_->Port()));
    EXPECT_EQ(p->startButton->text(), QStringLiteral("Stop"));
    EXPECT_EQ(p->linkLabel->text(), QStringLiteral("Not connect"));
    EXPECT_FALSE(p->connectButton->isEnabled());  // passive: nothing to connect

    // The peer is a separate console program run in the scratch folder with the same ini and the
    // example scenario.
    console_test::Program host;
    ASSERT_TRUE(host.Start(console_test::ConsoleProgram(),
                           {"+h", "-c", "-i", scratch_->Ini(), "+s", "pelkara.ssl"},
                           scratch_->Dir().string()));
    // Connect and select can take up to 20 s. On failure, the label, the host's output and the
    // trace are printed together to show where the link stopped.
    ASSERT_TRUE(WaitUntil([&] { return p->linkLabel->text() == QStringLiteral("Selected"); }, 20000))
        << p->linkLabel->text().toStdString() << "\n"
        << host.Output() << "\n"
        << p->trace->toPlainText().toStdString();
    // The selected state paints the label in this colour; the enabling table expects
    // App().colors[0] for the same state.
    EXPECT_EQ(p->linkLabel->palette().color(QPalette::Window), QColor(100, 255, 100));
    EXPECT_EQ(p->connectButton->text(), QStringLiteral("Separate"));
    EXPECT_TRUE(p->deselectButton->isEnabled());
    EXPECT_TRUE(p->runButton->isEnabled());  // the example scenario has programs
    EXPECT_TRUE(WaitUntil(
        [&] { return p->trace->toPlainText().contains(QStringLiteral("STATUS: 992 : Selected")); }));
    // Once running, the first status pane begins with '@'.
    EXPECT_TRUE(frame->pane[0]->text().startsWith(QLatin1Char('@')));

    // The same button now reads Stop.
    p->startButton->click();  // Stop
    // Both the panel's run state and the core's status must settle.
    ASSERT_TRUE(
        WaitUntil([] { return App().runState.load() == RUN_IDLE && SimStatus() == SIM_STOPPED; }, 20000));
    EXPECT_TRUE(
        WaitUntil([&] { return frame->pane[1]->text().isEmpty() && frame->pane[2]->text().isEmpty(); }));
    EXPECT_EQ(p->linkLabel->text(), QStringLiteral("Not connect"));
    EXPECT_EQ(p->msgEdit->text(), QString());  // the path taken from MDMSSG is removed again
    EXPECT_TRUE(WaitUntil(
        [&] { return p->trace->toPlainText().contains(QStringLiteral("Pelkara SECS Simulator Stopped")); }));
}

// A scenario file with two programs is written. QUICK prints and ends, while WAITER prints and
// then sleeps. The test checks the Run button, the scenario Stop button, and a main Stop issued
// while WAITER still sleeps.
TEST_F(PanelTest, ScenarioRunsFromItsButtonAndAStopFirstEndsAWaitingScenario) {
    std::ofstream(scratch_->Path("run.ssl")) << "PROG QUICK\n    PRINT \"quick ran\"\nEND\n"
                                             << "PROG WAITER\n    PRINT \"waiting\"\n    SLEEP 600000\nEND\n";
    Open();
    ControlPanel* p = frame->panel;
    // Starts with the scenario just written.
    Start(false, "", "run.ssl");
    ASSERT_TRUE(Running());
    // Two PROG blocks give two program entries.
    ASSERT_EQ(p->programBox->count(), 2);
    std::unique_ptr<console_test::Program> host;
    // Run stays disabled until a host has selected the link, as the "selected" rows of the
    // enabling table require.
    ASSERT_TRUE(SelectedByHost(host));
    ASSERT_TRUE(WaitUntil([&] { return p->runButton->isEnabled(); }));

    p->programBox->setCurrentText(QStringLiteral("QUICK"));
    p->runButton->click();
    // Disabled at the click, before the scenario thread has even finished.
    EXPECT_FALSE(p->runButton->isEnabled());
    // Idle state alone is not enough; the thread must also have ended before Run is enabled again.
    ASSERT_TRUE(WaitUntil([&] { return p->ScenarioState() == SCN_IDLE && !p->ScenarioThreadRunning(); }));
    EXPECT_TRUE(WaitUntil([&] { return p->trace->toPlainText().contains(QStringLiteral("quick ran")); }));
    EXPECT_TRUE(p->runButton->isEnabled());

    // The scenario's stop button aborts a waiting scenario: no line keeps the mark of a next statement.
    p->programBox->setCurrentText(QStringLiteral("WAITER"));
    p->runButton->click();
    ASSERT_TRUE(WaitUntil([&] { return p->trace->toPlainText().contains(QStringLiteral("waiting")); }));
    // A mark of zero or more means the sequence view shows the statement being run.
    ASSERT_TRUE(WaitUntil([&] { return p->sequence->MarkedLine() >= 0; }));
    p->stopButton->click();
    ASSERT_TRUE(WaitUntil([&] { return p->ScenarioState() == SCN_IDLE && !p->ScenarioThreadRunning(); }));
    // -1 means that no line is marked after the abort.
    EXPECT_EQ(p->sequence->MarkedLine(), -1);
    for (const QString& line : p->sequence->toPlainText().split(QLatin1Char('\n')))
        EXPECT_FALSE(line.startsWith(QLatin1Char('>'))) << line.toStdString();

    // A scenario that waits: the stop asks it to end, then stops the simulation.
    const qsizetype seen = p->trace->toPlainText().count(QStringLiteral("waiting"));
    // Runs WAITER a third time. Its print is told apart from earlier ones by the count rising
    // above seen.
    p->runButton->click();
    ASSERT_TRUE(WaitUntil([&] { return p->trace->toPlainText().count(QStringLiteral("waiting")) > seen; }));
    // The scenario is still in SCN_RUN while it sleeps.
    ASSERT_EQ(p->ScenarioState(), SCN_RUN);
    p->startButton->click();  // Stop
    // Stop with a scenario running moves only to RUN_STOPPING at once; the simulation keeps
    // running until the scenario has ended.
    EXPECT_EQ(App().runState.load(), RUN_STOPPING);
    EXPECT_EQ(SimStatus(), SIM_RUNNING);  // not before the scenario has ended
    ASSERT_TRUE(
        WaitUntil([] { return App().runState.load() == RUN_IDLE && SimStatus() == SIM_STOPPED; }, 20000));
    EXPECT_FALSE(p->ScenarioThreadRunning());
    EXPECT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
}

// Drives Show with a made-up PanelState for each row, with no real link, and checks every control
// against the row. The link numbers follow the row names: 0 not connected, 1 connected, 2
// selecting, 3 selected, 4 deselecting, and 7 an unlisted state.
TEST_F(PanelTest, EnablingTablesOfEveryLinkKind) {
    Open();
    ControlPanel* p = frame->panel;
    // Mode flags are combined by OR. Going by the row names, a mode without HSMS is SECS-I.
    constexpr int HSMS = SIM_MODE_HSMS, GS = SIM_MODE_GS, ACT = SIM_MODE_ACTIVE;
    struct Case {
        const char* name;
        int mode, run, link, scenario;
        const char* linkText;
        int color;  // -1 normal, 0 Color00, 1 Color01
        const char* connectText;
        bool connect, select, deselect;
        // run_ is named so that it does not clash with the run field above.
        bool run_, stop, pause, step, programs;
    } cases[] = {
        {"active, not connected", HSMS | ACT, RUN_RUNNING, 0, SCN_IDLE, "Not connect", -1, "Connect", true,
         false, false, false, false, false, false, true},
        {"passive, not connected", HSMS, RUN_RUNNING, 0, SCN_IDLE, "Not connect", -1, "Connect", false, false,
         false, false, false, false, false, true},
        {"active, connected", HSMS | ACT, RUN_RUNNING, 1, SCN_IDLE, "Connected", 1, "Separate", true, true,
         false, false, false, false, false, true},
        {"passive, connected", HSMS, RUN_RUNNING, 1, SCN_IDLE, "Connected", 1, "Separate", true, false, false,
         false, false, false, false, true},
        {"SS active, selecting", HSMS | ACT, RUN_RUNNING, 2, SCN_IDLE, "Connected", 1, "Separate", false,
         false, false, false, false, false, false, true},
        {"GS active, selecting", HSMS | GS | ACT, RUN_RUNNING, 2, SCN_IDLE, "Connected", 1, "Separate", false,
         true, false, false, false, false, false, true},
        {"SS selected", HSMS | ACT, RUN_RUNNING, 3, SCN_IDLE, "Selected", 0, "Separate", true, false, true,
         true, false, false, true, true},
        {"GS selected", HSMS | GS | ACT, RUN_RUNNING, 3, SCN_IDLE, "Selected", 0, "Separate", true, true,
         true, true, false, false, true, true},
        {"GS deselecting", HSMS | GS | ACT, RUN_RUNNING, 4, SCN_IDLE, "Connected", 1, "Separate", true, true,
         false, false, false, false, false, true},
        {"other state", HSMS | ACT, RUN_RUNNING, 7, SCN_IDLE, "Not connect", -1, "Connect", false, false,
         false, false, false, false, false, true},
        {"stopping", HSMS | GS | ACT, RUN_STOPPING, 1, SCN_IDLE, "Connected", 1, "Separate", false, false,
         false, false, false, false, false, false},
        {"SECS-I running", GS, RUN_RUNNING, 3, SCN_IDLE, "Running", 0, "Connect", false, false, false, true,
         false, false, true, true},
        {"SECS-I not running", 0, RUN_RUNNING, 0, SCN_IDLE, "Not running", -1, "Connect", false, false, false,
         false, false, false, false, true},
        {"scenario stop requested", HSMS, RUN_RUNNING, 3, SCN_STOP, "Selected", 0, "Separate", true, false,
         true, false, false, false, false, false},
        {"scenario running", HSMS, RUN_RUNNING, 3, SCN_RUN, "Selected", 0, "Separate", true, false, true,
         false, true, true, false, false},
        {"scenario stepping", HSMS, RUN_RUNNING, 3, SCN_STEP, "Selected", 0, "Separate", true, false, true,
         false, true, false, false, false},
        {"scenario paused", HSMS, RUN_RUNNING, 3, SCN_PAUSE, "Selected", 0, "Separate", true, false, true,
         true, true, false, true, false},
        {"idle", HSMS, RUN_IDLE, LINK_NONE, SCN_IDLE, "Not connect", -1, "Connect", false, false, false,
         false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PanelState s;
        s.mode = c.mode;
        s.run = c.run;
        s.link = c.link;
        s.scenario = c.scenario;
        // Programs exist only while running, so the idle row has none.
        s.programs = c.run != RUN_IDLE;
        // Every row has a scenario path, so the scenario buttons depend on the other fields alone.
        s.scenarioPath = true;
        p->Show(s);
        EXPECT_EQ(p->linkLabel->text().toStdString(), c.linkText);
        // The normal colour is read from the application palette, not fixed.
        const QColor normal = QApplication::palette().color(QPalette::Window);
        EXPECT_EQ(p->linkLabel->palette().color(QPalette::Window),
                  c.color < 0 ? normal : App().colors[c.color]);
        EXPECT_EQ(p->connectButton->text().toStdString(), c.connectText);
        EXPECT_EQ(p->connectButton->isEnabled(), c.connect);
        EXPECT_EQ(p->selectButton->isEnabled(), c.select);
        EXPECT_EQ(p->deselectButton->isEnabled(), c.deselect);
        EXPECT_EQ(p->runButton->isEnabled(), c.run_);
        EXPECT_EQ(p->stopButton->isEnabled(), c.stop);
        EXPECT_EQ(p->pauseButton->isEnabled(), c.pause);
        EXPECT_EQ(p->stepButton->isEnabled(), c.step);
        EXPECT_EQ(p->programBox->isEnabled(), c.programs);
        // Run state: the start button, the file choices and the device box.
        EXPECT_EQ(p->startButton->text(),
                  c.run == RUN_IDLE ? QStringLiteral("Start") : QStringLiteral("Stop"));
        // In the stopping row, the start button shows Stop and is disabled, the ini button is off,
        // and the ini field is read-only.
        EXPECT_EQ(p->startButton->isEnabled(), c.run != RUN_STOPPING);
        EXPECT_EQ(p->iniButton->isEnabled(), c.run == RUN_IDLE);
        EXPECT_EQ(p->iniEdit->isReadOnly(), c.run != RUN_IDLE);
        // The device box is enabled in every row except idle, the stopping row included.
        EXPECT_EQ(p->deviceBox->isEnabled(), c.run != RUN_IDLE);
        // Reload works only while running with no scenario active; the paused row therefore
        // disables it.
        EXPECT_EQ(p->reloadMsgButton->isEnabled(), c.run == RUN_RUNNING && c.scenario == SCN_IDLE);
        // End is enabled in every row.
        EXPECT_TRUE(p->endButton->isEnabled());
    }
}

}  // namespace
}  // namespace gui_test
