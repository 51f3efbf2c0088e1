// Main window: the settings file written at close and read back at the next start (placement, option
// word, the test mode that is never restored), the close procedure while a simulation runs, the
// commands that follow the run state, the +e commands, and the status dialog of the asynchronous
// control messages against a console peer.
#include <QAction>
#include <QActionGroup>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>

#include "../console/test_ConsoleKit.h"
#include "GuiTestKit.h"
#include "ZQGDialogs.h"
#include "ZQGExTrace.h"
#include "ZQGTrace.h"

namespace gui_test {
namespace {

using MainFrameTest = FrameTest;

TEST_F(MainFrameTest, SettingsFileHoldsPlacementAndOptionsAfterCloseAndRestoresThem) {
    Open();
    frame->Run(CMD_SAVE_LAYOUT);
    frame->Run(CMD_HOST);
    frame->Run(CMD_AUTOREPLY);
    frame->Run(CMD_LB_3);
    frame->setGeometry(10, 20, 690, 480);
    frame->panel->iniEdit->setText(QString::fromStdString(scratch_->Ini()));
    ASSERT_TRUE(frame->close());
    const std::string text = ReadFile(scratch_->SettingsFile());
    EXPECT_NE(text.find("[MainFrm]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nSave=1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nPos=10, 700, 20, 500\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nSetup=5\n"), std::string::npos) << text;  // HOST and automatic reply
    EXPECT_NE(text.find("\nLBSize=3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nPathIni=" + scratch_->Ini() + "\n"), std::string::npos) << text;
    delete frame;
    frame = nullptr;

    // The next start: the same window, side and options; test mode (0x4000) is not restored.
    std::string edited = text;
    edited.replace(edited.find("\nSetup=5\n"), 8, "\nSetup=16389");
    Settings(edited);
    Open();
    EXPECT_EQ(frame->geometry(), QRect(10, 20, 690, 480));
    EXPECT_TRUE(frame->settings.host);
    EXPECT_TRUE(frame->settings.autoReply);
    EXPECT_FALSE(frame->settings.test);
    EXPECT_EQ(frame->settings.lengthBytes, 3);
    EXPECT_TRUE(frame->Command(CMD_HOST)->isChecked());
    EXPECT_TRUE(frame->Command(CMD_LB_3)->isChecked());
    EXPECT_EQ(frame->panel->iniEdit->text().toStdString(), scratch_->Ini());
}

TEST_F(MainFrameTest, PlacementIsOnlyRestoredWithSaveBadColoursFallBackAndMissingFilesAreDropped) {
    Settings(
        "[MainFrm]\nSave=0\nPos=10, 500, 20, 400\n[Color]\nColor00=1,2\nColor01= 9, 8 "
        ",7\n[MainView]\nPathIni=" +
        scratch_->Ini() + "\nPathMsg=none.sml\nPathSeq=pelkara.ssl\n");
    Open();
    EXPECT_EQ(frame->panel->iniEdit->text().toStdString(), scratch_->Ini());
    EXPECT_EQ(frame->panel->msgEdit->text(), QString());                      // no such file: dropped
    EXPECT_EQ(frame->panel->seqEdit->text(), QStringLiteral("pelkara.ssl"));  // beside the .ini: kept
    EXPECT_EQ(frame->size(), QSize(GuiScaleX(852), GuiScaleY(614)));
    EXPECT_EQ(App().colors[0], QColor(100, 255, 100));  // not three numbers: the default
    EXPECT_EQ(App().colors[1], QColor(9, 8, 7));        // blanks removed
}

TEST_F(MainFrameTest, ClosingWhileRunningAsksAndClosesOnlyAfterTheStop) {
    Open();
    Start();
    ASSERT_TRUE(Running());
    EXPECT_FALSE(frame->Command(CMD_EXIT)->isEnabled());

    answer = QMessageBox::No;
    EXPECT_FALSE(frame->close());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, BoxIcon::Question);
    EXPECT_EQ(boxes[0].caption, QString::fromUtf8("確認"));
    EXPECT_EQ(boxes[0].text, QString::fromUtf8("シミュレーション中です\n停止処理をしないで終了しますか？\t"));
    EXPECT_TRUE(Running());
    EXPECT_FALSE(frame->Closed());

    answer = QMessageBox::Yes;
    EXPECT_FALSE(frame->close());  // not yet: the stop runs first
    EXPECT_NE(App().runState.load(), RUN_RUNNING);
    bool stoppedAtClose = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
            if (!frame->Closed()) return false;
            stoppedAtClose = SimStatus() == SIM_STOPPED;
            return true;
        },
        20000));
    EXPECT_TRUE(stoppedAtClose);
    EXPECT_FALSE(frame->isVisible());
    EXPECT_EQ(boxes.size(), 2u);  // asked once more, not again while waiting
    EXPECT_NE(ReadFile(scratch_->SettingsFile()).find("\nSetup="), std::string::npos);
}

TEST_F(MainFrameTest, CommandsFollowTheRunStateAndTheSpecialSwitch) {
    Open();
    EXPECT_EQ(frame->Command(CMD_AUTORES_TRACE), nullptr);  // only with +e
    EXPECT_EQ(frame->Command(CMD_CONTINUOUS), nullptr);
    EXPECT_TRUE(frame->Command(CMD_EXIT)->isEnabled());
    EXPECT_TRUE(frame->Command(CMD_HOST)->isEnabled());
    EXPECT_FALSE(frame->Command(CMD_STAT_SHOW)->isEnabled());

    // Automatic reply on switches test mode off, and test mode cannot be switched on while it is on.
    frame->Run(CMD_TEST);
    EXPECT_TRUE(frame->settings.test);
    frame->Run(CMD_AUTOREPLY);
    EXPECT_TRUE(frame->settings.autoReply);
    EXPECT_FALSE(frame->settings.test);
    frame->UpdateCommands();
    EXPECT_FALSE(frame->Command(CMD_TEST)->isEnabled());

    Start();
    ASSERT_TRUE(Running());
    frame->UpdateCommands();
    EXPECT_FALSE(frame->Command(CMD_EXIT)->isEnabled());
    EXPECT_FALSE(frame->Command(CMD_HOST)->isEnabled());
    EXPECT_FALSE(frame->Command(CMD_AUTOCONNECT)->isEnabled());
    EXPECT_FALSE(frame->Command(CMD_SELECT_RSP)->isEnabled());  // not connected
    EXPECT_TRUE(frame->Command(CMD_NO_SELECT_RSP)->isEnabled());
    frame->panel->startButton->click();  // Stop
    ASSERT_TRUE(
        WaitUntil([] { return App().runState.load() == RUN_IDLE && SimStatus() == SIM_STOPPED; }, 20000));
    delete frame;
    frame = nullptr;

    Open({"+e"});
    ASSERT_NE(frame->Command(CMD_AUTORES_TRACE), nullptr);
    ASSERT_NE(frame->Command(CMD_CONTINUOUS), nullptr);
    EXPECT_FALSE(frame->Command(CMD_CONTINUOUS)->isEnabled());
}

TEST_F(MainFrameTest, RejectStatusDialogIsPrefilledFromTheLastPrimaryAndSendsTheReason) {
    Open();
    Start();  // automatic reply off: the S1F1 below stays unanswered
    ASSERT_TRUE(Running());
    console_test::Program host;
    ASSERT_TRUE(host.Start(console_test::ConsoleProgram(),
                           {"+h", "-c", "-i", scratch_->Ini(), "+s", "pelkara.ssl"},
                           scratch_->Dir().string()));
    ASSERT_TRUE(WaitUntil([&] { return frame->panel->LinkState() == LINK_SELECTED; }, 20000));
    host.Lines({"2", "1,1"});  // S1F1 W
    ASSERT_TRUE(WaitUntil([&] { return SimLastPrimary().sf == 0x0101; }, 10000));
    const SimMessageRef last = SimLastPrimary();

    StatusFields shown{};
    GuiSetDialogHook([&](QDialog* d) {
        auto* s = dynamic_cast<StatusDialog*>(d);
        if (!s) return int(QDialog::Rejected);
        shown.status = s->edit[0]->text().toInt();
        shown.session = s->edit[1]->text().toInt(nullptr, 16);
        shown.source = s->edit[2]->text().toInt(nullptr, 16);
        shown.transaction = s->edit[3]->text().toInt(nullptr, 16);
        s->edit[0]->setText(QStringLiteral("4"));
        for (QPushButton* b : s->findChildren<QPushButton*>())
            if (b->text() == QString::fromUtf8("送信")) b->click();
        return s->result();
    });
    frame->UpdateCommands();
    ASSERT_TRUE(frame->Command(CMD_REJECT)->isEnabled());
    frame->Run(CMD_REJECT);
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.session, last.devid & 0xFFFF);
    EXPECT_EQ(shown.source, int(last.sysbytes >> 16));  // the peer's source id 0 too
    EXPECT_EQ(shown.transaction, int(last.sysbytes & 0xFFFF));
    EXPECT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
    // The peer sees the Reject with reason 4.
    const QString rejected =
        QString::asprintf("Rejected (4) XId=0x%04x.%04x", last.sysbytes >> 16, last.sysbytes & 0xFFFF);
    EXPECT_TRUE(Saw(host, rejected.toStdString())) << host.Output();

    // Every control message sent by a test command leaves its line in the trace and the status bar,
    // whatever the trace level.
    const QString rejectLine = QString::fromStdString(GuiControlSentLine("Reject message")).trimmed();
    EXPECT_TRUE(WaitUntil([&] { return frame->panel->trace->toPlainText().contains(rejectLine); }));
    frame->Run(CMD_LINKTEST_REQ);
    const QString linktest = QString::fromStdString(GuiControlSentLine("LinkTest Request")).trimmed();
    EXPECT_TRUE(WaitUntil([&] { return frame->panel->trace->toPlainText().contains(linktest); }));
    EXPECT_EQ(frame->pane[0]->text(), linktest);
    EXPECT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
}

TEST_F(MainFrameTest, OwnedWindowsAndRadioChoices) {
    Open();
    frame->Run(CMD_ERRORLIST);
    ASSERT_NE(frame->errorList, nullptr);
    EXPECT_EQ(frame->errorList->parentWidget(), frame);  // kept above the main window
    EXPECT_TRUE(frame->errorList->isWindow());
    EXPECT_FALSE(frame->errorList->isModal());
    // One-of-several choices are radio items and follow the settings.
    for (int id : {CMD_EQUIP, CMD_HOST, CMD_LB_AUTO, CMD_LB_2, CMD_LB_3}) {
        ASSERT_NE(frame->Command(id)->actionGroup(), nullptr) << id;
        EXPECT_TRUE(frame->Command(id)->actionGroup()->isExclusive()) << id;
    }
    frame->Run(CMD_LB_2);
    EXPECT_TRUE(frame->Command(CMD_LB_2)->isChecked());
    EXPECT_FALSE(frame->Command(CMD_LB_AUTO)->isChecked());
    frame->Command(CMD_LB_2)->trigger();  // the checked one chosen again stays chosen
    EXPECT_TRUE(frame->Command(CMD_LB_2)->isChecked());
    EXPECT_EQ(frame->settings.lengthBytes, 2);
    frame->Command(CMD_HOST)->trigger();
    EXPECT_TRUE(frame->Command(CMD_HOST)->isChecked());
    EXPECT_FALSE(frame->Command(CMD_EQUIP)->isChecked());
}

}  // namespace
}  // namespace gui_test
