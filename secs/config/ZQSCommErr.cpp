// Result-code normalisation and the error-code list (texts in Japanese, UTF-8, and English).
//
// The list has three groups: codes with a name and an underlying error number ("%6d,%3d : %-13s : "),
// the table-space codes 941-944 (no name), and the communication codes from the second E_NODATA entry
// on (name, no number). A further text of a code stands on a line of its own, indented by 29 blanks.
#include "ZQSCommErr.h"

#include <cstdio>

namespace {
// One line of the operator's list. CommErrorList prints the entries by group and, within a group,
// in table order. CommErrorText finds an entry by matching the negated code.
struct ErrorEntry {
    int code;    // without sign
    // Group 2 and group 3 entries hold 0 here, and CommErrorList never prints the field for them.
    int number;  // underlying error number (group 1)
    const char* name;
    // CommErrorList prints every group 1 entry, then every group 2 entry, then every group 3
    // entry, so this field and the table position together fix where an entry appears.
    int group;  // 1, 2 or 3
    // Texts in list order. Slots past the written ones are null, and AppendTexts stops at the
    // first null. Each entry therefore needs at least one text in each language, and it can hold
    // six at most.
    const char* en[6];
    const char* ja[6];
};

// clang-format off
const ErrorEntry kEntries[] = {
    {2, 2, "E_NOENT", 1, {"Specified .ini file does not exist", "Specified message definition file is abnormal", "The corresponding message does not exist", "Specified item does not exist"}, {"指定 .ini ファイルが存在しない", "指定メッセージ定義ファイルが異常", "該当するメッセージが存在しない", "指定アイテムは存在しない"}},
    {4, 4, "E_INTR", 1, {"Serial port I/O was canceled"}, {"シリアルポート I/O を中止した"}},
    {5, 5, "E_IO", 1, {"An error occurred on the serial port I/O"}, {"シリアルポート I/O でエラーが発生した"}},
    {7, 7, "E_2BIG", 1, {"Data length value at the head of the header is too large", "The data size of the received SECS message is too large", "Received SECS message exceeds the received data length", "SECS item length is larger than the specified maximum value", "SECS item length is larger than maximum SECS message length"}, {"ヘッダ部先頭の送受信データ長が長すぎる", "受信 SECS メッセージのデータサイズが大きすぎる", "受信 SECS メッセージ構造が、受信データ長を超えた", "SECS メッセージ項目長が指定最大値より大きい", "SECS メッセージ項目長が最大 SECS メッセージ長より大きい"}},
    {8, 8, "E_NOEXEC", 1, {"Checksum error of SECS-1 received data", "HSMS unselected Session ID for transmission request"}, {"SECS-1 受信データのチェックサムエラー", "HSMS 未 Select SessionID に対して送信要求"}},
    {9, 9, "E_BADF", 1, {"Processing was executed in  not correctly opened"}, {"正しく Open していない状態で処理を実行した"}},
    {12, 12, "E_NOMEM", 1, {"Memory allocation error"}, {"メモリ割り付けエラー"}},
    {14, 14, "E_FAULT", 1, {"Receive not waiting secondary message"}, {"受信待ちでない２次メッセージを受信した"}},
    {16, 16, "E_BUSY", 1, {"Specified control block has already open"}, {"指定コントロールブロックは既に Open している"}},
    {19, 19, "E_NODEV", 1, {"Device ID of the received SECS message is not processed", "Specified device ID for send is not processed"}, {"受信 SECS メッセージのデバイスＩＤは処理対象でない", "指定送信指示 SECS メッセージのデバイスＩＤは処理対象でない"}},
    {22, 22, "E_INVAL", 1, {"Paramaeter error", "Device ID Error", "SECS message item format error"}, {"指定パラメータエラー", "デバイスＩＤ指定エラー", "SECS メッセージ項目の形式エラー"}},
    {28, 28, "E_NOSPC", 1, {"Control block allocation error", "Transaction management table overflow", "Message send/receive queue overflow", "SECS message for construct exceeds the maximum length", "SECS message for analize exceeds the maximum length"}, {"制御ブロック割り付けエラー", "トランザクション管理テーブルがオーバーフロー", "メッセージ送受信キューがオーバーフロー", "構築する SECS メッセージが最大長をオーバー", "解析する SECS メッセージ項目が最大長をオーバー"}},
    {42, 42, "E_ILSEQ", 1, {"Value of length byte of SECS message is abnormal", "Not the timing to transmit the SECS message"}, {"SECS メッセージのレングス・バイトの値が異常", "SECS メッセージを送信するタイミングではない"}},
    {951, 120, "E_NODATA", 1, {"There are no SECS message items to analyze"}, {"解析すべき SECS メッセージ項目はない"}},
    {951, 120, "E_NODATA", 3, {"No received SECS message", "Finished parsing the SECS message"}, {"受信 SECS メッセージはない", "SECS メッセージの解析を終了した"}},
    {61, 134, "E_PROTO", 1, {"Communication procedure error occurred in SECS-1", "Communication procedure error occurred in HSMS"}, {"SECS-1 通信における通信手続きエラーが発生", "HSMS   通信における通信手続きエラーが発生"}},
    {226, 100, "E_ADDRINUSE", 1, {"Specified TCP/IP port is already in use"}, {"指定の TCP/IP ポートは既に使用されている"}},
    {232, 108, "E_CONNRESET", 1, {"HSMS connection reset by peer"}, {"HSMS 接続が相手によりリセットされた"}},
    {238, 138, "E_TIMEDOUT", 1, {"Timeout occurred in connection or message transmission"}, {"SECS メッセージ接続、送受信においてタイムアウトが発生"}},
    {239, 107, "E_CONNREFUSED", 1, {"Refuseed HSMS connection request"}, {"HSMS 接続要求を拒絶された"}},
    {941, 0, "", 2, {"Lack of space in data item definition table"}, {"データ・アイテム定義テーブルの領域不足"}},
    {942, 0, "", 2, {"Lack of space of message definition table"}, {"メッセージ定義テーブルの領域不足"}},
    {943, 0, "", 2, {"Lack of space of table storing items for each message"}, {"メッセージ毎のアイテムを格納するテーブルの領域不足"}},
    {944, 0, "", 2, {"Set for each item of message, Check data storage area shortage"}, {"メッセージ毎のアイテムに設定、チェックするデータ格納領域の不足"}},
    {961, 0, "E_CONN_ERR", 3, {"TCP/IP connect error"}, {"TCP/IP 接続エラー"}},
    {980, 0, "E_ILLBLOCK", 3, {"SECS-1 Receive incorrect block number"}, {"SECS-1 通信において不正なブロック番号を受信"}},
    {981, 0, "E_T1TIMEDOUT", 3, {"SECS-1 T1 timeout occure (Character)"}, {"SECS-1 通信において T1TO が発生 (文字間)"}},
    {982, 0, "E_T2TIMEDOUT", 3, {"SECS-1 T2 timeout occure (Block transfer)"}, {"SECS-1 通信において T2TO が発生 (ブロック転送)"}},
    {983, 0, "E_T3TIMEDOUT", 3, {"SECS   T3 timeout occure (Transaction)"}, {"SECS   メッセージ送受信トランザクションにおいて T3TO が発生"}},
    {984, 0, "E_T4TIMEDOUT", 3, {"SECS-1 T4 timeout occure (Inter block)"}, {"SECS-1 通信において T4TO が発生 (ブロック間)"}},
    {985, 0, "E_T5TIMEDOUT", 3, {"HSMS   T5 timeout occure (Connect, Shutdown)"}, {"HSMS   通信において T5TO が発生 (接続、切断)"}},
    {986, 0, "E_T6TIMEDOUT", 3, {"HSMS   T6 timeout occure (Control transaction)"}, {"HSMS   通信において T6TO が発生 (制御トランザクション)"}},
    {987, 0, "E_T7TIMEDOUT", 3, {"HSMS   T7 timeout occure (NOT SELECT)"}, {"HSMS   通信において T7TO が発生 (NOT SELECT)"}},
    {988, 0, "E_T8TIMEDOUT", 3, {"HSMS   T8 timeout occure (Network packet)"}, {"HSMS   通信において T8TO が発生 (ネットワーク・パケット)"}},
    {989, 0, "E_RETRYOVER", 3, {"SECS-1 Retry over at transfer"}, {"SECS-1 通信において送信リトライ・オーバーが発生"}},
    {990, 0, "E_NOMSSGTO", 3, {"HSMS   Shutdowned by no message transfer between 'TORCV'"}, {"HSMS   通信において指定時間メッセージ送受信がないため切断"}},
    {991, 0, "E_CONNECT", 3, {"HSMS   Connected"}, {"HSMS   通信において接続した"}},
    {992, 0, "E_SELECT", 3, {"HSMS   Selected"}, {"HSMS   通信において Select した"}},
    {996, 0, "E_SEPARATE", 3, {"HSMS   Separated"}, {"HSMS   通信において Separate した"}},
    {997, 0, "E_REJECT", 3, {"HSMS   Rejected"}, {"HSMS   通信において Reject した"}},
    {998, 0, "E_DESELECT", 3, {"HSMS   Deselected"}, {"HSMS   通信において Deselect した"}},
    {999, 0, "E_NOTCONNECT", 3, {"HSMS   Shutdowned"}, {"HSMS   通信において切断した"}},
};
// clang-format on

struct Mapping {
    int in;
    int out;
};
// CommNormalize searches this table front to back, and each `in` value appears once. The outputs
// are negated list codes: -10061 and -138 both become -238, which CommErrorText finds as
// E_TIMEDOUT. -40 becomes -251, which has no list entry, so CommErrorText gives nullptr for it.
const Mapping kNormalize[] = {
    {-10065, -238}, {-10064, -238}, {-10061, -238}, {-138, -238},  // timed out
    {-10054, -239}, {-107, -239},                                  // refused
    {-10053, -232}, {-108, -232},                                  // reset
    {-10050, -228}, {-116, -228},                                  // network down
    {-10048, -226}, {-100, -226},                                  // address in use
    {-10024, -28},  {-10013, -13},                                 // too many sockets, access
    {-134, -61},    {-120, -951},   {-40, -251},
};

// Writes `first` and the first text on one line. Each further text goes on its own line, indented
// by 29 blanks, which is the width of a group 1 head such as "     2,  2 : E_NOENT       : " (6 +
// 4 + 3 + 13 + 3). Continuation texts therefore line up under the first one.
void AppendTexts(std::string& out, const char* first, const char* const* texts) {
    out += first;
    out += texts[0];
    out += '\n';
    for (int i = 1; i < 6 && texts[i]; ++i) {
        out.append(29, ' ');
        out += texts[i];
        out += '\n';
    }
}
}  // namespace

// Linear scan of kNormalize. A code with no entry comes back as it was, including 0 and every
// positive value. No output of the table is also one of its inputs, so normalising a code twice
// gives the same result as once.
int CommNormalize(int code) {
    for (const Mapping& m : kNormalize)
        if (m.in == code) return m.out;
    return code;
}

// Replaces `out` completely: two heading lines, then groups 1, 2 and 3, each followed by an empty
// line. The result is the byte count of `out`, which for the Japanese texts exceeds their
// character count because they are UTF-8.
int CommErrorList(bool english, std::string& out) {
    out =
        "   E_#, E# : E_Code        : Error contents\n"
        "---------- : ------------- : --------------------------------------------------------------\n";
    for (int group = 1; group <= 3; ++group) {
        for (const ErrorEntry& e : kEntries) {
            // The table is walked once per group, so E_NODATA appears twice in the list: its group
            // 1 entry and its group 3 entry.
            if (e.group != group) continue;
            // The head is 29 bytes. Every name in the table fits its 13 columns, so 64 bytes leave
            // room.
            char head[64];
            if (group == 1)
                snprintf(head, sizeof head, "%6d,%3d : %-13s : ", e.code, e.number, e.name);
            else
                snprintf(head, sizeof head, "%6d%5s : %-13s : ", e.code, "", e.name);
            AppendTexts(out, head, english ? e.en : e.ja);
        }
        out += '\n';
    }
    return static_cast<int>(out.size());
}

// Matches the negated code, so CommErrorText(-22, true) gives "Paramaeter error", and zero or
// positive codes never match. For -951 the group 1 E_NODATA entry comes first and wins over the
// group 3 one. Only an entry's first text is returned, as a pointer into the constant table.
const char* CommErrorText(int code, bool english) {
    for (const ErrorEntry& e : kEntries)
        if (-e.code == code) return english ? e.en[0] : e.ja[0];
    return nullptr;
}
