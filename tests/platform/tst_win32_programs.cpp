// Both Windows programs as an operator runs them, under the system (Wine here): the window, the
// start-up messages in their box, a whole restore through an ODBC data source, a rerun that
// changes nothing, and Cancel during a copy. The catalogue is the data source named by
// BACKHAUL_TEST_ODBC_DSN; its tables are made afresh from catalog/schema.sql for each test.
#include "Win32Fixture.h"

#include "backends/odbc/OdbcDatabase.h"
#include "catalog/Catalog.h"
#include "platform/Platform.h"

#include <aclapi.h>
#include <commctrl.h>
#include <sddl.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace win32test;

// A host path built into the test, as the system reaches it (Wine shows the host's root as Z:).
std::string FromHost(std::string path)
{
    if (path.size() > 1 && path[1] == ':')
        return path;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return "Z:" + path;
}

std::wstring FromUtf8(const std::string& text)
{
    std::wstring wide(text.size() + 1, L'\0');
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), int(wide.size()));
    wide.resize(length > 0 ? length - 1 : 0);
    return wide;
}

std::wstring TextOf(HWND window)
{
    wchar_t text[512] = {};
    GetWindowTextW(window, text, 512);
    return text;
}

// Waits for a top-level window of process `process` with caption `caption`.
HWND WaitForWindow(HANDLE process, const std::wstring& caption, DWORD timeoutMs = 30000)
{
    struct Search {
        DWORD pid;
        const std::wstring& caption;
        HWND found;
    } search{GetProcessId(process), caption, nullptr};
    for (DWORD waited = 0; waited < timeoutMs; waited += 50) {
        EnumWindows(
            [](HWND window, LPARAM data) -> BOOL {
                auto& s = *reinterpret_cast<Search*>(data);
                DWORD pid = 0;
                GetWindowThreadProcessId(window, &pid);
                if (pid == s.pid && IsWindowVisible(window) && TextOf(window) == s.caption) {
                    s.found = window;
                    return FALSE;
                }
                return TRUE;
            },
            LPARAM(&search));
        if (search.found || WaitForSingleObject(process, 50) == WAIT_OBJECT_0)
            return search.found;
    }
    return nullptr;
}

// The text of a message box: its static control that holds text.
std::wstring MessageOf(HWND box)
{
    std::wstring message;
    EnumChildWindows(
        box,
        [](HWND child, LPARAM data) -> BOOL {
            wchar_t kind[32] = {};
            GetClassNameW(child, kind, 32);
            const std::wstring text = TextOf(child);
            if (_wcsicmp(kind, L"Static") == 0 && !text.empty())
                *reinterpret_cast<std::wstring*>(data) = text;
            return TRUE;
        },
        LPARAM(&message));
    return message;
}

constexpr int kArchive = 2;
constexpr int kFirstId = 101;

// A record store on this computer's disks: the archive disk and the base disk are folders under a
// temporary folder, the catalogue names this computer, and each program is copied beside a
// patch.ini naming the data source.
class ProgramTest : public TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        const char* dsn = std::getenv("BACKHAUL_TEST_ODBC_DSN");
        ASSERT_TRUE(dsn && *dsn) << "BACKHAUL_TEST_ODBC_DSN names no data source";
        dsn_ = dsn;
        database_ = Logon(dsn_);
        ASSERT_TRUE(database_) << "cannot log on to " << dsn_;
        query_ = database_->NewQuery();
        computer_ = platform::UpperCase(platform::ComputerName());
        archiveDisk_ = Path("archive");
        baseDisk_ = Path("base");
        programs_ = Path("programs");
        for (const std::string& folder :
             {archiveDisk_, archiveDisk_ + "\\bin", baseDisk_, baseDisk_ + "\\bin", programs_})
            ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr)) << folder;
        ASSERT_NO_FATAL_FAILURE(MakeTables());
        for (const char* exe : {FETCHBACK_EXE, SWAPBACK_EXE}) {
            const std::string from = FromHost(exe);
            const std::string to = programs_ + "\\" + from.substr(from.find_last_of('\\') + 1);
            ASSERT_TRUE(CopyFileA(from.c_str(), to.c_str(), TRUE)) << from;
        }
    }
    void TearDown() override
    {
        query_.reset();
        database_.reset();
        TempFolderTest::TearDown();
    }

    void Exec(const std::string& statement) { ASSERT_TRUE(RunStatement(*query_, statement)) << statement; }
    // Every row of a select, its first `columns` fields as text (NULL as "<NULL>").
    std::vector<std::vector<std::string>> Rows(const std::string& statement, int columns)
    {
        std::vector<std::vector<std::string>> rows;
        EXPECT_TRUE(RunStatement(*query_, statement, {}, [&](TQuery& query) {
            std::vector<std::string> row;
            for (int column = 0; column < columns; ++column)
                row.push_back(query.Field(column).value_or("<NULL>"));
            rows.push_back(row);
            return true;
        })) << statement;
        return rows;
    }

    void MakeTables()
    {
        for (const char* table : {"COMP", "ARCHIV", "BMPARCH", "BMP", "PARSYSTEM"})
            RunStatement(*query_, std::string("DROP TABLE ") + table);
        std::ifstream file(FromHost(BACKHAUL_SOURCE_DIR "/catalog/schema.sql"));
        ASSERT_TRUE(file) << "schema.sql";
        std::string code, line;
        while (std::getline(file, line))
            if (line.rfind("--", 0) != 0)
                code += line + "\n";
        std::stringstream statements(code);
        std::string statement;
        while (std::getline(statements, statement, ';'))
            if (statement.find_first_not_of(" \r\n\t") != std::string::npos)
                ASSERT_NO_FATAL_FAILURE(Exec(statement));
    }

    // `records` records of the current archive, each with three files, the first of `bigSize`.
    void Build(int records, int bigSize = 64 * 1024)
    {
        Exec("INSERT INTO COMP VALUES ('" + computer_ + "', '" + archiveDisk_ + "', '" + archiveDisk_ + "', 'A', 'S')");
        Exec("INSERT INTO COMP VALUES ('" + computer_ + "', '" + baseDisk_ + "', '" + baseDisk_ + "', 'B', 'S')");
        Exec("INSERT INTO ARCHIV VALUES (1, 'A-0041')");
        Exec("INSERT INTO ARCHIV VALUES (2, 'A-0042')");
        Exec("INSERT INTO PARSYSTEM VALUES (17)");
        WriteWhole(archiveDisk_ + "\\Archiv.ini", "A-0042\r\n");
        for (int id = kFirstId; id < kFirstId + records; ++id) {
            const std::string folder = archiveDisk_ + "\\bin\\" + std::to_string(id);
            ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
            for (int file = 1; file <= 3; ++file) {
                std::string bytes(file == 1 ? std::size_t(bigSize) : 1000 + std::size_t(file), char('a' + id % 26));
                bytes += std::to_string(id) + "/" + std::to_string(file);
                WriteWhole(folder + "\\page00" + std::to_string(file) + ".bin", bytes);
                files_[id]["page00" + std::to_string(file) + ".bin"] = bytes;
            }
            Exec("INSERT INTO BMP VALUES (" + std::to_string(id) + ", '" + ArchiveLocation() + "', 2)");
            Exec("INSERT INTO BMPARCH VALUES (" + std::to_string(id) + ", 2)");
        }
    }

    std::string ArchiveLocation() const { return computer_ + ":" + archiveDisk_; }
    std::string BaseLocation() const { return computer_ + ":" + baseDisk_ + " "; }

    void WritePatchIni(const std::string& text) { WriteWhole(programs_ + "\\patch.ini", text); }

    PROCESS_INFORMATION Start(const std::string& program)
    {
        std::string command = "\"" + programs_ + "\\" + program + ".exe\"";
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        EXPECT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, programs_.c_str(),
                                   &startup, &process))
            << command;
        return process;
    }
    // Waits for the end of a started program; its exit status, -1 when it did not end in time.
    static int Finish(PROCESS_INFORMATION& process, DWORD timeoutMs = 120000)
    {
        DWORD status = DWORD(-1);
        if (WaitForSingleObject(process.hProcess, timeoutMs) != WAIT_OBJECT_0)
            TerminateProcess(process.hProcess, 99);
        else
            GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return int(status);
    }
    int Run(const std::string& program)
    {
        PROCESS_INFORMATION process = Start(program);
        return Finish(process);
    }

    // Every record whole in its archive folder or its base folder, and the catalogue naming a
    // whole copy: the record's row and its archive listing agree.
    void ExpectNothingLost()
    {
        std::map<std::string, std::string> location;
        for (const auto& row : Rows("SELECT ID, DRIVBASA FROM BMP", 2))
            location[row[0]] = row[1];
        std::map<std::string, bool> listed;
        for (const auto& row : Rows("SELECT IDBMP FROM BMPARCH WHERE IDACH = 2", 1))
            listed[row[0]] = true;
        for (const auto& [id, files] : files_) {
            const std::string key = std::to_string(id);
            const bool inArchive = WholeIn(archiveDisk_ + "\\bin\\" + key, files);
            const bool inBase = WholeIn(baseDisk_ + "\\bin\\" + key, files);
            if (listed[key]) {
                EXPECT_EQ(location[key], ArchiveLocation()) << key;
                EXPECT_TRUE(inArchive) << key << ": listed, archive copy not whole";
            } else {
                EXPECT_EQ(location[key], BaseLocation()) << key;
                EXPECT_TRUE(inBase) << key << ": restored, base copy not whole";
            }
        }
    }
    void ExpectRestored(bool detached)
    {
        ExpectNothingLost();
        EXPECT_TRUE(Rows("SELECT IDBMP FROM BMPARCH", 1).empty());
        for (const auto& [id, files] : files_)
            EXPECT_FALSE(Exists(archiveDisk_ + "\\bin\\" + std::to_string(id))) << id;
        const std::string archive = detached ? "<NULL>" : "2";
        for (const auto& row : Rows("SELECT ARCHIV FROM BMP", 1))
            EXPECT_EQ(row[0], archive);
        EXPECT_EQ(Rows("SELECT ARCHIVSIZE FROM PARSYSTEM", 1)[0][0], detached ? "4000" : "17");
    }
    bool WholeIn(const std::string& folder, const std::map<std::string, std::string>& files)
    {
        for (const auto& [name, bytes] : files)
            if (ReadWhole(folder + "\\" + name) != bytes)
                return false;
        return true;
    }

    std::string dsn_;
    std::unique_ptr<TDatabase> database_;
    std::unique_ptr<TQuery> query_;
    std::string computer_;
    std::string archiveDisk_, baseDisk_, programs_;
    std::map<int, std::map<std::string, std::string>> files_;
};

class RestoreTest : public ProgramTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RestoreTest, RestoresEveryRecordAndARerunChangesNothing)
{
    const std::string program = GetParam();
    const bool detached = program == "swapback";
    ASSERT_NO_FATAL_FAILURE(Build(4, 3 << 20));
    Exec("INSERT INTO BMPARCH VALUES (999, 1)"); // of an older archive
    WritePatchIni("DATABASE=" + dsn_ + "\r\n");

    ASSERT_EQ(Run(program), 0);
    Exec("DELETE FROM BMPARCH WHERE IDACH = 1");
    ExpectRestored(detached);
    const auto rows = Rows("SELECT ID, DRIVBASA, ARCHIV FROM BMP ORDER BY ID", 3);

    ASSERT_EQ(Run(program), 0);
    ExpectRestored(detached);
    EXPECT_EQ(Rows("SELECT ID, DRIVBASA, ARCHIV FROM BMP ORDER BY ID", 3), rows);
}

// The base disk on an SMB share of the Samba test server, reached through smbnetfs as Wine
// reaches any host folder (scripts/windows-tests.sh mounts it and names it here). Wine's own file
// calls do not hold there (a rename to a free name fails with no error code, a file just closed
// cannot be deleted for a while), so the copies fail: whatever the disk refuses, no record is
// lost and the run says so.
TEST_P(RestoreTest, LosesNothingOnABaseDiskOnAnSmbShare)
{
    const char* share = std::getenv("BACKHAUL_TEST_WIN_SMB_FOLDER");
    if (!share || !*share) {
        const char* ci = std::getenv("CI");
        ASSERT_FALSE(ci && std::string(ci) == "true") << "no SMB share: BACKHAUL_TEST_WIN_SMB_FOLDER is not set";
        GTEST_SKIP() << "no SMB share: BACKHAUL_TEST_WIN_SMB_FOLDER is not set (scripts/windows-tests.sh sets it)";
    }
    const std::string program = GetParam();
    baseDisk_ = std::string(share) + "\\base-" + std::to_string(GetCurrentProcessId()) + "-" + program;
    struct Removed {
        std::string folder;
        ~Removed() { RemoveAll(folder); }
    } removed{baseDisk_};
    RemoveAll(baseDisk_);
    ASSERT_TRUE(CreateDirectoryA(baseDisk_.c_str(), nullptr)) << baseDisk_;
    ASSERT_TRUE(CreateDirectoryA((baseDisk_ + "\\bin").c_str(), nullptr)) << baseDisk_;
    ASSERT_NO_FATAL_FAILURE(Build(4, 3 << 20));
    WritePatchIni("DATABASE=" + dsn_ + "\r\n");

    const int status = Run(program);
    EXPECT_TRUE(status == 0 || status == 1) << status;
    if (status == 0)
        ExpectRestored(program == "swapback");
    else
        ExpectNothingLost();
}

INSTANTIATE_TEST_SUITE_P(Programs, RestoreTest, ::testing::Values("fetchback", "swapback"));

struct StartupRow {
    const char* name;
    const char* patchIni; // nullptr: no patch.ini
    const char* message;  // UTF-8; "%PATH%" is patch.ini's path
};

class StartupTest : public ProgramTest, public ::testing::WithParamInterface<StartupRow> {};

// The message shows in a box of its own, the run waits until it is dismissed, and ends with 2.
TEST_P(StartupTest, ShowsItsMessageAndWaits)
{
    const StartupRow& row = GetParam();
    if (row.patchIni)
        WritePatchIni(row.patchIni);
    std::string message = row.message;
    if (const std::size_t at = message.find("%PATH%"); at != std::string::npos)
        message.replace(at, 6, programs_ + "\\patch.ini");

    PROCESS_INFORMATION process = Start("fetchback");
    HWND box = WaitForWindow(process.hProcess, FromUtf8("Ошибка"));
    ASSERT_TRUE(box) << "no message box";
    EXPECT_EQ(MessageOf(box), FromUtf8(message));
    HWND owner = GetWindow(box, GW_OWNER);
    EXPECT_EQ(TextOf(owner), FromUtf8("Разархивирование текущего архива"));
    Sleep(300);
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), DWORD(WAIT_TIMEOUT)) << "the run did not wait";
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(Finish(process, 30000), 2);
}

INSTANTIATE_TEST_SUITE_P(Messages, StartupTest,
                         ::testing::Values(StartupRow{"NoSettingsFile", nullptr, "Не найден файл с имеенем %PATH%"},
                                           StartupRow{"NoAlias", "USER=SYSDBA\r\nDATABASE=\r\n", "Не задано имя базы"},
                                           StartupRow{"UnknownDataSource", " database = nosuch \r\n",
                                                      "Нет связи с базой данных NOSUCH"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The window (caption, bars, Cancel) while a slow copy runs; then Cancel stops the run within seconds,
// loses nothing, and a rerun finishes the restore.
TEST_F(ProgramTest, WindowAndCancelDuringACopy)
{
    ASSERT_NO_FATAL_FAILURE(Build(3, 12 << 20));
    WritePatchIni("DATABASE=" + dsn_ + "\r\n");
    SetEnvironmentVariableA("BACKHAUL_TEST_COPY_DELAY_MS", "1500"); // Wine: once a file
    PROCESS_INFORMATION process = Start("fetchback");
    SetEnvironmentVariableA("BACKHAUL_TEST_COPY_DELAY_MS", nullptr);
    HWND window = WaitForWindow(process.hProcess, FromUtf8("Разархивирование текущего архива"));
    ASSERT_TRUE(window);

    const LONG style = GetWindowLongW(window, GWL_STYLE);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_FALSE(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME));
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    RECT client{};
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, MulDiv(414, dpi, 96));
    EXPECT_EQ(client.bottom, MulDiv(89, dpi, 96));
    struct Control {
        int id;
        const wchar_t* kind;
        RECT place;
    };
    for (const Control& control :
         {Control{101, PROGRESS_CLASSW, {8, 8, 408, 28}}, Control{102, PROGRESS_CLASSW, {8, 34, 408, 54}},
          Control{IDCANCEL, L"Button", {318, 60, 408, 85}}}) {
        HWND child = GetDlgItem(window, control.id);
        ASSERT_TRUE(child) << control.id;
        wchar_t kind[64] = {};
        GetClassNameW(child, kind, 64);
        EXPECT_EQ(_wcsicmp(kind, control.kind), 0) << control.id;
        RECT place{};
        GetWindowRect(child, &place);
        MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&place), 2);
        EXPECT_EQ(place.left, MulDiv(control.place.left, dpi, 96)) << control.id;
        EXPECT_EQ(place.top, MulDiv(control.place.top, dpi, 96)) << control.id;
        EXPECT_EQ(place.right, MulDiv(control.place.right, dpi, 96)) << control.id;
        EXPECT_EQ(place.bottom, MulDiv(control.place.bottom, dpi, 96)) << control.id;
    }
    HWND cancel = GetDlgItem(window, IDCANCEL);
    EXPECT_EQ(TextOf(cancel), FromUtf8("Отмена"));

    // The records bar counts the archive's records. (Wine's copy reports no progress, so the
    // copy bar cannot be watched here.) Cancel once the first file is on the base disk.
    for (int waited = 0; waited < 400 && !Exists(baseDisk_ + "\\bin\\101\\page001.bin"); ++waited)
        Sleep(50);
    EXPECT_EQ(SendMessageW(GetDlgItem(window, 102), PBM_GETRANGE, FALSE, 0), 3);
    const DWORD pressed = GetTickCount();
    SendMessageW(cancel, BM_CLICK, 0, 0);
    EXPECT_EQ(Finish(process, 20000), 3);
    EXPECT_LT(GetTickCount() - pressed, 5000u);
    ExpectNothingLost();
    EXPECT_NE(Rows("SELECT COUNT(*) FROM BMPARCH WHERE IDACH = 2", 1)[0][0], "0"); // stopped part-way

    ASSERT_EQ(Run("fetchback"), 0);
    ExpectRestored(false);
}

// The user running the test, as an SID string.
std::string Me()
{
    HANDLE token = nullptr;
    char user[256];
    DWORD size = 0;
    std::string text;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
        GetTokenInformation(token, TokenUser, user, sizeof user, &size)) {
        char* sid = nullptr;
        if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &sid)) {
            text = sid;
            LocalFree(sid);
        }
    }
    if (token)
        CloseHandle(token);
    return text;
}

// An entry SDDL cannot spell here (Wine's parser knows no callback or object entries).
struct ExtraAce {
    int type = -1;        // ACE type; -1: none
    const char* sid = ""; // %ME% or a SID string
};

struct PrivateRow {
    const char* name;
    const char* descriptor; // SDDL; %ME% stands for the user running the test
    bool isPrivate;
    ExtraAce extra = {}; // added at the end of the access list
};

std::string WithMe(std::string text)
{
    for (std::size_t at; (at = text.find("%ME%")) != std::string::npos;)
        text.replace(at, 4, Me());
    return text;
}

// An entry of `type` granting or denying all access to `sid`, laid out as the system does: the
// header and mask, an object entry's flags (no object types), the SID, and a callback entry's
// condition (its mark only: whom a condition lets in is never looked into).
std::vector<BYTE> RawAce(int type, PSID sid)
{
    const bool object = type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
                        type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE ||
                        type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
    const bool callback = type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
                          type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE ||
                          type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
    const DWORD mask = FILE_ALL_ACCESS, flags = 0;
    std::vector<BYTE> ace(sizeof(ACE_HEADER));
    auto append = [&ace](const void* bytes, std::size_t size) {
        ace.insert(ace.end(), static_cast<const BYTE*>(bytes), static_cast<const BYTE*>(bytes) + size);
    };
    append(&mask, sizeof mask);
    if (object)
        append(&flags, sizeof flags);
    append(sid, GetLengthSid(sid));
    if (callback)
        append("artx", 4);
    ace.resize((ace.size() + 3) / 4 * 4);
    auto* header = reinterpret_cast<ACE_HEADER*>(ace.data());
    header->AceType = BYTE(type);
    header->AceFlags = 0;
    header->AceSize = WORD(ace.size());
    return ace;
}

class PasswordFileTest : public TempFolderTest, public ::testing::WithParamInterface<PrivateRow> {
protected:
    // The row's descriptor: its SDDL, and its extra entry after the entries SDDL made.
    void SetUp() override
    {
        TempFolderTest::SetUp();
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(WithMe(GetParam().descriptor).c_str(),
                                                                         SDDL_REVISION_1, &parsed, nullptr));
        descriptor = parsed;
        if (GetParam().extra.type < 0)
            return;
        PSID owner = nullptr, sid = nullptr;
        PACL dacl = nullptr;
        BOOL present = FALSE, defaulted = FALSE;
        ASSERT_TRUE(GetSecurityDescriptorOwner(parsed, &owner, &defaulted));
        ASSERT_TRUE(GetSecurityDescriptorDacl(parsed, &present, &dacl, &defaulted) && present && dacl);
        ASSERT_TRUE(ConvertStringSidToSidA(WithMe(GetParam().extra.sid).c_str(), &sid));
        const std::vector<BYTE> extra = RawAce(GetParam().extra.type, sid);
        LocalFree(sid);
        acl.resize(dacl->AclSize + extra.size());
        auto* built = reinterpret_cast<PACL>(acl.data());
        ASSERT_TRUE(InitializeAcl(built, DWORD(acl.size()), ACL_REVISION_DS));
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* entry = nullptr;
            ASSERT_TRUE(GetAce(dacl, i, &entry));
            ASSERT_TRUE(AddAce(built, ACL_REVISION_DS, MAXDWORD, entry, static_cast<ACE_HEADER*>(entry)->AceSize));
        }
        ASSERT_TRUE(AddAce(built, ACL_REVISION_DS, MAXDWORD, const_cast<BYTE*>(extra.data()), DWORD(extra.size())));
        ASSERT_EQ(built->AceCount, dacl->AceCount + 1);
        ASSERT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) &&
                    SetSecurityDescriptorOwner(&absolute, owner, FALSE) &&
                    SetSecurityDescriptorDacl(&absolute, TRUE, built, FALSE));
        descriptor = &absolute;
    }
    void TearDown() override
    {
        LocalFree(parsed);
        TempFolderTest::TearDown();
    }

    PSECURITY_DESCRIPTOR parsed = nullptr;
    std::vector<BYTE> acl;
    SECURITY_DESCRIPTOR absolute{};
    PSECURITY_DESCRIPTOR descriptor = nullptr;
};

// A password file is used only when nobody but its owner (and SYSTEM and the administrators)
// may reach it, as ssh and libpq demand of a file's mode on other systems.
TEST_P(PasswordFileTest, PrivateDescriptor)
{
    PSID me = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA(Me().c_str(), &me));
    EXPECT_EQ(IsPrivateTo(descriptor, me), GetParam().isPrivate);
    LocalFree(me);
}

// The same through a real file and a logon. A system that does not keep the access list set
// (Wine derives it from the file's mode) cannot show this.
TEST_P(PasswordFileTest, LogonTakesOnlyAPrivateFile)
{
    const char* dsn = std::getenv("BACKHAUL_TEST_ODBC_DSN");
    ASSERT_TRUE(dsn && *dsn);
    if (std::strstr(GetParam().descriptor, ";ID;"))
        GTEST_SKIP() << "an inherited entry comes from the folder: a file's own list cannot be given one";
    const std::string folder = root + "\\appdata";
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((folder + "\\backhaul").c_str(), nullptr));
    const std::string file = folder + "\\backhaul\\" + dsn + ".password";
    WriteWhole(file, "secret\r\n");
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    const DWORD set = SetNamedSecurityInfoA(const_cast<char*>(file.c_str()), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, dacl, nullptr);
    if (set != ERROR_SUCCESS && GetParam().extra.type >= 0)
        GTEST_SKIP() << "this system cannot put such an entry on a file (" << set << ")";
    ASSERT_EQ(set, DWORD(ERROR_SUCCESS));
    PSECURITY_DESCRIPTOR kept = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoA(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                    nullptr, &kept),
              DWORD(ERROR_SUCCESS));
    char* keptText = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorA(kept, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &keptText,
                                                         nullptr);
    const std::string keptDacl = keptText ? keptText : "";
    LocalFree(keptText);
    LocalFree(kept);
    if (keptDacl.find("D:P") != 0)
        GTEST_SKIP() << "this system keeps no access list of its own for files (" << keptDacl << ")";

    char previous[MAX_PATH] = {};
    GetEnvironmentVariableA("LOCALAPPDATA", previous, MAX_PATH);
    SetEnvironmentVariableA("LOCALAPPDATA", folder.c_str());
    const bool loggedOn = Logon(dsn) != nullptr;
    SetEnvironmentVariableA("LOCALAPPDATA", previous);
    EXPECT_EQ(loggedOn, GetParam().isPrivate);
}

INSTANTIATE_TEST_SUITE_P(
    Acl, PasswordFileTest,
    ::testing::Values(
        PrivateRow{"OwnerOnly", "O:%ME%D:P(A;;FA;;;%ME%)", true},
        PrivateRow{"OwnerSystemAdministrators", "O:%ME%D:P(A;;FA;;;%ME%)(A;;FA;;;SY)(A;;FA;;;BA)", true},
        PrivateRow{"OwnerDeniedOthers", "O:%ME%D:P(D;;FA;;;WD)(A;;FA;;;%ME%)", true},
        PrivateRow{"EveryoneReads", "O:%ME%D:P(A;;FA;;;%ME%)(A;;FR;;;WD)", false},
        PrivateRow{"UsersRead", "O:%ME%D:P(A;;FA;;;%ME%)(A;;FR;;;BU)", false},
        PrivateRow{"OwnedBySomeoneElse", "O:SYD:P(A;;FA;;;%ME%)", false},
        PrivateRow{"NoAccessListAtAll", "O:%ME%", false},
        // Granted through the folder, as a file in the profile is.
        PrivateRow{"InheritedOwnerSystemAdministrators", "O:%ME%D:AI(A;ID;FA;;;%ME%)(A;ID;FA;;;SY)(A;ID;FA;;;BA)",
                   true},
        PrivateRow{"InheritedUsersRead", "O:%ME%D:AI(A;ID;FA;;;%ME%)(A;ID;FR;;;BU)", false},
        PrivateRow{"InheritedEveryoneReads", "O:%ME%D:AI(A;ID;FA;;;%ME%)(A;ID;FR;;;WD)", false},
        PrivateRow{"InheritOnlyEveryoneReads", "O:%ME%D:P(A;;FA;;;%ME%)(A;OICIIO;FR;;;WD)", false},
        // Whom a condition lets in is not told: refused even for the owner.
        PrivateRow{
            "ConditionalEveryone", "O:%ME%D:P(A;;FA;;;%ME%)", false, {ACCESS_ALLOWED_CALLBACK_ACE_TYPE, "S-1-1-0"}},
        PrivateRow{
            "ConditionalSystem", "O:%ME%D:P(A;;FA;;;%ME%)", false, {ACCESS_ALLOWED_CALLBACK_ACE_TYPE, "S-1-5-18"}},
        PrivateRow{"ConditionalOwner", "O:%ME%D:P(A;;FA;;;%ME%)", false, {ACCESS_ALLOWED_CALLBACK_ACE_TYPE, "%ME%"}},
        PrivateRow{"ConditionalObjectEveryone",
                   "O:%ME%D:P(A;;FA;;;%ME%)",
                   false,
                   {ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE, "S-1-1-0"}},
        PrivateRow{"ObjectEveryone", "O:%ME%D:P(A;;FA;;;%ME%)", false, {ACCESS_ALLOWED_OBJECT_ACE_TYPE, "S-1-1-0"}},
        // A denial, on a condition or not, lets no one in.
        PrivateRow{"ConditionalDenialOfEveryone",
                   "O:%ME%D:P(A;;FA;;;%ME%)",
                   true,
                   {ACCESS_DENIED_CALLBACK_ACE_TYPE, "S-1-1-0"}},
        PrivateRow{
            "ObjectDenialOfEveryone", "O:%ME%D:P(A;;FA;;;%ME%)", true, {ACCESS_DENIED_OBJECT_ACE_TYPE, "S-1-1-0"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
