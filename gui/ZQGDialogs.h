// ZQGDialogs: the modal dialogs of the windowed front end: the edit dialog of an item row
// ("メッセージ編集"), the reply dialog ("２次メッセージの送信": the secondary to send for a received
// primary), the send dialog ("送信メッセージ": header and test send options in communication test
// mode), the status dialog ("Status code": status and ids of a Reject or of a hand-made HSMS control
// response) and the about box.
//
// Threads: window thread only; every dialog is shown through GuiExec (ZQGApp.h). Input: header fields
// are read back with TextToLong (automatic radix), an empty field keeping its value, each value cut
// to its field; the edit dialog reads values by the rules of ZQGItems.h.
#pragma once

#include <QCoreApplication>
#include <QDialog>
#include <string>
#include <vector>

#include "ZQGItems.h"
#include "ZQGRules.h"
#include "ZQSAppS.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;

// Edit dialog of one item row.
class EditDialog : public QDialog {
    Q_DECLARE_TR_FUNCTIONS(EditDialog)

  public:
    EditDialog(QWidget* parent, const ZQSSItem& row);
    QLabel* nameLabel = nullptr;          // 1011
    QLabel* formLabel = nullptr;          // 1012
    QLabel* allowedLabel = nullptr;       // 1013
    QLineEdit* countEdit = nullptr;       // 1021
    QPlainTextEdit* valueEdit = nullptr;  // 1022
    // After "設定": the count and the value bytes to store.
    int Count() const { return count_; }
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    // Reads the value edit (focus out, Enter, OK) and normalises the count edit.
    void ReadValue();
    void NormalizeCount();
    void Set();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* e) override;

  private:
    ZQSSItem row_;
    bool sjis_ = false;  // the row's text is Shift-JIS: typed text is converted back to it
    int count_ = 0;
    std::vector<std::uint8_t> bytes_;
};

// Reply dialog: the candidates of GuiReplyCandidates. Accepted: Chosen() is the reply name;
// REPLY_REJECT: "Reject" was chosen; Rejected: cancelled.
class ReplyDialog : public QDialog {
    Q_DECLARE_TR_FUNCTIONS(ReplyDialog)

  public:
    static constexpr int REPLY_REJECT = 2;
    ReplyDialog(QWidget* parent, int receivedCode, const char* receivedName, const GuiReplyList& list);
    QLabel* receivedLabel = nullptr;  // 1011
    QListWidget* list = nullptr;      // 1001
    const std::string& Chosen() const { return chosen_; }
    int ChosenRow() const { return row_; }
    // "送信" or a double click.
    void Choose();

  private:
    std::string chosen_;
    int row_ = -1;
};

// Send dialog on a header, the test send options and a body length (at most maxLength).
class SendDialog : public QDialog {
    Q_DECLARE_TR_FUNCTIONS(SendDialog)

  public:
    SendDialog(QWidget* parent, MessageHeader* header, TcpSendOptions* options, int* length, int maxLength,
               bool hsms);
    QLineEdit* edit[9] = {};  // 1021-1029

  private:
    void Read();
    MessageHeader* header_;
    TcpSendOptions* options_;
    int* length_;
    int maxLength_;
};

class StatusDialog : public QDialog {
    Q_DECLARE_TR_FUNCTIONS(StatusDialog)

  public:
    StatusDialog(QWidget* parent, int kind, const StatusFields& fields);
    // The fields as read back on "送信" (unchanged before).
    const StatusFields& Fields() const { return fields_; }
    QLineEdit* edit[4] = {};  // status, device id, source id, transaction id

  private:
    void Read();
    StatusFields fields_;
};

class AboutDialog : public QDialog {
    Q_DECLARE_TR_FUNCTIONS(AboutDialog)

  public:
    explicit AboutDialog(QWidget* parent);
};

// The program icon (drawn, no image files).
QIcon GuiProgramIcon();
