// Rules of the front end without windows: the settings-file texts (placement, colours, the program
// name's English switch) and the prefill of the status dialog from the last-message registers.
#include <gtest/gtest.h>

#include "ZQGRules.h"

namespace {

// Bit 48 marks a register as set. Reg(0, 0) is therefore 1<<48, not 0, and the "nothing received"
// row passes a plain 0 instead.
constexpr std::uint64_t kSet = std::uint64_t(1) << 48;

std::uint64_t Reg(int session, std::uint32_t sysbytes) {
    // The session goes in bits 32-47, masked to 16 bits, and the system bytes in the low 32.
    // Reg(5, 0x00030004) gives 0x0001000500030004, which the select row expects as session 5,
    // source 3, transaction 4.
    return kSet | (std::uint64_t(session & 0xFFFF) << 32) | sysbytes;
}

TEST(GuiRules, SettingsTexts) {
    struct PosCase {
        const char* text;
        bool ok;
        int l, r, t, b;
    } pos[] = {
        {"10, 500, 20, 400", true, 10, 500, 20, 400},
        {" -5 ,1,2 , 3 ", true, -5, 1, 2, 3},
        {"10,500,20", false, 0, 0, 0, 0},
        {"10,500,20,400,1", false, 0, 0, 0, 0},
        {"a,b,c,d", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const PosCase& c : pos) {
        int l = 0, r = 0, t = 0, b = 0;
        EXPECT_EQ(GuiParsePos(c.text, l, r, t, b), c.ok) << c.text;
        // Each row is compared in formatted form, so spaces around the numbers do not matter.
        if (c.ok) EXPECT_EQ(GuiFormatPos(l, r, t, b), GuiFormatPos(c.l, c.r, c.t, c.b)) << c.text;
    }
    // The canonical text puts a comma and a space between the four numbers.
    EXPECT_EQ(GuiFormatPos(10, 500, 20, 400), "10, 500, 20, 400");

    struct ColorCase {
        const char* text;
        bool ok;
    } colors[] = {{"100,255,100", true}, {" 0 , 0 , 0", true}, {"256,0,0", false},
                  {"1,2", false},        {"-1,0,0", false},    {"1,2,3,4", false}};
    for (const ColorCase& c : colors) {
        int rgb[3] = {7, 7, 7};
        EXPECT_EQ(GuiParseColor(c.text, rgb), c.ok) << c.text;
        // The array starts at 7 so a failed parse is seen to leave it alone; only the first
        // element is checked.
        if (!c.ok) EXPECT_EQ(rgb[0], 7) << "a bad text leaves the default: " << c.text;
    }

    // Only the file name counts, not the folder, and it is matched without regard to case.
    EXPECT_TRUE(GuiEnglishProgram("/usr/bin/PelkaraE"));
    EXPECT_TRUE(GuiEnglishProgram("pelkarae.exe"));
    EXPECT_TRUE(GuiEnglishProgram("PELKARAEXTRA"));
    EXPECT_FALSE(GuiEnglishProgram("/opt/PelkaraE/Pelkara"));
    EXPECT_STREQ(GuiSettingsFileName(true), "PelkaraEWin.ini");
    EXPECT_STREQ(GuiSettingsFileName(false), "PelkaraWin.ini");

    GuiSettings s;
    // Bit 0x0001 gives host and 0x0004 gives autoReply. 0x4000 is not kept, so the word rebuilt
    // from the settings is 0x0005.
    GuiSettingsFromWord(0x0001 | 0x0004 | 0x4000, s);
    EXPECT_TRUE(s.host);
    EXPECT_TRUE(s.autoReply);
    EXPECT_FALSE(s.test);
    EXPECT_EQ(GuiOptionWord(s), 0x0005);
}

TEST(GuiRules, StatusDialogPrefill) {
    struct Case {
        const char* name;
        int kind;
        std::uint64_t r, s;
        bool gs;
        int lastDev, primary;
        int session, source, transaction;
    } cases[] = {
        {"linktest: control session, R's system bytes", STATUS_LINKTEST, Reg(0xFFFF, 0x00010002), 0, false, 1,
         1, 0xFFFF, 1, 2},
        {"select: R's session", STATUS_SELECT, Reg(5, 0x00030004), Reg(6, 0x00070008), false, 0, -1, 5, 3, 4},
        {"select, R session 0: the primary device", STATUS_SELECT, Reg(0, 0x00030004), 0, false, 0, 9, 9, 3,
         4},
        {"deselect, R session 0, primary 0: 0xFFFF", STATUS_DESELECT, Reg(0, 0), 0, false, 0, 0, 0xFFFF, 0,
         0},
        {"GS, R session 0xFFFF: the last primary's device", STATUS_REJECT, Reg(0xFFFF, 0x00010001), 0, true,
         12, 9, 12, 1, 1},
        {"GS, no last primary: the primary device", STATUS_REJECT, Reg(0xFFFF, 0x00010001), 0, true, 0, 9, 9,
         1, 1},
        {"GS, neither: 0xFFFF stays", STATUS_REJECT, Reg(0xFFFF, 0x00010001), 0, true, 0, 0, 0xFFFF, 1, 1},
        {"reject, nothing received: S's session and ids", STATUS_REJECT, 0, Reg(3, 0x00200021), false, 0, 0,
         3, 0x20, 0x21},
        {"R ids zero: S's ids", STATUS_REJECT, Reg(2, 0), Reg(3, 0x00200021), false, 0, 0, 2, 0x20, 0x21},
        {"R source id 0: R's pair all the same", STATUS_REJECT, Reg(1, 0x00000001), Reg(0xFFFF, 0x7FFF0001),
         false, 0, 0, 1, 0, 1},
    };
    for (const Case& c : cases) {
        // Every prefill leaves the status 0; only the session, source and transaction change
        // between rows.
        const StatusFields f = GuiStatusPrefill(c.kind, c.r, c.s, c.gs, c.lastDev, c.primary);
        EXPECT_EQ(f.status, 0) << c.name;
        EXPECT_EQ(f.session, c.session) << c.name;
        EXPECT_EQ(f.source, c.source) << c.name;
        EXPECT_EQ(f.transaction, c.transaction) << c.name;
    }
}

}  // namespace
