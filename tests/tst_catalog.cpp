// The three catalogue reads, the runner, ParseId and the record statements of a transaction, on
// every catalogue the tests can reach.
#include "catalog/Catalog.h"
#include "catalog/CatalogTransaction.h"
#include "catalog/Statements.h"
#include "restore/RestoreJob.h"
#include "support/CatalogFixture.h"
#include "support/TestFiles.h"
#include "support/TestWindow.h"

#include <QTest>
#include <algorithm>

using namespace statements;

// Runs the catalogue reads, the plain statement runner and the transaction class against real
// databases, once for each driver the fixture offers; only the id parser is tested without one. A
// test opens a fresh catalogue, fills it through the fixture, logs a test window on and calls the
// code under test through that window or its database. Results that reached the tables are then
// read back through the fixture, not through the code under test. Two things are checked
// throughout: a failure can be told from an empty answer, and a text comes back unchanged except
// for a fixed-length column's padding.
class TestCatalog : public QObject {
    Q_OBJECT
private slots:
    // QTest pairs these slots by name: parseId_data fills the table, then parseId runs once for
    // each row of it. A renamed test needs its data slot renamed too, or its QFETCH finds no
    // column.
    void parseId_data();
    void parseId();
    void selectText_data();
    void selectText();
    void selectInteger_data();
    void selectInteger();
    void loadArchiveRecordIds_data();
    void loadArchiveRecordIds();
    void locationStoredExactly_data();
    void locationStoredExactly();
    void rejectedStatementLeavesQueryClear_data();
    void rejectedStatementLeavesQueryClear();
    // This test varies only by driver, so the fixture's shared rows stand in for a table of its
    // own.
    void selectSeesLaterCommit_data() { CatalogFixture::AddDriverRows(); }
    void selectSeesLaterCommit();
    void transactionStatements_data() { CatalogFixture::AddDriverRows(); }
    void transactionStatements();
    void transactionNotBegun_data() { CatalogFixture::AddDriverRows(); }
    void transactionNotBegun();
    void fixedLengthTexts_data();
    void fixedLengthTexts();
};

// The expected rule: white space in front is skipped, one sign may follow, then digits count up to
// the first other character. No digits, or a value outside 32 bits, gives 0, so 0 cannot be told
// from a written zero.
void TestCatalog::parseId_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<RecordId>("id");

    QTest::newRow("blanks around") << " 42 " << 42;
    QTest::newRow("stops at letter") << "17abc" << 17;
    QTest::newRow("no digits") << "abc" << 0;
    QTest::newRow("negative") << "-5" << -5;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("plus sign") << "+7" << 7;
    QTest::newRow("sign alone") << "-" << 0;
    // White space is skipped only before the sign. Here the sign is followed by a blank instead of
    // a digit, so the 5 is never reached and the answer is 0.
    QTest::newRow("blank after sign") << "- 5" << 0;
    QTest::newRow("tab and line break before") << "\t\n12" << 12;
    QTest::newRow("largest") << "2147483647" << 2147483647;
    // Written through numeric_limits because -2147483648 is a minus applied to 2147483648, which
    // is wider than int, and a QTest row takes only a value of the column's exact type.
    QTest::newRow("smallest") << "-2147483648" << std::numeric_limits<RecordId>::min();
    // Overflow gives 0, neither the nearest limit nor a wrapped value: cut to 32 bits, 2147483648
    // would become -2147483648 and pass for an id.
    QTest::newRow("one above largest") << "2147483648" << 0;
    QTest::newRow("one below smallest") << "-2147483649" << 0;
    // Thirty digits overflow a 64-bit sum as well, so a range check made only after adding up all
    // the digits in 64 bits would not be enough.
    QTest::newRow("far beyond 64 bits") << "123456789012345678901234567890" << 0;
    // Range goes by value, not by length: these 25 digits are more than any 32-bit number needs,
    // yet the value is 42.
    QTest::newRow("leading zeros") << "0000000000000000000000042" << 42;
}

void TestCatalog::parseId()
{
    QFETCH(QString, text);
    QFETCH(RecordId, id);
    QCOMPARE(ParseId(S(text)), id);
}

// A missing row, a NULL and an empty text are all expected as the same empty string. The caller
// can tell none of them apart by the text, and the read flag is true for all three.
void TestCatalog::selectText_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("insert");
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("text");

    const QString baseName = S4;
    for (const QString& driver : CatalogFixture::Drivers()) {
        QTest::addRow("%s: a row", qPrintable(driver))
            << driver << "INSERT INTO COMP VALUES ('BASE', 'D:\\DATA', '', 'B', 'S')" << baseName << "BASE";
        // The table is not empty here: its one row has 'A' in the column where the row above has
        // 'B', so the statement must pass it over.
        QTest::addRow("%s: no row", qPrintable(driver))
            << driver << "INSERT INTO COMP VALUES ('ARCH', 'E:\\', 'E:\\', 'A', 'S')" << baseName << "";
        QTest::addRow("%s: NULL first field", qPrintable(driver))
            << driver << "INSERT INTO COMP VALUES (NULL, 'D:\\DATA', '', 'B', 'S')" << baseName << "";
        QTest::addRow("%s: empty first field", qPrintable(driver))
            << driver << "INSERT INTO COMP VALUES ('', 'D:\\DATA', '', 'B', 'S')" << baseName << "";
        // ARCHIV is a number column, yet the read hands over text: the stored -17 must arrive as
        // "-17", sign included and with no decimals.
        QTest::addRow("%s: number as decimal text", qPrintable(driver))
            << driver << "INSERT INTO BMP VALUES (5, 'BASE:D:\\DATA', -17)"
            << Q(WithId("SELECT ARCHIV FROM BMP WHERE ID = ", 5)) << "-17";
        // Blanks at both ends and the Cyrillic letters must survive, so the read may neither trim
        // a variable-length text nor convert it to a narrower character set.
        QTest::addRow("%s: text kept as stored", qPrintable(driver))
            << driver << "INSERT INTO BMP VALUES (5, ' БАЗА:D:\\Данные ', NULL)" << Q(WithId(S6, 5))
            << " БАЗА:D:\\Данные ";
    }
}

void TestCatalog::selectText()
{
    QFETCH(QString, driver);
    QFETCH(QString, insert);
    QFETCH(QString, statement);
    QFETCH(QString, text);
    CatalogFixture catalog;
    TTestWindow window;
    QVERIFY2(catalog.OpenAndLogon(driver, window, {insert}), qPrintable(catalog.lastError()));

    // Starts as the wrong answer, so the check below passes only if the call itself sets the flag.
    bool read = false;
    QCOMPARE(Q(SelectText(window, S(statement), &read)), text);
    QVERIFY(read); // "no row" too is an answer
}

// The expected ids are positions, counted from 1, in the list of numbers that selectInteger
// inserts; 0 stands for no match. A change to that list must be carried over here.
void TestCatalog::selectInteger_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("number");
    QTest::addColumn<RecordId>("id");

    // Eighty characters, the longest number this test stores; one more digit makes the over-long
    // case below.
    const QString widest(80, u'9');
    for (const QString& driver : CatalogFixture::Drivers()) {
        QTest::addRow("%s: plain number", qPrintable(driver)) << driver << "7" << 1;
        QTest::addRow("%s: apostrophe", qPrintable(driver)) << driver << "O'Brien-7" << 2;
        QTest::addRow("%s: Cyrillic", qPrintable(driver)) << driver << "Архив-7" << 3;
        QTest::addRow("%s: widest number", qPrintable(driver)) << driver << widest << 4;
        QTest::addRow("%s: no archive has it", qPrintable(driver)) << driver << "8" << 0;
        QTest::addRow("%s: empty", qPrintable(driver)) << driver << "" << 0;
        // The number must travel as a bound value. Pasted into the statement, its quote would end
        // the text and OR '1'='1' would match every archive, giving an id other than 0.
        QTest::addRow("%s: quote trick stays text", qPrintable(driver)) << driver << "x' OR '1'='1" << 0;
        // A driver that cut an over-long text to the column's width would find archive 4.
        QTest::addRow("%s: longer than any number", qPrintable(driver)) << driver << widest + u'9' << 0;
    }
}

void TestCatalog::selectInteger()
{
    QFETCH(QString, driver);
    QFETCH(QString, number);
    QFETCH(RecordId, id);
    CatalogFixture catalog;
    QVERIFY2(catalog.Open(driver), qPrintable(catalog.lastError()));
    const QStringList numbers = {QStringLiteral("7"), QStringLiteral("O'Brien-7"), QStringLiteral("Архив-7"),
                                 QString(80, u'9')};
    // Ids follow the list: index 0 becomes archive 1 and index 3, the eighty nines, archive 4.
    // Binding the values lets the apostrophe in O'Brien-7 through without escaping.
    for (int i = 0; i < numbers.size(); ++i)
        QVERIFY(catalog.exec(QStringLiteral("INSERT INTO ARCHIV (ID, NUMARCHIV) VALUES (?, ?)"), {i + 1, numbers[i]}));
    TTestWindow window;
    QVERIFY(window.Logon());

    bool read = false;
    QCOMPARE(SelectInteger(window, S2, S(number), &read), id);
    // A server may refuse a text longer than the column outright, which is no answer; the run
    // never sends one (a number of Archiv.ini is at most 79 characters).
    QVERIFY(read || number.size() > 80);
}

// Ids are listed in ascending order because the test sorts what it loaded before comparing.
// Archives -1, 0 and 7 have no members, which is a complete and successful answer of no rows.
void TestCatalog::loadArchiveRecordIds_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<RecordId>("archiveId");
    QTest::addColumn<QStringList>("ids"); // in any order
    QTest::addColumn<int>("brokenAfter"); // rows read before the fetch breaks; -1: it does not

    for (const QString& driver : CatalogFixture::Drivers()) {
        QTest::addRow("%s: archive -1", qPrintable(driver)) << driver << -1 << QStringList() << -1;
        QTest::addRow("%s: archive 0", qPrintable(driver)) << driver << 0 << QStringList() << -1;
        QTest::addRow("%s: archive of 3", qPrintable(driver)) << driver << 5 << QStringList{"10", "20", "30"} << -1;
        QTest::addRow("%s: archive of 1", qPrintable(driver)) << driver << 6 << QStringList{"99"} << -1;
        QTest::addRow("%s: unknown archive", qPrintable(driver)) << driver << 7 << QStringList() << -1;
        // The ids column still names the whole list, but a broken fetch is not compared with it:
        // the test expects the first two rows in the server's own order.
        QTest::addRow("%s: archive of 3, broken after 2", qPrintable(driver))
            << driver << 5 << QStringList{"10", "20", "30"} << 2;
        // Nothing is loaded here, just as for an unknown archive; only the read flag, false here
        // and true there, tells the two apart.
        QTest::addRow("%s: archive of 1, broken before its row", qPrintable(driver))
            << driver << 6 << QStringList{"99"} << 0;
    }
}

void TestCatalog::loadArchiveRecordIds()
{
    QFETCH(QString, driver);
    QFETCH(RecordId, archiveId);
    QFETCH(QStringList, ids);
    QFETCH(int, brokenAfter);
    CatalogFixture catalog;
    QVERIFY2(catalog.Open(driver), qPrintable(catalog.lastError()));
    // Inserted out of order and mixed with another archive's record, so a list that is merely in
    // insertion order, or not filtered by archive, shows up.
    const std::pair<int, int> memberships[] = {{30, 5}, {99, 6}, {10, 5}, {20, 5}};
    for (const auto& [record, archive] : memberships)
        QVERIFY(catalog.exec(QStringLiteral("INSERT INTO BMPARCH (IDBMP, IDACH) VALUES (?, ?)"), {record, archive}));
    TTestWindow window;
    QVERIFY(window.Logon());
    if (brokenAfter >= 0)
        window.BreakStatement(S3, brokenAfter);

    std::vector<std::string> loaded;
    bool read = false;
    // The count returned is that of the rows handed over, even when the fetch breaks: 2 for the
    // archive of three broken after 2, 0 when it breaks before the first row.
    QCOMPARE(LoadArchiveRecordIds(window, archiveId, loaded, &read), brokenAfter >= 0 ? brokenAfter : ids.size());
    QCOMPARE(read, brokenAfter < 0); // the rows before a break are never the whole list
    QVERIFY(window.queText().empty());
    QStringList list;
    for (const std::string& id : loaded)
        list.append(Q(id));

    // The order is the server's: the same statement on another connection gives it.
    QStringList serverOrder;
    for (const QStringList& row : catalog.rows(Q(WithId(S3, archiveId))))
        serverOrder.append(row.first());
    // A partial list must be the start of the server's list, with no row skipped or repeated. The
    // test ends here, since the full comparison below cannot hold for it.
    if (brokenAfter >= 0) {
        QCOMPARE(list, serverOrder.mid(0, brokenAfter));
        return;
    }
    QCOMPARE(list, serverOrder);
    // Sorted only after the order itself has been compared. This is a text sort, which agrees with
    // numeric order because the ids of any one archive here have equally many digits.
    std::sort(list.begin(), list.end());
    QCOMPARE(list, ids);
}

void TestCatalog::locationStoredExactly_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("location");
    // True where the driver has to accept the text; false where it may also refuse it, as long as
    // the row then keeps its old location.
    QTest::addColumn<bool>("mustStore");

    for (const QString& driver : CatalogFixture::Drivers()) {
        QTest::addRow("%s: trailing blank", qPrintable(driver)) << driver << "BASE:D:\\DATA " << true;
        QTest::addRow("%s: apostrophe and Cyrillic", qPrintable(driver)) << driver << "O'БАЗА:D:\\Данные " << true;
        QTest::addRow("%s: widest location", qPrintable(driver)) << driver << QString(1000, u'x') << true;
        // The column holds 1000 characters: a longer text is stored whole or refused, never cut.
        QTest::addRow("%s: too long", qPrintable(driver)) << driver << QString(1001, u'x') << false;
    }
}

// Two records start out alike and only 7 is updated, so an update reaching too far shows in record
// 8. The 5 must stay in both, as this statement restores the location without detaching the record
// from its archive.
void TestCatalog::locationStoredExactly()
{
    QFETCH(QString, driver);
    QFETCH(QString, location);
    QFETCH(bool, mustStore);
    CatalogFixture catalog;
    TTestWindow window;
    QVERIFY2(catalog.OpenAndLogon(
                 driver, window,
                 {"INSERT INTO BMP VALUES (7, 'ARCH:E:\\', 5)", "INSERT INTO BMP VALUES (8, 'ARCH:E:\\', 5)"}),
             qPrintable(catalog.lastError()));

    TCatalogTransaction transaction(window.database());
    // Commit is tried only after the statement succeeded, so a refused text counts as not stored
    // and nothing is committed for it.
    const bool stored = transaction.ExecStatement(S8RestoreOnly, 7, S(location)) && transaction.Commit();
    if (mustStore)
        QVERIFY(stored);
    // Expectation follows the outcome: the whole new text if stored, the old one if refused. A
    // text of 1001 characters cut to 1000 and reported as stored matches neither.
    const QList<QStringList> expected = {{"7", stored ? location : "ARCH:E:\\", "5"}, {"8", "ARCH:E:\\", "5"}};
    QCOMPARE(catalog.rows(QStringLiteral("SELECT ID, DRIVBASA, ARCHIV FROM BMP ORDER BY ID")), expected);
}

// The operation column picks the function to call, and each statement is one the server must
// reject, for an unknown name or for not being SQL.
void TestCatalog::rejectedStatementLeavesQueryClear_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("statement");

    for (const QString& driver : CatalogFixture::Drivers()) {
        QTest::addRow("%s: SelectText, unknown column", qPrintable(driver)) << driver << "SelectText"
                                                                            << "SELECT NOSUCH FROM COMP";
        QTest::addRow("%s: SelectText, not SQL", qPrintable(driver)) << driver << "SelectText"
                                                                     << "SELEKT";
        QTest::addRow("%s: SelectInteger, unknown table", qPrintable(driver))
            << driver << "SelectInteger"
            << "SELECT ID FROM NOSUCH WHERE NUMARCHIV = ?";
        QTest::addRow("%s: RunStatement, unknown table", qPrintable(driver)) << driver << "RunStatement"
                                                                             << "DELETE FROM NOSUCH WHERE IDBMP = 1";
        QTest::addRow("%s: RunStatement, unknown column", qPrintable(driver))
            << driver << "RunStatement"
            << "UPDATE BMP SET NOSUCH = 1 WHERE ID = 7";
    }
}

// After the rejected statement the same window has to serve a read and then an update, which shows
// that the failure left nothing behind in the shared query.
void TestCatalog::rejectedStatementLeavesQueryClear()
{
    QFETCH(QString, driver);
    QFETCH(QString, operation);
    QFETCH(QString, statement);
    CatalogFixture catalog;
    TTestWindow window;
    QVERIFY2(catalog.OpenAndLogon(driver, window,
                                  {"INSERT INTO COMP VALUES ('BASE', 'D:\\DATA', '', 'B', 'S')",
                                   "INSERT INTO BMP VALUES (7, 'ARCH:E:\\', 5)"}),
             qPrintable(catalog.lastError()));

    // Starts true, the opposite of what is expected, so a function that leaves the flag alone on
    // failure is caught.
    bool read = true;
    if (operation == u"SelectText")
        QCOMPARE(SelectText(window, S(statement), &read), std::string());
    else if (operation == u"SelectInteger")
        QCOMPARE(SelectInteger(window, S(statement), "7", &read), 0);
    else
        read = RunStatement(window.que(), S(statement));
    QVERIFY(!read); // the default answer is told from "no row"

    QVERIFY(window.queText().empty());
    QCOMPARE(SelectText(window, S4), std::string("BASE"));
    // The update goes through the same query that was just refused a statement, and the location's
    // trailing blank must reach the table, as the next line checks.
    QVERIFY(RunStatement(window.que(), WithId(S8RestoreOnly, 7), {std::string("BASE:D:\\DATA ")}));
    QCOMPARE(catalog.field(QStringLiteral("SELECT DRIVBASA FROM BMP WHERE ID = 7")), QStringLiteral("BASE:D:\\DATA "));
}

// The same statement text is read twice through one window while the fixture changes the row in
// between. A cached result, or a read transaction left open on an old snapshot, would return the
// first location again.
void TestCatalog::selectSeesLaterCommit()
{
    QFETCH(QString, driver);
    CatalogFixture catalog;
    TTestWindow window;
    QVERIFY2(catalog.OpenAndLogon(driver, window, {"INSERT INTO BMP VALUES (7, 'ARCH:E:\\', 5)"}),
             qPrintable(catalog.lastError()));
    const std::string location = WithId(S6, 7);

    QCOMPARE(SelectText(window, location), std::string("ARCH:E:\\"));
    QVERIFY(catalog.exec(QStringLiteral("UPDATE BMP SET DRIVBASA = 'BASE:D:\\DATA ' WHERE ID = 7")));
    QCOMPARE(SelectText(window, location), std::string("BASE:D:\\DATA "));
}

// Statements prepared once serve record after record, transaction after transaction (the Firebird
// driver ties a prepared statement to its transaction); uncommitted work is rolled back, and a
// statement that fails answers false without spoiling the transaction's other statements.
// PostgreSQL instead aborts the whole transaction at its first failed statement: there every
// later statement and the commit must fail too, so nothing of it is taken as committed (the
// restore gives up a transaction at its first failure and so never depends on the difference).
void TestCatalog::transactionStatements()
{
    QFETCH(QString, driver);
    CatalogFixture catalog;
    QVERIFY2(catalog.Open(driver), qPrintable(catalog.lastError()));
    // Records 7 and 8 go through the committed transaction; 9 is touched only by the one that is
    // dropped, so it must end as it began.
    for (int id : {7, 8, 9}) {
        QVERIFY(catalog.exec(QStringLiteral("INSERT INTO BMP VALUES (%1, 'ARCH:E:\\', 5)").arg(id)));
        QVERIFY(catalog.exec(QStringLiteral("INSERT INTO BMPARCH (IDBMP, IDACH) VALUES (%1, 5)").arg(id)));
    }
    const std::string base = "BASE:D:\\DATA ";
    TTestWindow window;
    QVERIFY(window.Logon());
    const bool abortsAtFailure = driver == u"postgres";
    // This block must leave the tables as they were, because the transactions below start from the
    // same three records.
    if (abortsAtFailure) {
        TCatalogTransaction transaction(window.database());
        QVERIFY(transaction.ExecStatement(S7, 7));
        QVERIFY(transaction.ExecStatement(S8RestoreAndDetach, 7, base));
        QVERIFY(!transaction.ExecStatement("DELETE FROM NOSUCH WHERE IDBMP = ", 7));
        // A valid statement on an untouched record: it fails only because the one before it has
        // already aborted the transaction.
        QVERIFY(!transaction.ExecStatement(S7, 8));
        QVERIFY(!transaction.Commit());
        QCOMPARE(catalog.rows(QStringLiteral("SELECT IDBMP FROM BMPARCH ORDER BY IDBMP")),
                 (QList<QStringList>{{"7"}, {"8"}, {"9"}}));
    }
    {
        TCatalogTransaction transaction(window.database());
        // The second pass runs the same statements for another id, so prepared statements get
        // reused within one transaction. Each location is read before its update and must still be
        // the old one.
        for (RecordId id : {7, 8}) {
            QCOMPARE(transaction.SelectText(S6, id), std::string("ARCH:E:\\"));
            QVERIFY(transaction.ExecStatement(S7, id));
            QVERIFY(transaction.ExecStatement(S8RestoreAndDetach, id, base));
            if (!abortsAtFailure)
                QVERIFY(!transaction.ExecStatement("DELETE FROM NOSUCH WHERE IDBMP = ", id));
            QVERIFY(transaction.ExecStatement(S9));
        }
        // Filled beforehand so that a select without a row has to clear it. No row is a success
        // with nullopt, while the rejected select below returns false.
        std::optional<std::string> none = "stale";
        QVERIFY(transaction.Select(S6, 404, none));
        QCOMPARE(none, std::nullopt);
        if (!abortsAtFailure)
            QVERIFY(!transaction.Select("SELECT NOSUCH FROM BMP WHERE ID = ", 7, none));
        QVERIFY(transaction.Commit());
        // The first commit ended the transaction, so a second one has nothing to commit and must
        // not report success.
        QVERIFY(!transaction.Commit());
    }
    {
        // The block above has closed, so the first transaction object is gone before this one
        // begins on the same connection. It sees the committed location of 7 and the untouched one
        // of 9.
        TCatalogTransaction second(window.database());
        QCOMPARE(second.SelectText(S6, 7), base);
        QCOMPARE(second.SelectText(S6, 9), std::string("ARCH:E:\\"));
        QVERIFY(second.ExecStatement(S7, 9));
    } // not committed
    // Detaching sets ARCHIV to NULL, which the fixture reports as "<NULL>". Record 9 keeps its
    // location and its 5.
    const QList<QStringList> records = {{"7", Q(base), "<NULL>"}, {"8", Q(base), "<NULL>"}, {"9", "ARCH:E:\\", "5"}};
    QCOMPARE(catalog.rows(QStringLiteral("SELECT ID, DRIVBASA, ARCHIV FROM BMP ORDER BY ID")), records);
    // The membership of 9 was removed in the second transaction, but that one ended without a
    // commit, so the row is back; those of 7 and 8 are gone for good.
    QCOMPARE(catalog.rows(QStringLiteral("SELECT IDBMP FROM BMPARCH")), QList<QStringList>{{"9"}});
}

// A transaction that could not begin runs nothing, so no update ever runs outside one: every
// statement in it and its commit fail, and the catalogue stays as it was.
void TestCatalog::transactionNotBegun()
{
    QFETCH(QString, driver);
    CatalogFixture catalog;
    TTestWindow window;
    QVERIFY2(catalog.OpenAndLogon(
                 driver, window,
                 {"INSERT INTO BMP VALUES (7, 'ARCH:E:\\', 5)", "INSERT INTO BMPARCH (IDBMP, IDACH) VALUES (7, 5)"}),
             qPrintable(catalog.lastError()));
    // Set after the logon and the inserts, which need a working connection; the failure then meets
    // the transaction opened below.
    window.BreakBegin();
    {
        // Construction gives no result to test, so a failed begin becomes visible only through the
        // calls that follow, each of which must answer false.
        TCatalogTransaction transaction(window.database());
        std::optional<std::string> first;
        QVERIFY(!transaction.Select(S6, 7, first));
        QVERIFY(!transaction.ExecStatement(S7, 7));
        QVERIFY(!transaction.ExecStatement(S8RestoreAndDetach, 7, "BASE:D:\\DATA "));
        QVERIFY(!transaction.ExecStatement(S9));
        QVERIFY(!transaction.Commit());
    }
    QCOMPARE(catalog.rows(QStringLiteral("SELECT ID, DRIVBASA, ARCHIV FROM BMP")),
             (QList<QStringList>{{"7", "ARCH:E:\\", "5"}}));
    QCOMPARE(catalog.rows(QStringLiteral("SELECT IDBMP FROM BMPARCH")), QList<QStringList>{{"7"}});
}

// A fixed-length column pads its text with blanks up to its width; the text read back is the
// value without that padding, on every way of reading, while a variable-length text keeps its
// trailing blanks. A location so read back still counts as the one written.
void TestCatalog::fixedLengthTexts_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("read"); // as every operation reads it back

    QStringList drivers = CatalogFixture::Drivers() + CatalogFixture::FixedLengthDrivers();
    for (const QString& driver : drivers) {
        // Decides the expected text: a fixed-length column cannot tell a stored trailing blank
        // from its own padding, so the 13 characters of the first row come back as 12 there and as
        // 13 elsewhere.
        const bool fixed = CatalogFixture::FixedLengthDrivers().contains(driver);
        QTest::addRow("%s: trailing blank", qPrintable(driver))
            << driver << "BASE:D:\\DATA " << (fixed ? "BASE:D:\\DATA" : "BASE:D:\\DATA ");
        // Only the end of a text is padding, so the two leading blanks stay with every driver.
        QTest::addRow("%s: leading blanks and Cyrillic", qPrintable(driver)) << driver << "  БАЗА:D:\\Данные"
                                                                             << "  БАЗА:D:\\Данные";
        QTest::addRow("%s: empty", qPrintable(driver)) << driver << ""
                                                       << "";
    }
}

void TestCatalog::fixedLengthTexts()
{
    QFETCH(QString, driver);
    QFETCH(QString, stored);
    QFETCH(QString, read);
    CatalogFixture catalog;
    QVERIFY2(catalog.Open(driver), qPrintable(catalog.lastError()));
    QVERIFY(catalog.exec(QStringLiteral("INSERT INTO BMP VALUES (7, ?, 5)"), {stored}));
    // The same text also serves as an archive number, so the lookup below has to match a padded
    // column against the text as it was written, trailing blank or empty text included.
    QVERIFY(catalog.exec(QStringLiteral("INSERT INTO ARCHIV VALUES (3, ?)"), {stored}));
    TTestWindow window;
    QVERIFY(window.Logon());

    QCOMPARE(Q(SelectText(window, WithId(S6, 7))), read);
    QCOMPARE(SelectInteger(window, S2, S(stored)), 3);
    TCatalogTransaction transaction(window.database());
    std::optional<std::string> first;
    QVERIFY(transaction.Select(S6, 7, first));
    QCOMPARE(Q(first.value_or("<none>")), read);
    // With a fixed-length driver the two texts may differ by the lost trailing blank, and
    // SameLocation must still take them for one place.
    QVERIFY(SameLocation(*first, S(stored)));
}

QTEST_GUILESS_MAIN(TestCatalog)
#include "tst_catalog.moc"
