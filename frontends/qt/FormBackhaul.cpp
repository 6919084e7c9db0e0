#include "frontends/qt/FormBackhaul.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QShortcut>
#include <QStyle>

namespace {
QProgressBar* MakeBar(QWidget* parent, const char* name, int top)
{
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(QString::fromLatin1(name));
    bar->setGeometry(8, top, 400, 20);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    return bar;
}
} // namespace

TFormBackhaul::TFormBackhaul(const QString& settingsPath, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      run_(settingsPath)
{
    setObjectName(QStringLiteral("FormBackhaul"));
    setWindowTitle(QString::fromUtf8(kCaption));
    // Sizes are at 96 dots per inch; Qt scales them with the screen.
    setFixedSize(414, 89);
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    setFont(font);

    ProgressBar1 = MakeBar(this, "ProgressBar1", 34);

    BitBtnCancel = new QPushButton(QString::fromUtf8(kCancelCaption), this);
    BitBtnCancel->setObjectName(QStringLiteral("BitBtnCancel"));
    BitBtnCancel->setGeometry(318, 60, 90, 25);
    BitBtnCancel->setToolTip(QString::fromUtf8(kCancelCaption));
    QFont buttonFont(QStringLiteral("Arial"));
    buttonFont.setPixelSize(16);
    buttonFont.setBold(true);
    BitBtnCancel->setFont(buttonFont);
    BitBtnCancel->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));
    BitBtnCancel->setAutoDefault(false);
    connect(BitBtnCancel, &QPushButton::clicked, this, &TFormBackhaul::BitBtnCancelClick);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, BitBtnCancel, &QPushButton::click);

    PBCopy = MakeBar(this, "PBCopy", 8);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(50);
    connect(Timer1, &QTimer::timeout, this, &TFormBackhaul::Timer1Timer);

    // A bar whose minimum and maximum are both 0 shows Qt's busy animation; the copy bar of a
    // file under one mebibyte is simply empty.
    connect(&run_, &TRestoreRun::copyMaxChanged, PBCopy, [this](int max) { PBCopy->setMaximum(max > 0 ? max : 1); });
    connect(&run_, &TRestoreRun::copyPositionChanged, PBCopy, &QProgressBar::setValue);
    connect(&run_, &TRestoreRun::recordsMaxChanged, ProgressBar1, &QProgressBar::setMaximum);
    connect(&run_, &TRestoreRun::recordsPositionChanged, ProgressBar1, &QProgressBar::setValue);
    connect(&run_, &TRestoreRun::startupFailed, this, &TFormBackhaul::ShowStartupError, Qt::BlockingQueuedConnection);

    Timer1->start();
}

TFormBackhaul::~TFormBackhaul()
{
    if (worker_) {
        run_.RequestCancel();
        worker_->wait();
    }
}

void TFormBackhaul::Timer1Timer()
{
    Timer1->stop(); // the run is entered once only
    worker_ = QThread::create([this] { run_.Run(); });
    worker_->setParent(this);
    connect(worker_, &QThread::finished, this, [this] {
        runFinished_ = true;
        close();
    });
    worker_->start();
}

void TFormBackhaul::BitBtnCancelClick()
{
    close();
}

void TFormBackhaul::ShowStartupError(const QString& text)
{
    if (errorBoxSeam) {
        errorBoxSeam(text);
        return;
    }
    // Nobody could see or dismiss a box there: the report's line on standard error says it.
    if (IsInvisiblePlatform(QGuiApplication::platformName()))
        return;
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kErrorCaption), text, QMessageBox::Ok, this);
    box.exec();
}

void TFormBackhaul::closeEvent(QCloseEvent* event)
{
    // While the run works, closing asks it to stop at a safe point; the window closes when it has.
    if (worker_ && !runFinished_) {
        run_.RequestCancel();
        event->ignore();
        return;
    }
    Timer1->stop();
    event->accept();
}
