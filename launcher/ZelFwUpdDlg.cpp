#include "ZelFwUpdDlg.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QShowEvent>
#include <QVBoxLayout>
#include <utility>

#include "Outcome.h"
#include "ProgressPipe.h"
#include "ToolThread.h"

// Resources of a static library are registered by hand; the macro must be
// used outside any namespace.
static QIcon LoadApplicationIcon() {
    Q_INIT_RESOURCE(ZelFwUpd);
    return QIcon(QStringLiteral(":/ZelFwUpd.png"));
}

namespace {
// The dialog's size in dialog units: a quarter of the font's average
// character width across and an eighth of its line height down, so the
// window keeps its proportions whatever the system font.
constexpr int kWidthUnits = 215;
constexpr int kHeightUnits = 98;

QSize DialogSize(const QFontMetrics& metrics) {
    return {kWidthUnits * metrics.averageCharWidth() / 4, kHeightUnits * metrics.height() / 8};
}

// Room for two lines, so the window keeps its size whatever the tool says.
constexpr int kStatusLines = 2;
}  // namespace

using zel::launcher::CProgressPipe;
using zel::launcher::CProgressStatus;
using zel::launcher::ProgressEvent;

CZelFwUpdDlg::CZelFwUpdDlg(std::wstring programDir, QWidget* parent)
    : QDialog(parent), m_strAppDir(std::move(programDir)), m_hIcon(LoadApplicationIcon()) {
    // A title bar without a close box: the user cannot abandon the update
    // from the window while the tool writes the flash. X11 window managers
    // take away the close box only from a window that lists the functions it
    // allows, and minimising is the one this window lists.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint);
    setWindowTitle(QString::fromLatin1(kDialogCaption));
    setWindowIcon(m_hIcon);

    auto* text = new QLabel(QString::fromLatin1(kProgressText), this);
    // Busy until the tool tells how far it has come; an older tool never does.
    m_pBar = new QProgressBar(this);
    m_pBar->setRange(0, 0);
    // The tool's words never reach the screen as markup.
    m_pStatus = new QLabel(this);
    m_pStatus->setObjectName(QStringLiteral("status"));
    m_pStatus->setTextFormat(Qt::PlainText);
    m_pStatus->setWordWrap(true);
    m_pStatus->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_pStatus->setFixedHeight(kStatusLines * m_pStatus->fontMetrics().lineSpacing());

    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(text, 0, Qt::AlignCenter);
    layout->addStretch();
    layout->addWidget(m_pBar);
    layout->addWidget(m_pStatus);
    setFixedSize(DialogSize(fontMetrics()).expandedTo(sizeHint()));
}

QPointer<QThread> CZelFwUpdDlg::Worker() const { return m_pWorker.data(); }

void CZelFwUpdDlg::done(int result) {
    m_bEnded = true;
    QDialog::done(result);
}

void CZelFwUpdDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!m_bWorkerStarted) StartWorker();
}

void CZelFwUpdDlg::keyPressEvent(QKeyEvent* event) {
    // The dialog has no buttons; Enter ends it at once, as Esc does.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CZelFwUpdDlg::StartWorker() {
    // The thread has no parent: it must outlive the dialog when the dialog
    // ends early, since the tool it waits for cannot be stopped safely.
    m_bWorkerStarted = true;
    m_pProgress = new CProgressPipe(this);
    connect(m_pProgress, &CProgressPipe::EventArrived, this, &CZelFwUpdDlg::ShowProgress);
    m_clock.start();
    m_pWorker = new CToolThread(m_strAppDir, m_pProgress->TakeWriteEnd());
    connect(m_pWorker, &CToolThread::OutcomeReady, this, &CZelFwUpdDlg::ShowOutcome, Qt::QueuedConnection);
    connect(m_pWorker, &QThread::finished, m_pWorker, &QObject::deleteLater);
    m_pWorker->start();
}

void CZelFwUpdDlg::ShowProgress(const ProgressEvent& event) {
    m_status.Apply(event, m_clock.elapsed());
    if (m_status.Busy()) {
        m_pBar->setRange(0, 0);
    } else {
        m_pBar->setRange(0, CProgressStatus::kBarRange);
        m_pBar->setValue(m_status.BarValue());
    }
    m_pStatus->setText(m_status.Text());
}

void CZelFwUpdDlg::ShowOutcome(const QString& message) {
    // The tool has ended: what it wrote last is in the pipe by now.
    m_pProgress->Finish();
    if (m_bEnded) return;
    QString text = message;
    if (m_status.Simulated()) {
        text += QStringLiteral("\n\n") +
                QString::fromWCharArray(m_status.EndedOk() ? zel::launcher::kSimulatedDeviceUpdated
                                                           : zel::launcher::kSimulatedDeviceUsed);
    }
    auto* box = new QMessageBox(QMessageBox::NoIcon, QString::fromLatin1(kApplicationName), text,
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, &QWidget::close);
    box->open();
}
