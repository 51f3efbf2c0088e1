// ZQGDialogs: status dialog and about box (see ZQGDialogs.h).
#include "ZQGDialogs.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdio>
#include <cstring>

#include "ZQGApp.h"
#include "ZQWText.h"

namespace {

QString Hex4(int v) {
    return QString::asprintf("0x%04x", v & 0xFFFF);
}

// A button row: the accepting button with its text, and "キャンセル".
QDialogButtonBox* Buttons(QDialog* d, const char* acceptText) {
    auto* box = new QDialogButtonBox(d);
    QPushButton* ok = box->addButton(QString::fromUtf8(acceptText), QDialogButtonBox::AcceptRole);
    box->addButton(QString::fromUtf8("キャンセル"), QDialogButtonBox::RejectRole);
    ok->setDefault(true);
    QObject::connect(box, &QDialogButtonBox::rejected, d, &QDialog::reject);
    return box;
}

int FieldValue(const QLineEdit* e, int current) {
    const std::string t = GuiBytes(e->text().trimmed());
    if (t.empty()) return current;
    return int(TextToLong(t, current));
}

}  // namespace

StatusDialog::StatusDialog(QWidget* parent, int kind, const StatusFields& fields)
    : QDialog(parent), fields_(fields) {
    setWindowTitle(QStringLiteral("Status code"));
    auto* form = new QFormLayout;
    const char* labels[4] = {"Status", "Device ID", "Source ID", "Transaction ID"};
    const QString texts[4] = {QString::number(fields.status & 0xFF), Hex4(fields.session),
                              Hex4(fields.source), Hex4(fields.transaction)};
    const bool editable[4] = {kind != STATUS_LINKTEST,
                              kind != STATUS_LINKTEST && kind != STATUS_REJECT_PRIMARY,
                              kind != STATUS_REJECT_PRIMARY, kind != STATUS_REJECT_PRIMARY};
    for (int i = 0; i < 4; ++i) {
        edit[i] = new QLineEdit(texts[i], this);
        edit[i]->setReadOnly(!editable[i]);
        edit[i]->setEnabled(editable[i]);
        form->addRow(QString::fromUtf8(labels[i]), edit[i]);
    }
    auto* box = Buttons(this, "送信");
    connect(box, &QDialogButtonBox::accepted, this, [this] {
        Read();
        accept();
    });
    auto* v = new QVBoxLayout(this);
    v->addLayout(form);
    v->addWidget(box);
}

void StatusDialog::Read() {
    fields_.status = FieldValue(edit[0], fields_.status) & 0xFF;
    fields_.session = FieldValue(edit[1], fields_.session) & 0xFFFF;
    fields_.source = FieldValue(edit[2], fields_.source) & 0xFFFF;
    fields_.transaction = FieldValue(edit[3], fields_.transaction) & 0xFFFF;
}

int GuiReplyDecision(QWidget*, ZQSSCBReply* r, bool) {
    r->scode = r->rcode + 1;
    if (!r->reply[0]) return SIM_REPLY_NONE;
    int stream = 0, function = 0;
    if (std::sscanf(r->reply, "S%dF%d", &stream, &function) == 2) {
        r->scode = stream * 256 + function;
        if (stream == 9) return SIM_REPLY_ABORT - function;
        if (function == 0) return SIM_REPLY_ABORT;
    }
    ZQSSInfo& info = App().info;
    const int len = SimBuildItems(&info, r->reply);
    if (len < 0) return len == -2 ? -905 : -907;
    if (!r->body || len > r->bodySize || std::size_t(len) > info.mbuf.size()) return -907;
    std::memcpy(r->body, info.mbuf.data(), std::size_t(len));
    return len;
}

QIcon GuiProgramIcon() {
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(40, 90, 160));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(1, 1, 30, 30, 6, 6);
    p.setPen(QPen(Qt::white, 3));
    p.drawLine(8, 11, 24, 11);  // two arrows: a link in both directions
    p.drawLine(19, 6, 24, 11);
    p.drawLine(8, 21, 24, 21);
    p.drawLine(8, 21, 13, 26);
    return QIcon(pm);
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QString::fromUtf8("バージョン情報 Pelkara"));
    auto* icon = new QLabel(this);
    icon->setPixmap(GuiProgramIcon().pixmap(32, 32));
    auto* text = new QLabel(QString::fromUtf8(GuiVersionLine()), this);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addWidget(text, 1);
    row->addWidget(ok);
    auto* v = new QVBoxLayout(this);
    v->addLayout(row);
}
