// The scenario engine without a simulation: the tokenizer, logical lines and the loader's limits, the
// value rules and substitution, SET arithmetic, conditions, the output statements, whole programs run
// with ScrStep (control flow, nesting limits, "not found" ends) compared by their display lines, the
// step states, the operator input of "!<<", the data view accessors and the offline check.
//
// Every test loads its own text into the process's scenario area; the engine's waits are bounded to
// 0 ms here (ScrSetLimits), except where a test measures a wait itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestKit.h"
#include "ZQSAppSScr.h"

namespace {

using corekit::Collect;
using corekit::Take;

// Expectations are written with '|' and turned into SCR_SEP here so they stay readable.
std::string Sep(std::string s) {
    for (char& c : s)
        if (c == '|') c = SCR_SEP;
    return s;
}

// Each test gets the shared control and script areas, verbose output so the '!' statement trace
// lines appear, and no operator input source.
class Engine : public ::testing::Test {
  protected:
    void SetUp() override {
        SimAreas(&ca_, &sa_);
        ca_->display = Collect;
        ca_->options.store(SIM_OPT_VERBOSE);
        // Limits of {0, false} shorten the engine's waits; TearDown puts the default limits back.
        ScrSetLimits({0, false});
        ScrSetInput(nullptr);
        Take();
    }
    // Limits, input and the engine state are reset and the lines drained, so no program or
    // variable carries into the next test.
    void TearDown() override {
        ScrSetLimits({});
        ScrSetInput(nullptr);
        ScrReset();
        Take();
    }

    void Load(const std::string& text) {
        // A load must not fail; recvWait is cleared after every load.
        ASSERT_GE(ScrLoadText(*sa_, text), 0);
        sa_->recvWait.store(0);
    }

    // Loads the text, starts MAIN and steps it to its end (at most `steps` statements). The lines.
    std::vector<std::string> Run(const std::string& text, int steps = 2000) {
        Load(text);
        EXPECT_EQ(ScrStart(0, nullptr, "main"), 0);
        Take();
        int n = 0;
        while (n++ < steps && ScrStep(0, nullptr) >= 0) {
        }
        EXPECT_LE(n, steps) << "the program did not end";
        return Take();
    }

    // Executes statements of a running program (no text needed).
    void Exec(const std::string& line) {
        // running is set because ScrExecText does nothing outside a running program (see
        // StepStates).
        sa_->running.store(1);
        ScrExecText(line);
    }
    // These accessors read the variable arrays directly, without substitution, so unset values
    // show as SCR_INT_UNSET and similar markers.
    std::int64_t Int(int i) const { return sa_->ivar[i]; }
    double Real(int i) const { return sa_->rvar[i]; }
    std::string Str(int i) const { return sa_->svar[i]; }

    ZQSSCAcb* ca_ = nullptr;
    ZQSSSAcb* sa_ = nullptr;
};

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return corekit::HasLine(lines, line);
}

// Only the script output lines (blank line char), without the char.
std::vector<std::string> Output(const std::vector<std::string>& lines) {
    // Script output lines start with two blanks; they are kept with the blanks removed, and trace
    // and error lines are left out.
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.rfind("  ", 0) == 0) out.push_back(l.substr(2));
    return out;
}

// ---- lexical rules --------------------------------------------------------------------------------

TEST(ScrLexical, Tokenizer) {
    // Blanks around operators are dropped so "a = b + 1" becomes one field; quotes group words and
    // are removed; backslash escapes a blank or quote; commas, blanks and tabs separate fields,
    // and runs of them make one separator.
    struct Case {
        const char* line;
        const char* fields;  // '|' stands for the separator
    } cases[] = {
        {"SEND S1F1 MDLN = \"ab c\"", "SEND|S1F1|MDLN=ab c"},
        {"SET %1 = %2 + 1", "SET|%1=%2+1"},
        {"IF %1 >= 10 SET %2=1", "IF|%1>=10|SET|%2=1"},
        {"IF $1 != \"x, y\" THEN", "IF|$1!=x, y|THEN"},
        {"SET &1 = &2 * -3", "SET|&1=&2*-3"},
        {"PRINT a, b,,  c\t d", "PRINT|a|b|c|d"},
        {"SET %1 = 5 % 3 & 1", "SET|%1=5%3&1"},  // % and & before a blank are operators
        {"PRINT 100%", "PRINT|100%"},
        {"PRINT a\\ b \\\"q\\\"", "PRINT|a b|\"q\""},
        {"  RESV   S6F0 ;", "RESV|S6F0|;"},
        {"PRINT \"日本 語\" x", "PRINT|日本 語|x"},
        {"SET $1 == abc", "SET|$1==abc"},
        {"exec -x \"tool a >b & \" &", "exec|-x|tool a >b & |&"},  // a command line keeps its operators
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ScrTokenize(c.line), Sep(c.fields)) << c.line;
    // ScrFields keeps an empty field between two separators but gives no fields at all for an
    // empty string.
    EXPECT_EQ(ScrFields(Sep("a||b")), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(ScrFields("").empty());
}

TEST_F(Engine, LogicalLinesAndComments) {
    const auto lines =
        Run("PROG MAIN\n"
            "  PRINT one \\\n"
            "     two // comment\n"
            "  PRINT \"http://x\" // the quoted // is cut in the operand too\n"
            "  // PRINT never\n"
            "  PRINT a\\\\ b\r\n"
            "END\n");
    EXPECT_EQ(Output(lines), (std::vector<std::string>{"one two", "http:", "a\\ b"}));
    EXPECT_TRUE(Has(lines, "!    2: print   one two")) << "a continued line has the number of its first line";
    EXPECT_TRUE(Has(lines, "!    6: print   a\\ b"));
}

TEST_F(Engine, LoaderLimits) {
    // 10001 lines: the last is not loaded.
    std::string text;
    // The 10001st line exceeds the 10000-line limit; the load still returns 0 and lines past the
    // count read as empty text.
    for (int i = 1; i <= 10001; ++i) text += "// " + std::to_string(i) + "\n";
    ASSERT_EQ(ScrLoadText(*sa_, text), 0);
    EXPECT_EQ(sa_->lineCount.load(), 10000);
    EXPECT_EQ(ScrLineText(10000), "// 10000");
    EXPECT_EQ(ScrLineText(10001), "");

    // A line longer than 4095 bytes continues as the next stored line; the text area holds 1 MB.
    ASSERT_EQ(ScrLoadText(*sa_, std::string(5000, 'a') + "\nb\n"), 0);
    EXPECT_EQ(sa_->lineCount.load(), 3);
    EXPECT_EQ(ScrLineText(1).size(), 4095u);
    EXPECT_EQ(ScrLineText(2).size(), 905u);
    EXPECT_EQ(ScrLineText(3), "b");
    std::string big;
    // 300 lines of 4000 bytes do not fit; loading stops when the area is full, and the expected
    // count implies each such line takes 4002 bytes of it.
    for (int i = 0; i < 300; ++i) big += std::string(4000, 'x') + "\n";
    ASSERT_EQ(ScrLoadText(*sa_, big), 0);
    EXPECT_EQ(sa_->lineCount.load(), SIM_SCRIPT_TEXT / 4002);
    EXPECT_LE(sa_->text.size(), std::size_t(SIM_SCRIPT_TEXT));
}

TEST_F(Engine, ProgramsAndStart) {
    // PROG and PROGRAM both start programs and FUNC starts a function; the comment line before
    // them belongs to no unit.
    Load("// head\nPROG First\nEND\nFUNC F1\nEND\nPROGRAM second_one\nEND\n");
    SimName names[4];
    ASSERT_EQ(ScrPrograms(4, names), 2);
    EXPECT_STREQ(names[0].data(), "First");
    EXPECT_STREQ(names[1].data(), "second_one");
    std::vector<ScrUnit> units;
    ASSERT_EQ(ScrUnits(*sa_, units), 3);
    EXPECT_TRUE(units[1].function);
    EXPECT_EQ(units[1].line, 4);
    EXPECT_EQ(ScrStart(0, nullptr, "missing"), SCR_E_NOPROGRAM);
    // Program names match without regard to case; a step start returns 1 where a normal start
    // returns 0, and the program line and the uppercase name are recorded.
    EXPECT_EQ(ScrStart(SCR_START_STEP, nullptr, "SECOND_ONE"), 1);
    EXPECT_EQ(sa_->progLine.load(), 6);
    EXPECT_STREQ(sa_->progName, "SECOND_ONE");
}

// ---- values, substitution, SET --------------------------------------------------------------------

TEST_F(Engine, ValueRules) {
    Load("");
    // The first argument picks the family: 0 is $ (string), 1 is % (integer), 2 is & (real), as
    // DataViewAccess also shows.
    ScrSetVariable(1, 1, "5");
    ScrSetVariable(2, 1, "2.5");
    ScrSetVariable(0, 1, "x1F");
    ScrSetVariable(0, 2, "12abc");
    ScrSetVariable(1, 3, "1");
    ScrSetVariable(0, 12, "ab");
    struct Case {
        const char* operand;
        const char* str;
        std::int64_t i;
        double r;
    } cases[] = {
        {"%1", "5", 5, 5},
        {"-%1", "-5", -5, -5},
        {"%2", "0", 0, 0},  // unset
        {"&1", " 2.50000000e+00", 3, 2.5},
        {"-&1", " -2.50000000e+00", -3, -2.5},
        {"$1", "x1F", 31, 31},
        {"$2", "12abc", 12, 12},
        {"$[%3]", "x1F", 31, 31},
        {"%[100]", "0", 0, 0},  // outside 0-99
        {"0x10", "0x10", 16, 16},
        {"-x10", "-x10", -16, -16},
        {"1e3", "1e3", 1, 1000},
        {"abc", "abc", 0, 0},
        {"!!TM", "!!TM", 0, 0},
        {"!er", "0", 0, 0},
        {"!DX", "-1", 0, 0},  // -1: the default device, 0 as a number
        {"!CD", "S0F0", 0, 0},
    };
    // Reals print as " %.8e" with a leading blank and round to the nearest integer (2.5 gives 3,
    // -2.5 gives -3); strings read as numbers by their leading part, with an x prefix meaning hex
    // ("x1F" gives 31); "1e3" is 1 as an integer but 1000 as a real; and an index outside 0-99
    // reads as 0.
    for (const Case& c : cases) {
        EXPECT_EQ(ScrStrValue(c.operand), c.str) << c.operand;
        EXPECT_EQ(ScrIntValue(c.operand), c.i) << c.operand;
        EXPECT_DOUBLE_EQ(ScrRealValue(c.operand), c.r) << c.operand;
    }

    struct Sub {
        const char* text;
        const char* out;
    } subs[] = {
        {"v=%1 r=&1 s=$1", "v=5 r= 2.50000000e+00 s=x1F"},
        {"$$1 %%1 &&1 !!TM", "$1 %1 &1 !TM"},
        {"$123", "ab3"},  // at most two digits
        {"[%2][&2][$3]", "[][][]"},
        {"$[12]$[%3]$[150]", "abx1F"},
        {"!tm !ER !SF !CD", "!tm 0 0x0000 S0F0"},
        {"a$ 50% &x", "a$ 50% &x"},
    };
    // A doubled mark gives the mark itself; a reference takes at most two digits ("$123" is $12
    // followed by "3"); unset or out-of-range references become empty text, unlike ScrStrValue's
    // "0"; and a mark not followed by a reference stays as it is.
    for (const Sub& s : subs) EXPECT_EQ(ScrSubstitute(s.text), s.out) << s.text;
    // A limit of 4 keeps 3 characters of the result.
    EXPECT_EQ(ScrSubstitute("abcdef", 4), "abc");
}

TEST_F(Engine, SetArithmetic) {
    Load("");
    struct Case {
        const char* line;
        char family;
        int index;
        const char* expect;  // integer "%lld", real "%g", string as is; "unset"
    } cases[] = {
        {"SET %1=7/2", '%', 1, "3"},
        {"SET %1=-7/2", '%', 1, "-3"},
        {"SET %1=1<<0", '%', 1, "0"},
        {"SET %1=1<<3", '%', 1, "8"},
        {"SET %1=-1>>60", '%', 1, "15"},
        {"SET %1=1<<65", '%', 1, "2"},  // modulo 64
        {"SET %1=10%3", '%', 1, "1"},
        {"SET %1=10%0", '%', 1, "0"},
        {"SET %1=7%2", '%', 1, "7"},  // a % at position 1 is no operator: the literal 7
        {"SET %1=6&3 %2=6|3", '%', 2, "7"},
        {"SET %1=2^10", '%', 1, "1024"},
        {"SET %1=5/0", '%', 1, "0"},
        {"SET %1=1e300*1e300", '%', 1, "unset"},
        {"SET %1=0x10+1", '%', 1, "17"},
        {"SET %1 = %1 * -2", '%', 1, "-34"},
        {"SET &1=1e-3", '&', 1, "0.001"},
        {"SET &1=1E-3", '&', 1, "0.001"},
        {"SET &1=1/4", '&', 1, "0.25"},
        {"SET &1=3/0", '&', 1, "0"},
        {"SET $1=ab+cd", '$', 1, "abcd"},
        {"SET $1==%2", '$', 1, "%2"},
        {"SET $1=-5", '$', 1, "5"},
        {"SET $1=x+-%2", '$', 1, "x-7"},
        {"SET $1==ab+%2", '$', 1, "ab%2"},
        {"SET $2==%2 $1=$2", '$', 1, "7"},  // one string reference: substituted a second time
        {"SET $1==$2", '$', 1, "%2"},
        {"SET FOO=1 %3=4", '%', 3, "4"},  // an unknown target is skipped
        {"%4 = 9", '%', 4, "9"},          // a line starting with % is a SET
    };
    // The cases share variables, so later rows depend on earlier ones: %2 is 7 after "6|3", and %1
    // is 17 from "0x10+1" when "%1 * -2" gives -34. Integer division truncates toward zero, right
    // shift of -1 by 60 gives 15, and the shift count is taken modulo 64 (65 gives 1<<1).
    for (const Case& c : cases) {
        Exec(c.line);
        std::string got;
        if (c.family == '%')
            got = Int(c.index) == SCR_INT_UNSET ? "unset" : std::to_string(Int(c.index));
        else if (c.family == '&') {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%g", Real(c.index));
            got = buf;
        } else
            got = Str(c.index);
        EXPECT_EQ(got, c.expect) << c.line;
    }

    // !TW takes milliseconds but keeps whole seconds: 1499 stores 1 and reads back as 1000. !TS
    // goes to pauseMs and !DX to dx.
    Exec("SET !TW=1499 !TS=250 !DX=5");
    EXPECT_EQ(sa_->recvWait.load(), 1);
    EXPECT_EQ(ScrIntValue("!TW"), 1000);
    EXPECT_EQ(sa_->pauseMs.load(), 250);
    EXPECT_EQ(sa_->dx.load(), 5);
    // The pause is cleared so later statements in this process do not wait.
    sa_->pauseMs.store(0);
}

std::vector<std::string> gAnswers;
// Input source for "!<<": each prompt is recorded as a two-blank display line; when no answers are
// left it returns false, which stands for the end of input.
bool Answer(const char* prompt, std::string& line) {
    corekit::Add(std::string("  ") + prompt);
    if (gAnswers.empty()) return false;
    line = gAnswers.front();
    gAnswers.erase(gAnswers.begin());
    return true;
}

TEST_F(Engine, ConsoleInput) {
    Load("");
    ScrSetInput(Answer);
    // The empty answer is consumed and asked again, so the second answer is the one stored.
    gAnswers = {"", "hello world"};
    Exec("SET $1=!<<");
    EXPECT_EQ(Str(1), "hello world") << "empty answers are asked again";
    gAnswers = {"42"};
    Exec("%2 = !<<, %3=!<<");  // an operator glues to its neighbours: a comma parts them
    EXPECT_EQ(Int(2), 42);
    EXPECT_EQ(Int(3), SCR_INT_UNSET) << "the end of the input leaves the target unchanged";
    auto lines = Take();
    // The prompt names the target variable, here "%2  : ".
    EXPECT_TRUE(Has(lines, "  %2  : "));
}

TEST_F(Engine, Conditions) {
    Load("");
    // The value's type follows the left operand, so strings compare as text ($1<ABD is true) and
    // "%1==x5" reads x5 as hex 5.
    ScrSetVariable(0, 1, "ABC");
    ScrSetVariable(1, 1, "5");
    ScrSetVariable(2, 1, "2.5");
    struct Case {
        const char* cond;
        bool truth;
    } cases[] = {
        {"TRUE", true},
        {"false", false},
        {"%1", false},  // a variable alone is not evaluated
        {"1", true},
        {"0", false},
        {"$1==ABC", true},
        {"ABC==$1", false},  // the left operand has
                             // no type
        {"$1!=ABD", true},
        {"$1<ABD", true},
        {"%1>=5", true},
        {"%1<5", false},
        {"-%1==-5", true},
        {"%1==x5", true},
        {"&1>2", true},
        {"&1<=2.5", true},
        {"!ER==0", true},
        {"!er==0", true},
        {"!CD==S0F0", true},
        {"!SC<1", true},
        {"%9==0", true},  // unset reads as 0
        {"E==1", false},  // no operator right after E: read as a number
    };
    // Unset %9 reads as 0, and system values such as !ER match in either case.
    for (const Case& c : cases) EXPECT_EQ(ScrCondition(c.cond), c.truth) << c.cond;
}

// ---- output statements ----------------------------------------------------------------------------

TEST_F(Engine, OutputStatements) {
    // PRINT substitutes its operands: $$1 gives "$1" and unset %5 gives empty text, leaving two
    // blanks. DISP of an unset integer shows INT64_MIN and its hex; an unset real shows -1e308.
    // After "TRACE ON OFF", PRINT output is hidden too, so "hidden" is absent.
    const auto lines =
        Run("PROG MAIN\n"
            "  SET $1=text %2=-3 &3=1.5\n"
            "  PRINT $$1 %5 [$1]\n"
            "  DISP %5\n"
            "  DISP &6\n"
            "  DISP $\n"
            "  DISP\n"
            "  TRACE ON OFF\n"
            "  PRINT hidden\n"
            "END\n");
    const auto out = Output(lines);
    const std::vector<std::string> want = {
        "$1  [text]",
        " %05:-9223372036854775808 .. 0x8000000000000000",
        " &06:-1.000000000000e+308",
        // DISP $: the system block, then the set strings
        " !T3:     0   !TS:    0    !TW:    0    !TM:",
        " !DV:0x0000   !SC:    0    !FC:    0    !SF:0x0000      !CD:S0F0",
        " !ER:  0( 0)   !SD:    0    !XD:    0    !SX:0x00000000  !MN:",
        " $01:text.",
        // DISP: the system block, then only the indexes with a variable set
        " !T3:     0   !TS:    0    !TW:    0    !TM:",
        " !DV:0x0000   !SC:    0    !FC:    0    !SF:0x0000      !CD:S0F0",
        " !ER:  0( 0)   !SD:    0    !XD:    0    !SX:0x00000000  !MN:",
        " No.:                    %                   :        &        :  $",
        "  01:" + std::string(40, ' ') + ":" + std::string(17, ' ') + ": text.",
        "  02:                  -3(0xfffffffffffffffd):" + std::string(17, ' ') + ": .",
        "  03:" + std::string(40, ' ') + ":   1.50000000e+00: .",
    };
    ASSERT_EQ(out.size(), want.size());
    // Everything after "!TM:" is not compared; only the part up to it must match.
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i].find("!TM:") != std::string::npos)
            EXPECT_EQ(out[i].substr(0, want[i].size()), want[i]);
        else
            EXPECT_EQ(out[i], want[i]) << i;
    }
    EXPECT_TRUE(Has(lines, "!    2: set    $1=text %2=-3 &3=1.5"));
    EXPECT_FALSE(Has(lines, "!    9: end   program [MAIN]")) << "TRACE x OFF hides every script line";
}

// ---- control flow ---------------------------------------------------------------------------------

TEST_F(Engine, IfBlocks) {
    // Once a branch is taken, a later ELSEIF with a true condition is passed over. A one-line IF
    // runs its tail, even after THEN; an unknown tail or a block statement as the tail is
    // reported. An IF inside a skipped branch is skipped along with its own ELSE and ENDIF.
    const auto lines =
        Run("PROG MAIN\n"
            "  SET %1=2\n"
            "  IF %1 == 1 THEN\n"
            "    PRINT one\n"
            "  ELSEIF %1 == 2 THEN\n"
            "    IF TRUE THEN\n"
            "      PRINT two\n"
            "    ENDIF\n"
            "  ELSEIF %1 == 2 THEN\n"
            "    PRINT never\n"
            "  ELSE\n"
            "    PRINT never\n"
            "  ENDIF\n"
            "  IF %1 >= 10 SET %2=1\n"
            "  IF %1 < 10 THEN SET %3=1\n"
            "  IF TRUE FOO bar\n"
            "  IF TRUE ENDIF\n"
            "  IF FALSE THEN\n"
            "    IF TRUE THEN\n"
            "      PRINT never\n"
            "    ELSE\n"
            "      PRINT never\n"
            "    ENDIF\n"
            "  ELSE\n"
            "    PRINT else\n"
            "  ENDIF\n"
            "END\n");
    EXPECT_EQ(Output(lines), (std::vector<std::string>{"two", "else"}));
    EXPECT_TRUE(Has(lines, "!    9: elseif %1==2 THEN")) << "passed with its trace line after a taken branch";
    EXPECT_TRUE(Has(lines, "!   11: else"));
    EXPECT_TRUE(Has(lines, "!   13: endif"));
    EXPECT_TRUE(Has(lines, "! Unrecognized statement 'FOO'."));
    EXPECT_TRUE(Has(lines, "! Unrecognized statement 'ENDIF'.")) << "a block statement is no IF tail";
    // The one-line IF with a false condition did not run its tail.
    EXPECT_EQ(Int(2), SCR_INT_UNSET);
    EXPECT_EQ(Int(3), 1);
    // Every IF block opened here was closed, so the depth is back to 0.
    EXPECT_EQ(sa_->ifDepth, 0);
}

TEST_F(Engine, Loops) {
    // CONTINUE at 2 skips the sum and BREAK at 4 leaves the loop, so %2 = 1 + 3. A WHILE without
    // DO counts as false and its body is skipped; a stray ENDWHILE or BREAK outside a loop does
    // nothing.
    const auto lines =
        Run("PROG MAIN\n"
            "  SET %1=0 %2=0\n"
            "  WHILE %1 < 5 DO\n"
            "    SET %1=%1+1\n"
            "    IF %1 == 2 THEN\n"
            "      CONTINUE\n"
            "    ENDIF\n"
            "    IF %1 == 4 THEN\n"
            "      IF TRUE THEN\n"
            "        BREAK\n"
            "      ENDIF\n"
            "    ENDIF\n"
            "    SET %2=%2+%1\n"
            "  ENDWHILE\n"
            "  WHILE TRUE\n"  // no DO: false
            "    PRINT never\n"
            "  ENDWHILE\n"
            "  ENDWHILE\n"  // no open WHILE: nothing
            "  BREAK\n"
            "  PRINT done %1 %2\n"
            "END\n");
    EXPECT_EQ(Output(lines), (std::vector<std::string>{"done 4 4"}));  // 1 + 3
    EXPECT_EQ(sa_->ifDepth, 0) << "BREAK out of two IF blocks restores the depth of before the loop";
    EXPECT_EQ(sa_->whileDepth, 0);
    EXPECT_TRUE(Has(lines, "!    6: continue"));
    EXPECT_TRUE(Has(lines, "!   10: break"));
}

TEST_F(Engine, LabelsAndGoto) {
    // Label names match without regard to case, and GOTO accepts them with or without the colon.
    // The statement after "OUT:" on the same line does not run. A label after END is not found, so
    // the GOTO reports this and the run goes on with the next line.
    auto lines =
        Run("PROG MAIN\n"
            "  SET %1=0\n"
            "AGAIN:\n"
            "  SET %1=%1+1\n"
            "  IF %1 < 3 THEN\n"
            "    GOTO again\n"
            "  ENDIF\n"
            "  WHILE TRUE DO\n"
            "    GOTO out:\n"
            "  ENDWHILE\n"
            "OUT: PRINT never\n"
            "  GOTO nowhere\n"
            "  PRINT after %1\n"
            "END\n"
            "NOWHERE:\n");
    EXPECT_EQ(Output(lines), (std::vector<std::string>{"after 3"}));
    EXPECT_TRUE(Has(lines, "!    6: goto   AGAIN:"));
    EXPECT_TRUE(Has(lines, "!   12: goto   NOWHERE: .. not found")) << "the search stops at END";
    EXPECT_EQ(sa_->whileDepth, 0) << "a forward GOTO out of a loop corrects the depth";
    // A backward jump keeps the depths; a label missing before the next unit ends the program.
    lines = Run("PROG MAIN\n  GOTO L9\nPROG OTHER\nL9:\nEND\n");
    EXPECT_TRUE(Has(lines, "! Not found label 'L9:'. Terminated by 'PROG'"));
    EXPECT_EQ(ScrEndReason(), SCR_END_ERROR);
}

TEST_F(Engine, FunctionsAndEnds) {
    // ADD runs twice: the first call adds 1 and ends at its END, the second reaches 2 and leaves
    // by RETURN. A missing function is reported and the run goes on; EXIT ends the program
    // normally before "never".
    auto lines =
        Run("PROG MAIN\n"
            "  CALL ADD\n"
            "  IF TRUE CALL ADD\n"
            "  CALL missing\n"
            "  PRINT %1\n"
            "  EXIT\n"
            "  PRINT never\n"
            "END\n"
            "FUNCTION add\n"
            "  SET %1=%1+1\n"
            "  IF %1 > 1 THEN\n"
            "    RETURN\n"
            "  ENDIF\n"
            "END\n");
    EXPECT_EQ(Output(lines), (std::vector<std::string>{"2"}));
    EXPECT_TRUE(Has(lines, "!    2: call  ADD"));
    EXPECT_TRUE(Has(lines, "!    9: function  add"));
    EXPECT_TRUE(Has(lines, "!   14: end   function"));
    EXPECT_TRUE(Has(lines, "!   12: return"));
    EXPECT_TRUE(Has(lines, "!    4: call   MISSING .. not found"));
    EXPECT_TRUE(Has(lines, "!    6: exit  program [MAIN]"));
    EXPECT_EQ(ScrEndReason(), SCR_END_NORMAL);

    // A FUNC reached in the flow only shows its line; its END ends the program. EXIT n fails it.
    lines = Run("PROG MAIN\nFUNC F\n  PRINT body\nEND\n");
    EXPECT_EQ(Output(lines), (std::vector<std::string>{"body"}));
    EXPECT_TRUE(Has(lines, "!    4: end   program [MAIN]"));
    // EXIT with a value ends the run as a failure and reports that value.
    Run("PROG MAIN\n  SET %1=3\n  EXIT %1\n");
    int value = 0;
    EXPECT_EQ(ScrEndReason(&value), SCR_END_FAIL);
    EXPECT_EQ(value, 3);
    // The next PROG line ends the program; so does the end of the text.
    lines = Run("PROG MAIN\n  PRINT a\nPROG NEXT\n  PRINT b\n");
    EXPECT_EQ(Output(lines), (std::vector<std::string>{"a"}));
    EXPECT_EQ(ScrEndReason(), SCR_END_NORMAL);
}

TEST_F(Engine, NestingLimitsAndMissingEnds) {
    // 65 nested block IFs: the 65th is skipped to its ENDIF without a push.
    std::string ifs = "PROG MAIN\n";
    // The limit is 64: the 65th IF is skipped to its matching ENDIF, so "inner" is not printed
    // while the following line still is.
    for (int i = 0; i < 65; ++i) ifs += "IF TRUE THEN\n";
    ifs += "PRINT inner\n";
    for (int i = 0; i < 65; ++i) ifs += "ENDIF\n";
    ifs += "PRINT depth\nEND\n";
    auto lines = Run(ifs, 5000);
    EXPECT_TRUE(Has(lines, "! Exceed IF nesting level (64)."));
    EXPECT_EQ(Output(lines), (std::vector<std::string>{"depth"}));
    EXPECT_EQ(sa_->ifDepth, 0);

    // 65 nested WHILEs: the innermost loop is skipped.
    std::string whiles = "PROG MAIN\n";
    for (int i = 0; i < 65; ++i) whiles += "WHILE TRUE DO\n";
    whiles += "PRINT inner\n";
    // With the innermost loop skipped, each outer loop reaches its BREAK at once, so nothing is
    // printed.
    for (int i = 0; i < 65; ++i) whiles += "BREAK\nENDWHILE\n";
    whiles += "END\n";
    lines = Run(whiles, 5000);
    EXPECT_TRUE(Has(lines, "! Exceed WHILE nesting level (64)."));
    EXPECT_TRUE(Output(lines).empty());

    // Endless recursion: 64 calls nest; the 65th does not enter the function and the run goes on after it.
    lines = Run("PROG MAIN\n  CALL R\n  PRINT back %1\nEND\nFUNC R\n  SET %1=%1+1\n  CALL R\nEND\n", 5000);
    EXPECT_TRUE(Has(lines, "! Exceed CALL nesting level (64)."));
    EXPECT_EQ(Output(lines), (std::vector<std::string>{"back 64"}));
    EXPECT_EQ(sa_->callDepth, 0);

    struct Case {
        const char* text;
        const char* line;
    } cases[] = {
        {"PROG MAIN\n IF FALSE THEN\n PRINT x\nEND\n", "! Not found 'ENDIF'. Terminated by 'END'"},
        {"PROG MAIN\n IF FALSE THEN\n", "! Not found 'ENDIF'. Terminated by 'EOF'"},
        {"PROG MAIN\n WHILE FALSE DO\nFUNC X\n", "! Not found 'ENDWHILE'. Terminated by 'FUNC'"},
        {"PROG MAIN\n WHILE TRUE DO\n BREAK\n", "! Not found 'ENDWHILE'. Terminated by 'EOF'"},
    };
    // Searching for a missing ENDIF or ENDWHILE stops at END, FUNC or the end of the text, names
    // what stopped it, and ends the run with an error.
    for (const Case& c : cases) {
        lines = Run(c.text);
        EXPECT_TRUE(Has(lines, c.line)) << c.text;
        EXPECT_EQ(ScrEndReason(), SCR_END_ERROR) << c.text;
    }
}

// ---- step states ----------------------------------------------------------------------------------

TEST_F(Engine, StepStates) {
    // Blank lines, the comment and the label are not statements; FOO is an unknown word and PAUSE
    // stops the run.
    Load(
        "PROG MAIN\n  SET %1=1\n\n// note\nL1:\n  FOO\n  PAUSE look\n  TRACE OFF\n  SET %1=2\n  PRINT "
        "x\nEND\n");
    ASSERT_EQ(ScrStart(SCR_START_STEP, nullptr, "MAIN"), 1);
    // In single-step mode the run pauses after each statement, except the PROG line.
    EXPECT_EQ(ScrStep(SCR_STEP_SINGLE, nullptr), SCR_STEP_GO) << "the PROG line always runs";
    EXPECT_EQ(ScrStep(SCR_STEP_SINGLE, nullptr), SCR_STEP_PAUSED);
    EXPECT_EQ(sa_->curLine.load(), 2);
    EXPECT_EQ(sa_->nextLine.load(), 6) << "read ahead to the next line with a keyword (after the label)";
    // A normal step runs FOO without a report and stops at PAUSE.
    EXPECT_EQ(ScrStep(0, nullptr), SCR_STEP_PAUSED) << "PAUSE";
    EXPECT_EQ(ScrStep(0, nullptr), SCR_STEP_QUIET) << "statement trace off";
    // A pause request: paused after the statement, the request cleared.
    sa_->runRequest.store(SCR_REQ_PAUSE);
    // The pending SET %1=2 runs first, then the run pauses and the request is cleared.
    EXPECT_EQ(ScrStep(0, nullptr), SCR_STEP_PAUSED);
    EXPECT_EQ(sa_->runRequest.load(), SCR_REQ_NONE);
    EXPECT_EQ(Int(1), 2);
    // An abort request ends the program at the next statement.
    ScrRequestAbort();
    // The abort is honoured before PRINT runs, and the program is no longer marked running.
    EXPECT_EQ(ScrStep(0, nullptr), SCR_STEP_ENDED);
    EXPECT_EQ(ScrEndReason(), SCR_END_ABORT);
    EXPECT_EQ(sa_->running.load(), 0);
    // Statements do nothing outside a running program.
    ScrExecText("SET %1=9");
    EXPECT_EQ(Int(1), 2);
    const auto lines = Take();
    EXPECT_FALSE(Has(lines, "! Unrecognized statement 'FOO'."))
        << "ScrStep passes words that are no statement";
}

TEST_F(Engine, RunnerEntryPoints) {
    Load("PROG MAIN\n  FOO\nL1:\n\n  SET %1=1\nEND\n");
    ASSERT_EQ(ScrStart(0, nullptr, "MAIN"), 0);
    // ScrRunLine returns 0 for a statement, 1 for a line reported as an error, and -1 at the end.
    EXPECT_EQ(ScrRunLine(), 0);  // PROG
    EXPECT_EQ(ScrErrorLines(), 0);
    EXPECT_EQ(ScrRunLine(), 1);  // FOO: reported
    bool fails = false;
    // The fails flag is true because the default !EF lets error lines fail the scenario; the
    // second part turns it off with !EF=0.
    EXPECT_EQ(ScrErrorLines(&fails), 1) << "an unknown statement is an error line of the scenario";
    EXPECT_TRUE(fails);
    std::vector<int> skipped;
    // The skip returns the next statement line, 5, and lists the label line and the blank line it
    // passed.
    EXPECT_EQ(ScrSkipToStatement(&skipped), 5);
    EXPECT_EQ(skipped, (std::vector<int>{3, 4}));
    EXPECT_EQ(ScrExecText("%2 = 7"), 0);
    EXPECT_EQ(ScrRunLine(), 0);
    EXPECT_EQ(ScrRunLine(), -1);
    EXPECT_EQ(Int(1), 1);
    EXPECT_EQ(Int(2), 7);
    EXPECT_TRUE(Has(Take(), "! Unrecognized statement 'FOO'."));

    // A program that runs off the end of the text ends normally but stays marked running, so that
    // the runner shows that it stopped it; !EF=0 lets error lines pass, a new start counts afresh.
    Load("PROG MAIN\n  SET !EF=0\n  BAR\n");
    ASSERT_EQ(ScrStart(0, nullptr, "MAIN"), 0);
    int rc = 0;
    for (int i = 0; i < 10 && (rc = ScrRunLine()) >= 0; ++i) {
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(ScrEndReason(), SCR_END_NORMAL);
    EXPECT_EQ(sa_->running.load(), 1);
    EXPECT_EQ(ScrErrorLines(&fails), 1);
    EXPECT_FALSE(fails);
    ScrAbort();
    EXPECT_EQ(ScrEndReason(), SCR_END_NORMAL) << "the abort after the end keeps how it ended";
    EXPECT_EQ(sa_->running.load(), 0);
    ASSERT_EQ(ScrStart(0, nullptr, "MAIN"), 0);
    EXPECT_EQ(ScrErrorLines(&fails), 0);
    // A new start resets the error count to 0 and the fails flag to true, undoing the earlier
    // !EF=0.
    EXPECT_TRUE(fails);
    Take();
}

TEST_F(Engine, SleepWaitsAndEndsOnAbort) {
    // The default limits are restored here so SLEEP really waits; the first step runs the PROG
    // line.
    ScrSetLimits({});
    Load("PROG MAIN\n  SLEEP 150\n  SLEEP 60000\nEND\n");
    ASSERT_EQ(ScrStart(0, nullptr, "MAIN"), 0);
    ASSERT_EQ(ScrStep(0, nullptr), SCR_STEP_GO);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(ScrStep(0, nullptr), SCR_STEP_GO);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    // The abort comes from another thread while the 60 s SLEEP is waiting; the step must end
    // within 5 s.
    std::thread abort([] { ScrRequestAbort(); });
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ScrStep(0, nullptr), SCR_STEP_ENDED);
    abort.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(ScrEndReason(), SCR_END_ABORT);
}

// ---- data view and offline check ------------------------------------------------------------------

TEST_F(Engine, DataViewAccess) {
    Load("");
    // Families 0 to 2 and indexes 0-99 are accepted and anything else returns E_INVAL; strings are
    // cut to 255 characters and "-0x10" is stored as -16.
    EXPECT_EQ(ScrSetVariable(0, 5, "text"), 0);
    EXPECT_EQ(ScrSetVariable(1, 99, "-0x10"), 0);
    EXPECT_EQ(ScrSetVariable(2, 0, "2.25"), 0);
    EXPECT_EQ(ScrSetVariable(3, 0, "1"), E_INVAL);
    EXPECT_EQ(ScrSetVariable(1, 100, "1"), E_INVAL);
    EXPECT_EQ(ScrSetVariable(0, 6, std::string(300, 'y').c_str()), 0);
    ScrVariables v;
    ASSERT_EQ(ScrGetVariables(&v), 0);
    EXPECT_STREQ(v.str[5], "text");
    EXPECT_EQ(std::string(v.str[6]).size(), 255u);
    EXPECT_EQ(v.integer[99], -16);
    EXPECT_EQ(v.real[0], 2.25);
    // Variables never set keep their unset markers; the view also shows the defaults !CD "S0F0"
    // and !DX -1.
    EXPECT_EQ(v.integer[0], SCR_INT_UNSET);
    EXPECT_EQ(v.real[1], SCR_REAL_UNSET);
    EXPECT_STREQ(v.cd, "S0F0");
    EXPECT_EQ(v.dx, -1);
}

TEST_F(Engine, OfflineCheck) {
    Load(
        "PROG MAIN\n"
        "  PRNT x\n"
        "  IF %1 == 1 THEN\n"
        "    WHILE TRUE DO\n"
        "  END\n"
        "PROG TWO\n"
        "  GOTO nowhere\n"
        "  GOTO L1\n"
        "  IF TRUE CALL nofunc\n"
        "  SET %100=1 $1=a%123\n"
        "  PRINT $[150] %5\n"
        "  IF TRUE ELSE\n"
        "L1:\n"
        "END\n"
        "FUNC F\n"
        "  IF $101 == x THEN\n");
    std::vector<ScrLintNote> notes;
    ASSERT_EQ(ScrLint(*sa_, notes), 10);
    const std::vector<std::pair<int, std::string>> want = {
        {2, "unknown statement 'PRNT'"},
        {3, "IF block is not closed before END at line 5"},
        {4, "WHILE block is not closed before END at line 5"},
        {7, "GOTO to a missing label 'NOWHERE:'"},
        {9, "CALL of a missing function 'NOFUNC'"},
        {10, "variable reference '%100' is outside 0-99"},
        {11, "variable reference '$[150]' is outside 0-99"},
        {12, "block statement 'ELSE' cannot follow a one-line IF"},
        {16, "variable reference '$101' is outside 0-99"},
        {16, "IF block is not closed before the end of the file"},
    };
    // Both sizes bound the loop, so a shorter notes list cannot be read past its end.
    for (std::size_t i = 0; i < want.size() && i < notes.size(); ++i) {
        EXPECT_EQ(notes[i].line, want[i].first) << i;
        EXPECT_EQ(notes[i].reason, want[i].second) << i;
    }
}

}  // namespace
