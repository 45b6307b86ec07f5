#include "ScreenshotHook.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <utility>

#include "ZelFwUpdDlg.h"

namespace {
constexpr char kDirectoryVariable[] = "ZELFWUPD_SCREENSHOT_DIR";
// A window is taken once it is exposed and its frame has kept its place and
// size for a while: a window manager frames and moves it after it is shown.
constexpr int kCheckMs = 100;
constexpr int kStableChecks = 10;

// The smallest rectangle holding every pixel that differs from the screen's
// corner: on an otherwise empty screen, the windows with the frames that the
// window manager drew around them.
QRect ContentRect(const QImage& screen) {
    const QRgb background = screen.pixel(0, 0);
    QRect content;
    for (int y = 0; y < screen.height(); ++y) {
        for (int x = 0; x < screen.width(); ++x) {
            if (screen.pixel(x, y) != background) content |= QRect(x, y, 1, 1);
        }
    }
    return content;
}

// Saves what the screen shows around the window: the window as a user sees
// it, framed, with any window in front of it.
void SaveScreen(QWidget* window, const QString& path) {
    QImage screen = window->screen()->grabWindow(0).toImage();
    QRect content = ContentRect(screen);
    screen.copy(content.isEmpty() ? window->frameGeometry() : content).save(path, "PNG");
}

// Waits until one window is settled on the screen, saves it, then runs done.
class CWindowShot : public QObject {
public:
    CWindowShot(QWidget* window, QString path, std::function<void(QWidget*)> done)
        : QObject(window), m_pWindow(window), m_strPath(std::move(path)), m_done(std::move(done)) {
        m_timer.setInterval(kCheckMs);
        connect(&m_timer, &QTimer::timeout, this, &CWindowShot::Check);
        m_timer.start();
    }

private:
    void Check() {
        QRect frame = m_pWindow->frameGeometry();
        bool exposed = m_pWindow->windowHandle() != nullptr && m_pWindow->windowHandle()->isExposed();
        m_nStable = (exposed && frame == m_lastFrame) ? m_nStable + 1 : 0;
        m_lastFrame = frame;
        if (m_nStable < kStableChecks) return;
        m_timer.stop();
        SaveScreen(m_pWindow, m_strPath);
        if (m_done) m_done(m_pWindow);
    }

    QWidget* m_pWindow;
    QString m_strPath;
    std::function<void(QWidget*)> m_done;
    QTimer m_timer;
    QRect m_lastFrame;
    int m_nStable = 0;
};

class CScreenshotHook : public QObject {
public:
    CScreenshotHook(QString directory, QObject* parent) : QObject(parent), m_strDir(std::move(directory)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) Watch(watched);
        return false;
    }

private:
    void Watch(QObject* watched) {
        if (auto* box = qobject_cast<QMessageBox*>(watched)) {
            new CWindowShot(box, FilePath("message.png"), [](QWidget* window) {
                static_cast<QMessageBox*>(window)->button(QMessageBox::Ok)->click();
            });
        } else if (auto* dialog = qobject_cast<CZelFwUpdDlg*>(watched)) {
            new CWindowShot(dialog, FilePath("dialog.png"), nullptr);
        }
    }

    QString FilePath(const char* name) const { return QDir(m_strDir).filePath(QString::fromLatin1(name)); }

    QString m_strDir;
};
}  // namespace

void InstallScreenshotHook() {
    QString directory = qEnvironmentVariable(kDirectoryVariable);
    if (directory.isEmpty()) return;
    QDir().mkpath(directory);
    qApp->installEventFilter(new CScreenshotHook(directory, qApp));
}
