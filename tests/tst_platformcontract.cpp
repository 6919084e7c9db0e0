// The platform contract both hosts keep, run here on the POSIX layer through a drive table.
#include "contract/PlatformContract.h"
#include "support/DriveTable.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

// Runs each row of the shared contract table as a QtTest case, its pointer carried in a data
// column, which needs this metatype. Every case gets a fresh drive table with a work folder on T,
// and helpers that map drive paths to host paths before changing the disk.
Q_DECLARE_METATYPE(const contract::Row*)

class TestPlatformContract : public QObject {
    Q_OBJECT
private slots:
    void contract_data();
    void contract();
};

void TestPlatformContract::contract_data()
{
    QTest::addColumn<const contract::Row*>("row");
    // Bound by reference because the address is kept: the rows must outlive this function.
    for (const contract::Row& row : contract::Rows())
        QTest::newRow(row.name) << &row;
}

void TestPlatformContract::contract()
{
    QFETCH(const contract::Row*, row);
    DriveTable table;
    QVERIFY(!table.addLocalDrive('t').isEmpty());
    QVERIFY(QDir().mkpath(table.hostPath("T:\\work")));

    contract::Place place;
    place.folder = "T:\\work";
    place.makeLink = [&table](const std::string& link, const std::string& target) {
        // symlink takes the target first, the reverse of this helper's parameters.
        return ::symlink(QFile::encodeName(table.hostPath(QString::fromStdString(target))).constData(),
                         QFile::encodeName(table.hostPath(QString::fromStdString(link))).constData()) == 0;
    };
    place.makeReadOnly = [&table](const std::string& path) {
        return ::chmod(QFile::encodeName(table.hostPath(QString::fromStdString(path))).constData(), 0444) == 0;
    };

    const contract::Outcome outcome = row->check(place);
    // Tested before the verdict, since a skipped outcome is not Kept and would count as a failure.
    if (outcome.kind == contract::Outcome::Skipped)
        QSKIP(outcome.what.c_str());
    QVERIFY2(outcome.kind == contract::Outcome::Kept, outcome.what.c_str());
}

QTEST_GUILESS_MAIN(TestPlatformContract)
#include "tst_platformcontract.moc"
