// ZQGDialogs: the modal dialogs of the windowed front end: the status dialog ("Status code": status
// and ids of a Reject or of a hand-made HSMS control response) and the about box.
//
// Threads: window thread only; every dialog is shown through GuiExec (ZQGApp.h). Input: the fields
// are read back with TextToLong (automatic radix); an empty field keeps its value; each value is cut
// to its header field.
#pragma once

#include <QDialog>

#include "ZQGRules.h"
#include "ZQSAppS.h"

class QLineEdit;

class StatusDialog : public QDialog {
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
  public:
    explicit AboutDialog(QWidget* parent);
};

// The reply decision for a received primary (on the window thread while the core's receive-callback
// thread waits): the answer of the receive callback (a body length, or SIM_REPLY_*).
int GuiReplyDecision(QWidget* parent, ZQSSCBReply* reply, bool testMode);

// The program icon (drawn, no image files).
QIcon GuiProgramIcon();
