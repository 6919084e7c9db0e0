// The platform contract on the real Windows calls. Everything here holds on Windows itself;
// nothing leans on where Wine differs (no network, no copy progress from the system).
#include "Win32Fixture.h"
#include "platform/Platform.h"

#include <cstdlib>
#include <cstring>

using namespace win32test;

namespace {

std::string FreeDriveRoot()
{
    std::vector<std::string> roots = platform::DriveRoots();
    for (char letter = 'Z'; letter >= 'A'; --letter) {
        std::string root{letter, ':', '\\'};
        if (std::find(roots.begin(), roots.end(), root) == roots.end())
            return root;
    }
    return {};
}

// ---- drives ----------------------------------------------------------------

TEST(Drives, ListAscendingRootsWithFixedDriveC)
{
    std::vector<std::string> roots = platform::DriveRoots();
    ASSERT_FALSE(roots.empty());
    for (const std::string& root : roots) {
        ASSERT_EQ(root.size(), 3u) << root;
        EXPECT_TRUE(root[0] >= 'A' && root[0] <= 'Z' && root[1] == ':' && root[2] == '\\') << root;
    }
    EXPECT_TRUE(std::is_sorted(roots.begin(), roots.end()));
    EXPECT_NE(std::find(roots.begin(), roots.end(), "C:\\"), roots.end());
    EXPECT_EQ(platform::DriveTypeOf("C:\\"), platform::DriveType::Fixed);
}

TEST(Drives, LetterNotInUseHasNoRoot)
{
    std::string root = FreeDriveRoot();
    if (root.empty())
        GTEST_SKIP() << "every drive letter is in use";
    EXPECT_EQ(platform::DriveTypeOf(root), platform::DriveType::NoRootDir);
}

TEST(Drives, LocalDriveIsConnectedToNoShare)
{
    std::string remote = "untouched";
    EXPECT_FALSE(platform::ConnectionOf("C:", remote));
    EXPECT_EQ(remote, "untouched");
}

TEST(Drives, ShareOfUnknownComputerDoesNotConnect)
{
    std::string root = FreeDriveRoot();
    if (root.empty())
        GTEST_SKIP() << "every drive letter is in use";
    std::string device = root.substr(0, 2);
    EXPECT_FALSE(platform::ConnectShare("\\\\BACKHAUL-NO-SUCH-HOST\\D", device));
    EXPECT_EQ(platform::DriveTypeOf(root), platform::DriveType::NoRootDir);
}

// ---- file facts -------------------------------------------------------------

struct TimeRow {
    const char* name;
    std::int64_t unixSeconds;
    std::int64_t extraTicks; // below a second: the whole seconds must not round up
};

class FileInfoTest : public TempFolderTest, public ::testing::WithParamInterface<TimeRow> {};

TEST_P(FileInfoTest, ListingGivesSizeAndLastWriteTimeInUnixSeconds)
{
    const std::string file = Path("data.bin");
    WriteWhole(file, std::string(12345, 'x'));
    ASSERT_TRUE(SetLastWriteTime(file, FileTimeOf(GetParam().unixSeconds, GetParam().extraTicks)));
    const std::vector<platform::FolderEntry> entries = platform::ListFolder(root, 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].info.size, 12345);
    EXPECT_EQ(entries[0].info.mtime, GetParam().unixSeconds);
}

INSTANTIATE_TEST_SUITE_P(Times, FileInfoTest,
                         ::testing::Values(TimeRow{"year2001", 981173106, 0},
                                           TimeRow{"nearlyNextSecond", 981173106, 9'999'999},
                                           TimeRow{"after2038", 4102444800, 5'000'000}, TimeRow{"epoch", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct KindRow {
    const char* name;
    bool isFile;
    bool isFolder;
};

class ExistsTest : public TempFolderTest, public ::testing::WithParamInterface<KindRow> {};

TEST_P(ExistsTest, FilesAndFoldersAreTold)
{
    const std::string path = Path("entry");
    if (GetParam().isFile)
        WriteWhole(path, "x");
    if (GetParam().isFolder)
        ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr));
    EXPECT_EQ(platform::FileExists(path), GetParam().isFile);
    EXPECT_EQ(platform::FolderExists(path), GetParam().isFolder);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExistsTest,
                         ::testing::Values(KindRow{"file", true, false}, KindRow{"folder", false, true},
                                           KindRow{"missing", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- folders and deletion ---------------------------------------------------

TEST_F(TempFolderTest, FolderIsMadeOnlyUnderAnExistingParent)
{
    EXPECT_FALSE(platform::MakeFolder(Path("no\\such")));
    EXPECT_FALSE(Exists(Path("no")));
    EXPECT_TRUE(platform::MakeFolder(Path("made")));
    EXPECT_TRUE(platform::FolderExists(Path("made")));
}

TEST_F(TempFolderTest, OnlyAnEmptyFolderIsRemoved)
{
    ASSERT_TRUE(CreateDirectoryA(Path("full").c_str(), nullptr));
    WriteWhole(Path("full\\keep.txt"), "keep");
    EXPECT_FALSE(platform::RemoveEmptyFolder(Path("full")));
    EXPECT_EQ(ReadWhole(Path("full\\keep.txt")), "keep");
    ASSERT_TRUE(DeleteFileA(Path("full\\keep.txt").c_str()));
    EXPECT_TRUE(platform::RemoveEmptyFolder(Path("full")));
    EXPECT_FALSE(Exists(Path("full")));
}

TEST_F(TempFolderTest, ReadOnlyFileIsNotDeleted)
{
    WriteWhole(Path("locked.txt"), "keep");
    SetAttributes(Path("locked.txt"), FILE_ATTRIBUTE_READONLY);
    WriteWhole(Path("plain.txt"), "go");
    EXPECT_FALSE(platform::RemoveFile(Path("locked.txt")));
    EXPECT_EQ(ReadWhole(Path("locked.txt")), "keep");
    EXPECT_TRUE(platform::RemoveFile(Path("plain.txt")));
    EXPECT_FALSE(Exists(Path("plain.txt")));
    EXPECT_FALSE(platform::RemoveFile(Path("missing.txt")));
}

// ---- listing ---------------------------------------------------------------

struct ListRow {
    const char* name;
    unsigned mask;
    std::vector<std::string> expected; // sorted
};

class ListingFixture : public TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        for (const char* name : {"plain.txt", "readonly.txt", "hidden.txt", "system.txt"})
            WriteWhole(Path(name), name);
        SetAttributes(Path("readonly.txt"), FILE_ATTRIBUTE_READONLY);
        SetAttributes(Path("hidden.txt"), FILE_ATTRIBUTE_HIDDEN);
        SetAttributes(Path("system.txt"), FILE_ATTRIBUTE_SYSTEM);
        ASSERT_TRUE(CreateDirectoryA(Path("sub").c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryA(Path("hiddensub").c_str(), nullptr));
        SetAttributes(Path("hiddensub"), FILE_ATTRIBUTE_HIDDEN);
    }
};

class ListFolderTest : public ListingFixture, public ::testing::WithParamInterface<ListRow> {};

TEST_P(ListFolderTest, MaskNamesWhatMayBeListed)
{
    std::vector<std::string> names;
    for (const platform::FolderEntry& entry : platform::ListFolder(root, GetParam().mask))
        names.push_back(entry.name);
    EXPECT_EQ(Sorted(names), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, ListFolderTest,
    ::testing::Values(ListRow{"plainFiles", 0, {"plain.txt", "readonly.txt"}},
                      ListRow{"readOnlyAndArchiveNeedNoMask",
                              platform::faReadOnly | platform::faArchive,
                              {"plain.txt", "readonly.txt"}},
                      ListRow{"folders", platform::faDirectory, {"plain.txt", "readonly.txt", "sub"}},
                      ListRow{"hidden", platform::faHidden, {"hidden.txt", "plain.txt", "readonly.txt"}},
                      ListRow{"system", platform::faSysFile, {"plain.txt", "readonly.txt", "system.txt"}},
                      ListRow{"hiddenFolders",
                              platform::faHidden | platform::faDirectory,
                              {"hidden.txt", "hiddensub", "plain.txt", "readonly.txt", "sub"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ListingFixture, EntriesCarryTheirAttributes)
{
    for (const platform::FolderEntry& entry : platform::ListFolder(root, platform::faDirectory)) {
        EXPECT_EQ((entry.attributes & platform::faReadOnly) != 0, entry.name == "readonly.txt") << entry.name;
        EXPECT_EQ((entry.attributes & platform::faDirectory) != 0, entry.name == "sub") << entry.name;
    }
}

TEST_F(TempFolderTest, MissingOrEmptyFolderListsNothing)
{
    EXPECT_TRUE(platform::ListFolder(Path("missing"), platform::faDirectory).empty());
    EXPECT_TRUE(platform::ListFolder(root, platform::faDirectory).empty());
}

// ---- copying ---------------------------------------------------------------

class CopyTest : public TempFolderTest {
protected:
    struct Call {
        std::int64_t total;
        std::int64_t transferred;
    };

    platform::CopyProgressFn Recorder()
    {
        return [this](std::int64_t total, std::int64_t transferred) {
            calls.push_back({total, transferred});
            return true;
        };
    }

    std::vector<Call> calls;
};

TEST_F(CopyTest, CopyKeepsContentsAttributesAndLastWriteTime)
{
    std::string contents(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < contents.size(); ++i)
        contents[i] = static_cast<char>(i * 31 % 251);
    const std::string source = Path("source.bin"), target = Path("target.bin");
    WriteWhole(source, contents);
    ASSERT_TRUE(SetLastWriteTime(source, FileTimeOf(981173106, 1234567)));
    SetAttributes(source, FILE_ATTRIBUTE_READONLY);

    ASSERT_TRUE(platform::CopyNewFile(source, target, Recorder()));

    EXPECT_TRUE(ReadWhole(target) == contents);
    EXPECT_TRUE(AttributesOf(target) & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(SystemInfoOf(target).size, SystemInfoOf(source).size);
    EXPECT_EQ(SystemInfoOf(target).mtime, 981173106);
    ASSERT_FALSE(calls.empty());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].total, static_cast<std::int64_t>(contents.size()));
        if (i > 0)
            EXPECT_GE(calls[i].transferred, calls[i - 1].transferred);
    }
    EXPECT_EQ(calls.back().transferred, static_cast<std::int64_t>(contents.size()));
}

TEST_F(CopyTest, EmptyFileIsCopiedAndReportedOnce)
{
    WriteWhole(Path("empty"), "");
    ASSERT_TRUE(platform::CopyNewFile(Path("empty"), Path("copy"), Recorder()));
    EXPECT_EQ(ReadWhole(Path("copy")), "");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().total, 0);
    EXPECT_EQ(calls.back().transferred, 0);
}

TEST_F(CopyTest, ExistingTargetIsNeitherReplacedNorRemoved)
{
    WriteWhole(Path("source"), "new");
    WriteWhole(Path("target"), "old");
    EXPECT_FALSE(platform::CopyNewFile(Path("source"), Path("target"), Recorder()));
    EXPECT_EQ(ReadWhole(Path("target")), "old");
}

TEST_F(CopyTest, WorksWithoutProgressFunction)
{
    WriteWhole(Path("source"), "data");
    EXPECT_TRUE(platform::CopyNewFile(Path("source"), Path("target"), nullptr));
    EXPECT_EQ(ReadWhole(Path("target")), "data");
}

struct FailedCopyRow {
    const char* name;
    const char* source;
    const char* target;
    int progress; // 0: goes on, 1: declines, 2: throws
};

class FailedCopyTest : public CopyTest, public ::testing::WithParamInterface<FailedCopyRow> {};

TEST_P(FailedCopyTest, LeavesNoTargetBehind)
{
    WriteWhole(Path("source"), std::string(100000, 's'));
    const int mode = GetParam().progress;
    platform::CopyProgressFn progress = [mode](std::int64_t, std::int64_t) -> bool {
        if (mode == 2)
            throw std::runtime_error("progress failed");
        return mode == 0;
    };
    const std::string target = Path(GetParam().target);
    EXPECT_FALSE(platform::CopyNewFile(Path(GetParam().source), target, progress));
    EXPECT_FALSE(Exists(target));
    EXPECT_EQ(ReadWhole(Path("source")), std::string(100000, 's'));
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedCopyTest,
                         ::testing::Values(FailedCopyRow{"missingSource", "missing", "target", 0},
                                           FailedCopyRow{"sourceIsAFolder", ".", "target", 0},
                                           FailedCopyRow{"missingTargetFolder", "source", "no\\target", 0},
                                           FailedCopyRow{"progressDeclines", "source", "target", 1},
                                           FailedCopyRow{"progressThrows", "source", "target", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CopyTest, SourceTouchedDuringTheCopyFailsIt)
{
    const std::string source = Path("source"), target = Path("target");
    WriteWhole(source, std::string(2 * 1024 * 1024, 's'));
    ASSERT_TRUE(SetLastWriteTime(source, FileTimeOf(981173106)));
    bool touched = false;
    auto touch = [&](std::int64_t, std::int64_t) {
        if (!touched)
            touched = SetLastWriteTime(source, FileTimeOf(981173106 + 60));
        return true;
    };
    EXPECT_FALSE(platform::CopyNewFile(source, target, touch));
    EXPECT_TRUE(touched);
    EXPECT_FALSE(Exists(target));
}

// ---- flushing ---------------------------------------------------------------

TEST_F(CopyTest, FlushOfWhatWasWrittenKeepsItAsItIs)
{
    const std::string record = Path("record");
    WriteWhole(Path("a.bin"), "a");
    ASSERT_TRUE(SetLastWriteTime(Path("a.bin"), FileTimeOf(981173106)));
    SetAttributes(Path("a.bin"), FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(platform::MakeFolder(record));
    ASSERT_TRUE(platform::CopyNewFile(Path("a.bin"), Join(record, "a.bin"), nullptr));
    WriteWhole(Join(record, "found.bin"), "found"); // as an earlier, interrupted run left it

    EXPECT_TRUE(platform::FlushToStableStorage({root}));

    EXPECT_EQ(SystemInfoOf(Join(record, "a.bin")).mtime, 981173106);
    EXPECT_TRUE(AttributesOf(Join(record, "a.bin")) & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(ReadWhole(Join(record, "found.bin")), "found");
}

TEST_F(CopyTest, FolderRemovedAfterWritingDoesNotFailTheFlush)
{
    WriteWhole(Path("a.bin"), "a");
    ASSERT_TRUE(platform::MakeFolder(Path("gone")));
    ASSERT_TRUE(platform::CopyNewFile(Path("a.bin"), Path("gone\\a.bin"), nullptr));
    ASSERT_TRUE(DeleteFileA(Path("gone\\a.bin").c_str()) && RemoveDirectoryA(Path("gone").c_str()));
    EXPECT_TRUE(platform::FlushToStableStorage({root}));
}

TEST_F(TempFolderTest, FlushOfMissingFolderFails)
{
    EXPECT_FALSE(platform::FlushToStableStorage({Path("missing")}));
}

// ---- paths -----------------------------------------------------------------

struct HostPathRow {
    const char* name;
    std::string path; // "<free>" stands for a drive letter not in use
    bool kept;        // else refused: empty
};

class HostPathTest : public ::testing::TestWithParam<HostPathRow> {};

TEST_P(HostPathTest, PathsAreKeptOrRefused)
{
    std::string path = GetParam().path;
    if (path.compare(0, 6, "<free>") == 0) {
        std::string root = FreeDriveRoot();
        if (root.empty())
            GTEST_SKIP() << "every drive letter is in use";
        path.replace(0, 6, root.substr(0, 1));
    }
    EXPECT_EQ(platform::HostPath(path), GetParam().kept ? path : "");
}

INSTANTIATE_TEST_SUITE_P(Paths, HostPathTest,
                         ::testing::Values(HostPathRow{"drivePath", "C:\\DATA\\bin\\42", true},
                                           HostPathRow{"driveRoot", "C:\\", true},
                                           HostPathRow{"share", "\\\\SERVER\\D\\bin", true},
                                           HostPathRow{"dotsInsideNames", "C:\\a..b\\..c", true},
                                           HostPathRow{"parentStep", "C:\\a\\..\\b", false},
                                           HostPathRow{"parentStepAtEnd", "C:\\a\\..", false},
                                           HostPathRow{"parentStepWithSlashes", "C:/a/../b", false},
                                           HostPathRow{"parentStepWithTrailingSpace", "C:\\a\\.. \\b", false},
                                           HostPathRow{"nulByte", std::string("C:\\a\0b", 6), false},
                                           HostPathRow{"driveNotInUse", "<free>:\\a", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SameFolderRow {
    const char* name;
    const char* a;
    const char* b;
    bool same;
};

class SameFolderTest : public TempFolderTest, public ::testing::WithParamInterface<SameFolderRow> {};

TEST_P(SameFolderTest, FoldersAreComparedByIdentity)
{
    ASSERT_TRUE(CreateDirectoryA(Path("one").c_str(), nullptr) && CreateDirectoryA(Path("two").c_str(), nullptr));
    WriteWhole(Path("file"), "f");
    EXPECT_EQ(platform::SameFolder(Path(GetParam().a), Path(GetParam().b)), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(Pairs, SameFolderTest,
                         ::testing::Values(SameFolderRow{"samePath", "one", "one", true},
                                           SameFolderRow{"otherSpelling", "one", "ONE\\", true},
                                           SameFolderRow{"throughItsParent", "one", "two\\..\\one", false},
                                           SameFolderRow{"otherFolder", "one", "two", false},
                                           SameFolderRow{"file", "file", "file", false},
                                           SameFolderRow{"missing", "missing", "missing", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TempFolderTest, SameFolderThroughASecondDriveLetter)
{
    std::string free = FreeDriveRoot();
    if (free.empty())
        GTEST_SKIP() << "every drive letter is in use";
    const std::string device = free.substr(0, 2);
    ASSERT_TRUE(CreateDirectoryA(Path("one").c_str(), nullptr));
    if (!DefineDosDeviceA(0, device.c_str(), root.c_str()))
        GTEST_SKIP() << "no drive letter can be given to a folder here";
    if (!Exists(device + "\\one")) { // Wine takes the definition but does not resolve it
        DefineDosDeviceA(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, device.c_str(), root.c_str());
        GTEST_SKIP() << "the drive letter does not reach the folder here";
    }
    bool same = platform::SameFolder(device + "\\one", Path("one"));
    bool other = platform::SameFolder(device + "\\one", root);
    DefineDosDeviceA(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, device.c_str(), root.c_str());
    EXPECT_TRUE(same);
    EXPECT_FALSE(other);
}

// ---- the stop seam ---------------------------------------------------------
// A child copy of this program passes checkpoints and marks each one it survives in a file.

constexpr const char* kChildFlag = "--checkpoint-child";

int RunCheckpointChild(const char* marks)
{
    platform::Checkpoint("other");
    for (int i = 0; i < 3; ++i) {
        platform::Checkpoint("copied");
        HANDLE file = CreateFileA(marks, FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        WriteFile(file, "+", 1, &written, nullptr);
        CloseHandle(file);
    }
    return 0;
}

struct StopRow {
    const char* name;
    const char* stopAt; // nullptr: unset
    DWORD exitCode;
    std::size_t marks;
};

class CheckpointTest : public TempFolderTest, public ::testing::WithParamInterface<StopRow> {};

TEST_P(CheckpointTest, StopsAtTheNthTimeOfItsStep)
{
    char self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(nullptr, self, MAX_PATH), 0u);
    const std::string marks = Path("marks");
    std::string command = "\"" + std::string(self) + "\" " + kChildFlag + " \"" + marks + "\"";

    SetEnvironmentVariableA("BACKHAUL_TEST_STOP_AT", GetParam().stopAt);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    BOOL started =
        CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableA("BACKHAUL_TEST_STOP_AT", nullptr);
    ASSERT_TRUE(started) << command;
    WaitForSingleObject(process.hProcess, 60000);
    DWORD exitCode = STILL_ACTIVE;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    EXPECT_EQ(exitCode, GetParam().exitCode);
    std::string written = ReadWhole(marks);
    EXPECT_EQ(written == "<missing>" ? 0 : written.size(), GetParam().marks);
}

INSTANTIATE_TEST_SUITE_P(Settings, CheckpointTest,
                         ::testing::Values(StopRow{"unset", nullptr, 0, 3}, StopRow{"secondCopied", "copied:2", 9, 1},
                                           StopRow{"firstOther", "other:1", 9, 0},
                                           StopRow{"beyondLastTime", "copied:4", 0, 3},
                                           StopRow{"otherStepName", "copy:1", 0, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], kChildFlag) == 0)
        return RunCheckpointChild(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
