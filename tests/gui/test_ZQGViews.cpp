// Views and dialogs: the trace view's trimming and follow rule, the data view's cell edits reaching
// the scenario variables (and its refresh sparing the cell being edited), the edit dialog, and with a
// console peer: the reply dialog's candidates, Reject with its status dialog, an item edited in the
// tree and sent, the sequence view's mark, the extended trace window and the error-code list; last,
// the trace view under a sustained load of display lines.
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTableWidget>
#include <QTextBlock>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "GuiTestKit.h"
#include "ZQGDialogs.h"
#include "ZQGExTrace.h"
#include "ZQGTrace.h"
#include "ZQGViews.h"
#include "ZQSAppSScr.h"
#include "ZQSMssg.h"

namespace gui_test {
namespace {

using ViewTest = FrameTest;

QString Lines(int from, int count) {
    QString s;
    for (int i = from; i < from + count; ++i) s += QString::asprintf("line %06d\r\n", i);
    return s;
}

TEST(GuiTraceView, TrimsInBlocksUnlessHeldAndFollowsOnlyAtTheEnd) {
    TraceView view;
    view.resize(400, 300);
    view.show();
    view.Append(Lines(0, 10000));
    EXPECT_EQ(view.LineCount(), 10000);
    view.Append(Lines(10000, 1));  // the 10001st line drops the first 1000
    EXPECT_EQ(view.LineCount(), 9001);
    EXPECT_TRUE(view.toPlainText().startsWith(QStringLiteral("line 001000\n")));
    EXPECT_EQ(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());  // followed

    // Held scroll bar: no trimming; the next append after the release trims.
    view.Append(Lines(10001, 999));
    EXPECT_EQ(view.LineCount(), 10000);
    view.verticalScrollBar()->setSliderDown(true);
    view.Append(Lines(11000, 500));
    EXPECT_EQ(view.LineCount(), 10500);
    view.verticalScrollBar()->setSliderDown(false);
    view.Append(Lines(11500, 1));
    EXPECT_EQ(view.LineCount(), 9501);

    // Scrolled up by the operator: it stays where it is.
    view.verticalScrollBar()->setValue(100);
    view.Append(Lines(11501, 10));
    EXPECT_EQ(view.verticalScrollBar()->value(), 100);
    view.ScrollToEnd();
    view.Append(Lines(11511, 10));
    EXPECT_EQ(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());

    // A batch longer than the limit (the window thread was stalled): the same lines remain as if all of
    // it had been appended and trimmed, and the view still follows the end.
    view.Append(Lines(20000, 25000));  // 9521 + 25000 lines: 25000 dropped
    EXPECT_EQ(view.LineCount(), 9521);
    EXPECT_TRUE(view.toPlainText().startsWith(QStringLiteral("line 035479\n")));
    EXPECT_TRUE(view.toPlainText().endsWith(QStringLiteral("line 044999\n")));
    EXPECT_EQ(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());

    view.Clear();
    EXPECT_EQ(view.LineCount(), 0);
}

TEST(GuiTraceView, MixedTextKeepsItsColumns) {
    // The error list and the trace mix Japanese and ASCII: a full-width character takes two columns,
    // a blank one, in the one font of the views (fonts-noto-cjk, scripts/setup.sh).
    const QFontMetrics fm(GuiFixedFont());
    const int column = fm.horizontalAdvance(QLatin1Char(' '));
    EXPECT_EQ(fm.horizontalAdvance(QStringLiteral("E_NOENT")), 7 * column);
    EXPECT_EQ(fm.horizontalAdvance(QString::fromUtf8("デバイスＩＤ指定エラー")), 22 * column);
    EXPECT_EQ(fm.horizontalAdvance(QString::fromUtf8("    指定 .ini")), 13 * column);
}

TEST(GuiTraceView, FindsHighlightsSavesAndHasTheUsualShortcuts) {
    TraceView view;
    view.resize(600, 300);
    view.show();
    view.Append(QStringLiteral("> S1F1 W\r\n< S1F2\r\n> S6F11 W\r\n< S6F12\r\n> S1F1 W\r\n"));
    // The next match, wrapping at the end; the previous one; every match highlighted.
    ASSERT_TRUE(view.FindText(QStringLiteral("S1F1")));
    EXPECT_EQ(view.textCursor().blockNumber(), 0);
    ASSERT_TRUE(view.FindText(QStringLiteral("S1F1")));
    EXPECT_EQ(view.textCursor().blockNumber(), 4);
    ASSERT_TRUE(view.FindText(QStringLiteral("S1F1")));
    EXPECT_EQ(view.textCursor().blockNumber(), 0);
    ASSERT_TRUE(view.FindText(QStringLiteral("S1F1"), true));
    EXPECT_EQ(view.textCursor().blockNumber(), 4);
    EXPECT_EQ(view.extraSelections().size(), 2);
    EXPECT_FALSE(view.FindText(QStringLiteral("S9F9")));
    // Save as: the text as it stands.
    const std::string file = ::testing::TempDir() + "trace_saved.txt";
    ASSERT_TRUE(view.WriteTo(QString::fromStdString(file)));
    EXPECT_EQ(ReadFile(file), "> S1F1 W\n< S1F2\n> S6F11 W\n< S6F12\n> S1F1 W\n");
    std::remove(file.c_str());
    EXPECT_FALSE(view.WriteTo(QStringLiteral("/nonexistent-folder/x.txt")));
    // Ctrl+F, F3, Shift+F3, Ctrl+C, Ctrl+A and Ctrl+S are the view's own.
    std::vector<QKeySequence> keys;
    for (QAction* a : view.actions()) keys.push_back(a->shortcut());
    for (QKeySequence::StandardKey k :
         {QKeySequence::Find, QKeySequence::FindNext, QKeySequence::FindPrevious, QKeySequence::Copy,
          QKeySequence::SelectAll, QKeySequence::Save})
        EXPECT_NE(std::find(keys.begin(), keys.end(), QKeySequence(k)), keys.end())
            << QKeySequence(k).toString().toStdString();
    view.selectAll();
    EXPECT_EQ(view.textCursor().selectedText().size(), view.toPlainText().size());
}

TEST(GuiDataView, VariablesLinesBreakBetweenFieldsWhenNarrow) {
    const auto chars = [](const QString& t) { return int(t.size()); };
    struct Case {
        const char* text;
        int room;
        const char* shown;
    } cases[] = {
        {"Variables   !DV=0x0001   !CD=S1F1", 80, "Variables   !DV=0x0001   !CD=S1F1"},
        {"Variables   !DV=0x0001   !CD=S1F1", 25, "Variables   !DV=0x0001\n!CD=S1F1"},
        {"Variables   !DV=0x0001   !CD=S1F1", 5, "Variables\n!DV=0x0001\n!CD=S1F1"},
        {"!ER= 0( 0)  !DX=    -1   !MN=a b", 22, "!ER= 0( 0)  !DX=    -1\n!MN=a b"},
        {"!SX=0x00000000  !MN=x!y", 10, "!SX=0x00000000\n!MN=x!y"},  // a '!' inside a value is no field
    };
    for (const Case& c : cases)
        EXPECT_EQ(GuiFitFields(QString::fromUtf8(c.text), chars, c.room).toStdString(), c.shown) << c.text;
}

TEST(GuiDataView, CellEditsReachTheVariablesAndTheRefreshSparesTheEditedCell) {
    DataView view;
    view.resize(800, 400);
    view.show();
    struct Case {
        int row, column;
        const char* typed;
        const char* shown;  // after the next refresh
    } cases[] = {
        {5, 1, " 123 ", "       123"},        {6, 2, "ff", "0x000000ff"},
        {7, 1, "letters", "         0"},      {8, 3, "2.5", "2.50000000e+00"},
        {9, 4, "  some text  ", "some text"},
    };
    for (const Case& c : cases) view.grid->item(c.row, c.column)->setText(QString::fromUtf8(c.typed));
    ScrVariables v;
    ASSERT_EQ(ScrGetVariables(&v), 0);
    EXPECT_EQ(v.integer[5], 123);
    EXPECT_EQ(v.integer[6], 255);
    EXPECT_EQ(v.integer[7], 0);
    EXPECT_EQ(v.real[8], 2.5);
    EXPECT_STREQ(v.str[9], "some text");
    view.Refresh();
    for (const Case& c : cases)
        EXPECT_EQ(view.grid->item(c.row, c.column)->text().trimmed(), QString::fromUtf8(c.shown).trimmed())
            << c.row << "," << c.column;
    EXPECT_EQ(view.grid->item(6, 1)->text().trimmed(), QStringLiteral("255"));  // the same variable

    // A cell being edited keeps its text; the others follow the variables.
    view.grid->setCurrentCell(5, 1);
    view.grid->editItem(view.grid->item(5, 1));
    ASSERT_TRUE(view.grid->Editing());
    ASSERT_EQ(ScrSetVariable(1, 5, "77"), 0);
    view.Refresh();
    EXPECT_EQ(view.grid->item(5, 1)->text().trimmed(), QStringLiteral("123"));
    EXPECT_EQ(view.grid->item(5, 2)->text(), QStringLiteral("0x0000004d"));
    EXPECT_TRUE(view.line[0]->text().startsWith(QStringLiteral("Variables   !DV=0x")));
}

TEST(GuiEditDialog, ReadsTheValueAndClampsTheCount) {
    ZQSSItem row;
    std::snprintf(row.name, sizeof row.name, "ECID");
    row.form = MSSG_U1;
    row.esize = 1;
    row.minc = 1;
    row.maxc = 2;
    row.count = 1;
    row.value = {9};
    row.vset = 1;
    EditDialog d(nullptr, row);
    EXPECT_EQ(d.valueEdit->toPlainText(), QStringLiteral("9"));
    EXPECT_EQ(d.allowedLabel->text(), QStringLiteral("(1..2)"));
    d.valueEdit->setPlainText(QStringLiteral("x1F,0x20,7"));
    d.ReadValue();
    EXPECT_EQ(d.valueEdit->toPlainText(), QStringLiteral("31,32"));
    EXPECT_EQ(d.countEdit->text(), QStringLiteral("2"));
    d.countEdit->setText(QStringLiteral("9"));
    d.NormalizeCount();
    EXPECT_EQ(d.countEdit->text(), QStringLiteral("2"));
    d.Set();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(d.Count(), 2);
    EXPECT_EQ(d.Bytes(), (std::vector<std::uint8_t>{0x1F, 0x20}));
}

// The index of the message of that name that `side` (1 host, 2 equipment) sends.
QString DumpTree(QTreeWidgetItem* n, int depth = 0) {
    QString s = QString(depth * 2, QLatin1Char(' ')) + n->text(0) + QLatin1Char('\n');
    for (int i = 0; i < n->childCount(); ++i) s += DumpTree(n->child(i), depth + 1);
    return s;
}

int MessageIndex(const char* name, int side) {
    const ZQSSInfo& info = App().info;
    for (int i = 0; i < info.mssgCount; ++i)
        if (std::strcmp(info.messages[std::size_t(i)].data(), name) == 0 &&
            (info.mflags[std::size_t(i)] & side))
            return i;
    return -1;
}

TEST_F(ViewTest, ReplyDialogListsTheCandidatesAndRejectAsksForItsStatus) {
    Open();
    Start();  // equipment, automatic reply off
    ASSERT_TRUE(Running());
    std::unique_ptr<console_test::Program> host;
    ASSERT_TRUE(SelectedByHost(host));

    // First S1F1: the candidates; the suggested S1F2 is chosen.
    std::vector<std::string> entries;
    int selected = -2;
    QString received;
    GuiSetDialogHook([&](QDialog* d) {
        auto* r = dynamic_cast<ReplyDialog*>(d);
        if (!r) return int(QDialog::Rejected);
        received = r->receivedLabel->text();
        for (int i = 0; i < r->list->count(); ++i) entries.push_back(r->list->item(i)->text().toStdString());
        selected = r->list->currentRow();
        r->Choose();
        return r->result();
    });
    host->Lines({"2", "1,1"});
    ASSERT_TRUE(Saw(*host, "S1F2 ")) << host->Output();
    const std::vector<std::string> want = {"S1F2     : S1F2   [#2 E]",
                                           "S1F2     : S1F2   [#3 H]",
                                           "S1F0",
                                           "S9F1",
                                           "S9F3",
                                           "S9F5",
                                           "S9F7",
                                           "S9F9",
                                           "S9F11",
                                           "Reject"};
    // The direction check is off: both S1F2 definitions, told apart by their number and side.
    EXPECT_EQ(entries, want);
    EXPECT_EQ(selected, 0);
    EXPECT_EQ(received, QStringLiteral("S1F1 [S1F1]"));

    // Second S1F1: Reject, the status dialog cancelled (the reply dialog comes back), then Reject with 3.
    std::vector<std::string> steps;
    GuiSetDialogHook([&](QDialog* d) {
        if (auto* r = dynamic_cast<ReplyDialog*>(d)) {
            steps.push_back("reply");
            r->list->setCurrentRow(r->list->count() - 1);
            r->Choose();
            return r->result();
        }
        auto* s = dynamic_cast<StatusDialog*>(d);
        if (!s) return int(QDialog::Rejected);
        steps.push_back(s->edit[1]->isEnabled() ? "status editable" : "status only");
        if (steps.size() == 2) return int(QDialog::Rejected);
        s->edit[0]->setText(QStringLiteral("3"));
        for (QPushButton* b : s->findChildren<QPushButton*>())
            if (b->text() == QString::fromUtf8("送信")) b->click();
        return s->result();
    });
    const std::size_t mark = host->Size();
    host->Lines({"2", "1,1"});
    ASSERT_TRUE(Saw(*host, "Rejected (3)", 15000, mark)) << host->Output();
    EXPECT_EQ(steps, (std::vector<std::string>{"reply", "status only", "reply", "status only"}));
    EXPECT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
}

TEST_F(ViewTest, ItemEditedInTheTreeIsSentAndTheSequenceViewMarksTheProgram) {
    Open();
    Start();
    ASSERT_TRUE(Running());
    ControlPanel* p = frame->panel;
    std::unique_ptr<console_test::Program> host = std::make_unique<console_test::Program>();
    ASSERT_TRUE(host->Start(console_test::ConsoleProgram(),
                            {"+h", "-c", "-l", "-i", scratch_->Ini(), "+s", "pelkara.ssl"},
                            scratch_->Dir().string()));
    ASSERT_TRUE(WaitUntil([&] { return p->LinkState() == LINK_SELECTED; }, 20000));

    // The tree: one node per message; "!" marks what the equipment sends.
    const int m = MessageIndex("S1F13", 2);
    ASSERT_GE(m, 0);
    QTreeWidgetItem* node = p->tree->MessageNode(m);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->text(0), QStringLiteral("! S1F13"));
    ASSERT_EQ(node->childCount(), 1) << DumpTree(node).toStdString();  // the list, its two items below it
    QTreeWidgetItem* mdln = node->child(0)->child(0);
    ASSERT_NE(mdln, nullptr) << DumpTree(node).toStdString();
    EXPECT_EQ(mdln->text(0), QStringLiteral("A [10(0..20)]MDLN=\"PELKARA-EQ\""));

    GuiSetDialogHook([&](QDialog* d) {
        auto* e = dynamic_cast<EditDialog*>(d);
        if (!e) return int(QDialog::Rejected);
        e->valueEdit->setPlainText(QStringLiteral("EDITED"));
        e->Set();
        return e->result();
    });
    p->tree->Edit(mdln);
    EXPECT_EQ(mdln->text(0), QStringLiteral("A [6(0..20)]MDLN=\"EDITED\""));
    EXPECT_TRUE(p->tree->CanSend(m));
    p->tree->Send(m);
    EXPECT_TRUE(Saw(*host, "\"EDITED\"")) << host->Output();

    // Initialize puts the defined value back.
    p->tree->Reset(m);
    node = p->tree->MessageNode(m);
    EXPECT_EQ(node->child(0)->child(0)->text(0), QStringLiteral("A [10(0..20)]MDLN=\"PELKARA-EQ\""));

    // The sequence view holds the script; choosing a program marks its PROG line.
    EXPECT_TRUE(p->sequence->toPlainText().contains(QStringLiteral("PROG EQUIPMENT")));
    p->programBox->setCurrentText(QStringLiteral("HOST"));
    p->ChooseProgram();
    const int marked = p->sequence->MarkedLine();
    ASSERT_GE(marked, 0);
    const QString markedLine = p->sequence->document()->findBlockByNumber(marked).text();
    EXPECT_TRUE(markedLine.startsWith(QLatin1Char('>'))) << markedLine.toStdString();
    EXPECT_TRUE(markedLine.contains(QStringLiteral("PROG HOST"))) << markedLine.toStdString();
    EXPECT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
}

TEST_F(ViewTest, ExtendedTraceWindowShowsFilteredLinesAndTheErrorListHides) {
    Open();
    frame->Run(CMD_XTRACE);
    ASSERT_TRUE(frame->exTrace);
    ASSERT_TRUE(WaitUntil([&] { return frame->exTrace->Started() && frame->exTrace->isVisible(); }));
    // An owned window of the frame; the command stays enabled and, chosen again, raises the same one.
    EXPECT_EQ(frame->exTrace->parentWidget(), frame);
    EXPECT_TRUE(frame->exTrace->isWindow());
    EXPECT_TRUE(frame->Command(CMD_XTRACE)->isEnabled());
    EXPECT_TRUE(frame->Command(CMD_XTRACE)->isChecked());
    ExTraceWindow* const first = frame->exTrace;
    frame->Run(CMD_XTRACE);
    EXPECT_EQ(frame->exTrace, first);
    EXPECT_TRUE(frame->exTrace->Command(CMD_XT_SWITCH)->isChecked());
    int mode = 0;
    EXPECT_EQ(SimGetExTrace(&mode), 1);
    EXPECT_EQ(mode, 0x83FF);
    frame->exTrace->Run(CMD_XT_MODE_FIRST + 10);  // "その他" off
    SimGetExTrace(&mode);
    EXPECT_EQ(mode, 0x03FF);

    Start();
    ASSERT_TRUE(Running());
    std::unique_ptr<console_test::Program> host;
    ASSERT_TRUE(SelectedByHost(host));
    EXPECT_TRUE(WaitUntil([&] { return frame->exTrace->view->LineCount() > 0; }, 10000));

    // Closed: it stops the lines, and the settings say it was open no more.
    frame->exTrace->close();
    EXPECT_TRUE(WaitUntil([&] { return frame->exTrace.isNull(); }));
    EXPECT_EQ(SimGetExTrace(&mode), 0);
    EXPECT_FALSE(frame->settings.xtrace);

    frame->Run(CMD_ERRORLIST);
    ASSERT_NE(frame->errorList, nullptr);
    EXPECT_TRUE(frame->errorList->isVisible());
    EXPECT_TRUE(frame->errorList->edit->toPlainText().contains(QStringLiteral("E_NOENT")));
    frame->errorList->close();
    EXPECT_FALSE(frame->errorList->isVisible());  // hidden, not destroyed
    frame->Run(CMD_ERRORLIST);
    EXPECT_TRUE(frame->errorList->isVisible());
}

TEST_F(ViewTest, TraceViewStaysResponsiveUnderTenThousandLinesASecond) {
    // The load of the requirement: 10,000 display lines a second from a core thread. Seconds of it
    // here (PELKARA_STRESS_SECONDS sets the length, 60 for the full minute).
    const char* env = std::getenv("PELKARA_STRESS_SECONDS");
    const int seconds = env ? std::max(1, std::atoi(env)) : 3;
    Open();
    TraceView* trace = frame->panel->trace;
    std::atomic<bool> done{false};
    std::atomic<long> produced{0};
    std::thread producer([&] {
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        char line[128];
        for (int tick = 0; tick < seconds * 100; ++tick) {
            for (int i = 0; i < 100; ++i) {  // 100 lines every 10 ms
                std::snprintf(line, sizeof line,
                              "> 120000.000: RECEIVE : LEN:  10 DEV:0x0001 W S1F1 XID:%08ld\r\n",
                              produced.load());
                BridgeDisplay(0, line);
                produced.fetch_add(1);
            }
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (tick + 1)));  // the pace
        }
        done.store(true);
    });
    // The window thread meanwhile: the most processor time it spent between two turns of a 10 ms
    // timer, that is in one turn of work. (Wall-clock gaps also count the time a loaded machine gives
    // the thread no processor at all, which says nothing about the window.)
    auto cpuMs = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    };
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, worstWall = 0;
    qint64 lastCpu = cpuMs(), worst = 0;
    QTimer probe;
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed(), cpu = cpuMs();
        worstWall = std::max(worstWall, now - last);
        worst = std::max(worst, cpu - lastCpu);
        last = now;
        lastCpu = cpu;
    });
    probe.start();
    const bool drained = WaitUntil(
        [&] {
            return done.load() && trace->document()->lastBlock().previous().text().endsWith(
                                      QString::asprintf("XID:%08ld", produced.load() - 1));
        },
        seconds * 1000 + 30000);
    probe.stop();
    producer.join();
    EXPECT_TRUE(drained) << "lines appended: " << trace->LineCount();
    EXPECT_LT(worst, 500) << "the window thread was busy for " << worst << " ms in one turn (longest gap "
                          << worstWall << " ms)";
    EXPECT_LE(trace->LineCount(), GUI_TRACE_LIMIT);
    EXPECT_LE(trace->document()->characterCount(),
              (GUI_TRACE_LIMIT + 10) * 80);  // memory flat after trimming
}

}  // namespace
}  // namespace gui_test
