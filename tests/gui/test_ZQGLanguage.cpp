// The window's languages: with English texts (PelkaraE, MainFrm/Lang=en or --lang en) no text that the
// window shows -- menus and their actions, labels, buttons, tool tips, titles, the owned windows, the
// dialogs and the message boxes -- holds a Japanese character; the default mode keeps the specified
// Japanese texts as they stand; the program name, the settings file and --lang choose in that order.
#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QToolButton>

#include "GuiTestKit.h"
#include "ZQGDialogs.h"
#include "ZQGExTrace.h"
#include "ZQGViews.h"
#include "ZQWString.h"

namespace gui_test {
namespace {

// Kana, CJK punctuation and ideographs, full-width and half-width forms.
bool HasJapanese(const QString& s) {
    for (const QChar c : s) {
        const char16_t u = c.unicode();
        if ((u >= 0x3000 && u <= 0x30FF) || (u >= 0x3400 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF) ||
            (u >= 0xFF00 && u <= 0xFFEF))
            return true;
    }
    return false;
}

// Every text a user sees on a window and its children: titles, tool tips, captions of buttons,
// labels and group boxes, the actions of its menus, column headers. Data (file names, trace lines,
// the definitions in the tree) is not walked.
std::vector<QString> ShownTexts(QWidget* root) {
    std::vector<QString> out;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        out.push_back(w->windowTitle());
        out.push_back(w->toolTip());
        if (auto* b = qobject_cast<QAbstractButton*>(w)) out.push_back(b->text());
        if (auto* l = qobject_cast<QLabel*>(w)) out.push_back(l->text());
        if (auto* g = qobject_cast<QGroupBox*>(w)) out.push_back(g->title());
        if (auto* m = qobject_cast<QMenu*>(w)) out.push_back(m->title());
        if (auto* h = qobject_cast<QHeaderView*>(w); h && h->model())
            for (int i = 0; i < h->count(); ++i)
                out.push_back(h->model()->headerData(i, h->orientation()).toString());
        for (QAction* a : w->actions()) {
            out.push_back(a->text());
            out.push_back(a->toolTip());
            if (a->menu()) out.push_back(a->menu()->title());
        }
    }
    for (QAction* a : root->findChildren<QAction*>()) out.push_back(a->text());
    return out;
}

void ExpectEnglish(QWidget* root, const char* what) {
    for (const QString& t : ShownTexts(root)) EXPECT_FALSE(HasJapanese(t)) << what << ": " << t.toStdString();
}

// The program's start with this name and these arguments.
void Init(const std::string& name, std::vector<std::string> args = {}) {
    args.insert(args.begin(), name);
    std::vector<char*> p;
    for (std::string& a : args) p.push_back(a.data());
    p.push_back(nullptr);
    ASSERT_TRUE(GuiInit(int(args.size()), p.data()));
}

using LanguageTest = FrameTest;

TEST_F(LanguageTest, EnglishWindowMenusDialogsAndBoxesHoldNoJapanese) {
    Open({"--lang", "en", "+e"});
    ASSERT_TRUE(App().english);
    ExpectEnglish(frame, "main window");
    EXPECT_EQ(frame->Command(CMD_EXIT)->text().toStdString(), "E&xit");
    EXPECT_EQ(frame->Command(CMD_XTRACE)->text().toStdString(), "E&xtended communication trace");

    // The owned windows.
    frame->Run(CMD_XTRACE);
    ASSERT_TRUE(frame->exTrace);
    ExpectEnglish(frame->exTrace, "extended trace");
    frame->Run(CMD_ERRORLIST);
    ASSERT_NE(frame->errorList, nullptr);
    ExpectEnglish(frame->errorList, "error list");
    EXPECT_FALSE(HasJapanese(frame->errorList->edit->toPlainText()));

    // The dialogs, as the tree and the commands build them.
    ZQSSItem row{};
    StrCopyField(row.name, "MDLN");
    row.form = 0x41;  // ASCII
    row.esize = 1;
    row.count = 4;
    row.maxc = 40;
    row.value = {'M', 'D', 'L', 'N', 0};
    EditDialog edit(frame, row);
    ExpectEnglish(&edit, "edit dialog");
    GuiReplyList list;
    list.entries = {"S1F2 : S1F2", "Reject"};
    ReplyDialog reply(frame, 0x0101, "S1F1", list);
    ExpectEnglish(&reply, "reply dialog");
    MessageHeader header{};
    TcpSendOptions options{};
    int length = 0;
    SendDialog send(frame, &header, &options, &length, 100, true);
    ExpectEnglish(&send, "send dialog");
    StatusDialog status(frame, STATUS_SELECT, StatusFields{});
    ExpectEnglish(&status, "status dialog");
    AboutDialog about(frame);
    ExpectEnglish(&about, "about box");

    // Message boxes: a start without a file, the texts of every failed start step, the tree's errors.
    frame->panel->iniEdit->clear();
    frame->panel->startButton->click();
    ASSERT_FALSE(boxes.empty());
    for (const Box& b : boxes) EXPECT_FALSE(HasJapanese(b.caption + b.text)) << b.text.toStdString();
    for (int step = 0; step <= 16; ++step) {
        const QString t = QCoreApplication::translate("ControlPanel", GuiStartStepText(step));
        EXPECT_FALSE(HasJapanese(t)) << step << ": " << t.toStdString();
    }
    EXPECT_EQ(QCoreApplication::translate("MsgView", "送信").toStdString(), "Send");
    EXPECT_EQ(QCoreApplication::translate("Pelkara", "はい(&Y)").toStdString(), "YES(&Y)");
}

TEST_F(LanguageTest, DefaultModeKeepsTheSpecifiedTexts) {
    Open({"+e"});
    ASSERT_FALSE(App().english);
    const std::pair<int, const char*> cases[] = {
        {CMD_EXIT, "アプリケーションの終了(&X)"},     {CMD_SAVE_LAYOUT, "位置･ｻｲｽﾞ保存(&P)"},
        {CMD_DESELECT_REQ, "Deslect request (&D)"},   {CMD_AUTORES_TRACE, "AutoRes() トレース(&A)"},
        {CMD_ABOUT, "バージョン情報 Pelkara(&A)..."}, {CMD_TRACE_END_BAR, "最終行表示(&B)"},
    };
    for (const auto& [id, text] : cases) EXPECT_EQ(frame->Command(id)->text().toStdString(), text) << id;
    EXPECT_EQ(frame->panel->iniButton->text().toStdString(), "動作条件");
    EXPECT_EQ(frame->panel->scenarioLabel->text().toStdString(), "シナリオ");
    EXPECT_EQ(frame->panel->runButton->toolTip().toStdString(), "スクリプト開始");
    EXPECT_EQ(QCoreApplication::translate("Pelkara", "はい(&Y)").toStdString(), "はい(&Y)");
}

TEST_F(LanguageTest, ProgramNameThenSettingsThenCommandLineChooseTheTexts) {
    struct Case {
        const char* name;
        const char* lang;  // MainFrm/Lang of the settings file, "" none
        std::vector<std::string> args;
        bool english;
    };
    const Case cases[] = {
        {"Pelkara", "", {}, false},
        {"PelkaraE", "", {}, true},
        {"/opt/bin/pelkarae", "", {}, true},
        {"PelkaraE", "ja", {}, false},
        {"Pelkara", "en", {}, true},
        {"Pelkara", "en", {"--lang", "ja"}, false},
        {"PelkaraE", "", {"--lang=ja"}, false},
        {"Pelkara", "", {"--lang=en"}, true},
    };
    for (const Case& c : cases) {
        const bool e = GuiEnglishProgram(c.name);
        std::ofstream(scratch_->ConfigDir() + "/" + GuiSettingsFileName(e))
            << "[MainFrm]\nLang=" << c.lang << "\n";
        Init(c.name, c.args);
        EXPECT_EQ(App().english, c.english) << c.name << " " << c.lang;
        EXPECT_EQ(QCoreApplication::translate("MainFrame", "ファイル(&F)").toStdString(),
                  c.english ? "&File" : "ファイル(&F)");
    }
    // A language that is neither: the usage, and the program ends.
    std::vector<std::string> bad{"Pelkara", "--lang", "fr"};
    std::vector<char*> p;
    for (std::string& a : bad) p.push_back(a.data());
    EXPECT_FALSE(GuiInit(int(bad.size()), p.data()));
    ASSERT_FALSE(boxes.empty());
    EXPECT_NE(boxes.back().text.toStdString().find("--lang takes en or ja, not 'fr'"), std::string::npos);
    GuiSetLanguage(false);
}

}  // namespace
}  // namespace gui_test
