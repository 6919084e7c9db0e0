// The platform contract on the real Windows calls. Everything here holds on Windows itself;
// nothing leans on where Wine differs (no network, no copy progress from the system).
#include "Win32Fixture.h"
#include "platform/Platform.h"
#include "platform/TestHooks.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

using namespace win32test;

namespace platform {
// Names in failure messages rather than bytes.
void PrintTo(EntryKind kind, std::ostream* out)
{
    static const char* const names[] = {"Missing", "File", "Folder", "Link", "Other", "Unknown"};
    *out << names[static_cast<int>(kind)];
}
void PrintTo(ReadResult result, std::ostream* out)
{
    static const char* const names[] = {"Read", "Missing", "Failed"};
    *out << names[static_cast<int>(result)];
}
void PrintTo(ClaimResult result, std::ostream* out)
{
    static const char* const names[] = {"Held", "Busy", "Failed"};
    *out << names[static_cast<int>(result)];
}
} // namespace platform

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
    std::int64_t extraTicks; // below a second, kept to the tick
    platform::FileTime mtime;
};

class FileInfoTest : public TempFolderTest, public ::testing::WithParamInterface<TimeRow> {};

TEST_P(FileInfoTest, ListingGivesSizeAndLastWriteTimeSince1970)
{
    const std::string file = Path("data.bin");
    WriteWhole(file, std::string(12345, 'x'));
    const FILETIME time = FileTimeOf(GetParam().unixSeconds, GetParam().extraTicks);
    ASSERT_TRUE(SetLastWriteTime(file, time));
    const FILETIME kept = LastWriteTimeOf(file);
    if (CompareFileTime(&time, &kept) != 0)
        GTEST_SKIP() << "this file system cannot keep that time";
    std::vector<platform::FolderEntry> entries;
    ASSERT_TRUE(platform::ListFolder(root, 0, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].info.size, 12345);
    EXPECT_EQ(entries[0].info.mtime, GetParam().mtime);
}

INSTANTIATE_TEST_SUITE_P(
    Times, FileInfoTest,
    ::testing::Values(TimeRow{"year2001", 981173106, 0, {981173106, 0}},
                      TimeRow{"oneTickLater", 981173106, 1, {981173106, 100}},
                      TimeRow{"nearlyNextSecond", 981173106, 9'999'999, {981173106, 999'999'900}},
                      TimeRow{"after2038", 4102444800, 5'000'000, {4102444800, 500'000'000}},
                      TimeRow{"epoch", 0, 0, {0, 0}}, TimeRow{"justBeforeEpoch", -1, 9'999'999, {-1, 999'999'900}},
                      TimeRow{"year1960", -315619200, 1, {-315619200, 100}},
                      // Beyond what one 64-bit count of nanoseconds holds: still exact.
                      TimeRow{"year2300", 10413792000, 1, {10413792000, 100}},
                      TimeRow{"year1650", -10098892800, 0, {-10098892800, 0}}),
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
    if (GetParam().isFolder) {
        ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr));
    }
    EXPECT_EQ(platform::FileExists(path), GetParam().isFile);
    EXPECT_EQ(platform::FolderExists(path), GetParam().isFolder);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExistsTest,
                         ::testing::Values(KindRow{"file", true, false}, KindRow{"folder", false, true},
                                           KindRow{"missing", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a test puts at a path before it asks about it.
enum class Made { Nothing, File, Folder, FileLink, FolderLink };

// Makes `what` at `path`; a link to a file or folder beside it named "<path>.target". Where no
// link can be made the test is skipped: callers return unless Prepared().
void Make(Made what, const std::string& path, const std::string& contents = "x")
{
    const std::string target = path + ".target";
    switch (what) {
    case Made::Nothing:
        break;
    case Made::File:
        WriteWhole(path, contents);
        break;
    case Made::Folder:
        ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr)) << path;
        break;
    case Made::FileLink:
        WriteWhole(target, contents);
        if (!MakeLink(path, target, false))
            GTEST_SKIP() << "no symbolic link can be made here";
        break;
    case Made::FolderLink:
        ASSERT_TRUE(CreateDirectoryA(target.c_str(), nullptr)) << target;
        if (!MakeLink(path, target, true))
            GTEST_SKIP() << "no symbolic link can be made here";
        break;
    }
}

bool Prepared()
{
    return !::testing::Test::HasFatalFailure() && !::testing::Test::IsSkipped();
}

struct EntryKindRow {
    const char* name;
    Made made;
    const char* path; // in the test folder; the entry is made as "entry"
    platform::EntryKind kind;
};

class KindOfTest : public TempFolderTest, public ::testing::WithParamInterface<EntryKindRow> {};

TEST_P(KindOfTest, TellsWhatTheEntryItselfIs)
{
    const EntryKindRow& row = GetParam();
    Make(row.made, Path("entry"));
    if (!Prepared())
        return;
    EXPECT_EQ(platform::KindOf(Path(row.path)), row.kind);
}

using platform::EntryKind;
INSTANTIATE_TEST_SUITE_P(
    Kinds, KindOfTest,
    ::testing::Values(EntryKindRow{"missing", Made::Nothing, "entry", EntryKind::Missing},
                      EntryKindRow{"missingParent", Made::Nothing, "no\\entry", EntryKind::Missing},
                      EntryKindRow{"file", Made::File, "entry", EntryKind::File},
                      EntryKindRow{"folder", Made::Folder, "entry", EntryKind::Folder},
                      EntryKindRow{"linkToFile", Made::FileLink, "entry", EntryKind::Link},
                      EntryKindRow{"linkToFolder", Made::FolderLink, "entry", EntryKind::Link},
                      EntryKindRow{"refusedPath", Made::Folder, "entry\\..\\entry", EntryKind::Unknown}),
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

TEST_F(TempFolderTest, RemoveFileInDeletesOnlyWhatIsAsProven)
{
    WriteWhole(Path("locked.txt"), "keep");
    SetAttributes(Path("locked.txt"), FILE_ATTRIBUTE_READONLY);
    WriteWhole(Path("a.txt"), "go");
    WriteWhole(Path("b.txt"), "stays");
    platform::OpenFolder folder;
    ASSERT_TRUE(folder.Open(root));
    platform::FileInfo a, b, locked;
    ASSERT_TRUE(platform::FileInfoIn(folder, "a.txt", a));
    ASSERT_TRUE(platform::FileInfoIn(folder, "b.txt", b));
    ASSERT_TRUE(platform::FileInfoIn(folder, "locked.txt", locked));
    EXPECT_TRUE(platform::RemoveFileIn(folder, "a.txt", a));
    EXPECT_FALSE(Exists(Path("a.txt")));
    EXPECT_FALSE(platform::RemoveFileIn(folder, "locked.txt", locked));
    EXPECT_EQ(ReadWhole(Path("locked.txt")), "keep");
    // Changed since it was proven: it stays.
    ASSERT_TRUE(SetLastWriteTime(Path("b.txt"), FileTimeOf(981173106)));
    EXPECT_FALSE(platform::RemoveFileIn(folder, "b.txt", b));
    EXPECT_EQ(ReadWhole(Path("b.txt")), "stays");
    EXPECT_FALSE(platform::RemoveFileIn(folder, "..\\b.txt", b));
}

TEST_F(TempFolderTest, CopyBetweenOpenFolders)
{
    ASSERT_TRUE(CreateDirectoryA(Path("source").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(Path("target").c_str(), nullptr));
    WriteWhole(Path("source\\a.txt"), "record");
    platform::OpenFolder source, target, missing;
    EXPECT_FALSE(missing.Open(Path("gone")));
    ASSERT_TRUE(source.Open(Path("source")));
    ASSERT_TRUE(target.Open(Path("target")));
    EXPECT_TRUE(platform::CopyNewFile(source, target, "a.txt", nullptr));
    EXPECT_EQ(ReadWhole(Path("target\\a.txt")), "record");
    // A name reaches no other folder.
    EXPECT_FALSE(platform::CopyNewFile(source, target, "..\\source\\a.txt", nullptr));
    EXPECT_FALSE(platform::CopyNewFile(missing, target, "a.txt", nullptr));
}

TEST_F(TempFolderTest, OpenFolderRefusesALinkInTheFoldersPlace)
{
    ASSERT_TRUE(CreateDirectoryA(Path("record").c_str(), nullptr));
    if (!MakeLink(Path("link"), Path("record"), true))
        GTEST_SKIP() << "no symbolic link can be made here";
    platform::OpenFolder link;
    EXPECT_FALSE(link.Open(Path("link")));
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
    std::vector<platform::FolderEntry> entries;
    ASSERT_TRUE(platform::ListFolder(root, GetParam().mask, entries));
    std::vector<std::string> names;
    for (const platform::FolderEntry& entry : entries)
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
    std::vector<platform::FolderEntry> entries;
    ASSERT_TRUE(platform::ListFolder(root, platform::faDirectory, entries));
    ASSERT_EQ(entries.size(), 3u);
    for (const platform::FolderEntry& entry : entries) {
        EXPECT_EQ((entry.attributes & platform::faReadOnly) != 0, entry.name == "readonly.txt") << entry.name;
        EXPECT_EQ((entry.attributes & platform::faDirectory) != 0, entry.name == "sub") << entry.name;
    }
}

struct ListOutcomeRow {
    const char* name;
    Made made;        // as "entry"
    const char* path; // listed, in the test folder
    bool listed;      // else the listing fails
};

class ListOutcomeTest : public TempFolderTest, public ::testing::WithParamInterface<ListOutcomeRow> {};

// Only a folder that is there and read to its end lists, and then as it is, whatever the vector
// held before.
TEST_P(ListOutcomeTest, OnlyAFolderReadWholeIsListed)
{
    const ListOutcomeRow& row = GetParam();
    Make(row.made, Path("entry"));
    if (!Prepared())
        return;
    std::vector<platform::FolderEntry> entries{{"stale.txt", 0, {}}};
    const bool listed = platform::ListFolder(Path(row.path), platform::faDirectory, entries);
    EXPECT_EQ(listed, row.listed);
    if (listed) {
        EXPECT_TRUE(entries.empty()) << entries.front().name;
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, ListOutcomeTest,
                         ::testing::Values(ListOutcomeRow{"emptyFolder", Made::Folder, "entry", true},
                                           ListOutcomeRow{"missingFolder", Made::Nothing, "entry", false},
                                           ListOutcomeRow{"missingParent", Made::Nothing, "no\\entry", false},
                                           ListOutcomeRow{"file", Made::File, "entry", false},
                                           ListOutcomeRow{"refusedPath", Made::Folder, "entry\\..\\entry", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A name the ANSI code page cannot spell comes back with '?' in it, which reaches no file: the
// listing is not the folder's content.
TEST_F(TempFolderTest, NameTheCodePageCannotSpellFailsTheListing)
{
    const wchar_t name[] = L"\x4e2d\x6587.txt";
    BOOL lossy = FALSE;
    char spelled[64];
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name, -1, spelled, sizeof spelled, nullptr, &lossy);
    if (!lossy)
        GTEST_SKIP() << "the code page spells the name";
    WriteWhole(Path("plain.txt"), "plain");
    HANDLE file = CreateFileW((Wide(root) + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    std::vector<platform::FolderEntry> entries;
    EXPECT_FALSE(platform::ListFolder(root, 0, entries));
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
    EXPECT_EQ(SystemInfoOf(target).mtime, UnixTime(981173106, 1234567));
    ASSERT_FALSE(calls.empty());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].total, static_cast<std::int64_t>(contents.size()));
        if (i > 0) {
            EXPECT_GE(calls[i].transferred, calls[i - 1].transferred);
        }
    }
    EXPECT_EQ(calls.back().transferred, static_cast<std::int64_t>(contents.size()));
}

struct CopiedRow {
    const char* name;
    std::size_t size;
    std::int64_t unixSeconds;
    std::int64_t extraTicks;
};

class CopiedFileTest : public CopyTest, public ::testing::WithParamInterface<CopiedRow> {};

// What the copy reports is what a later look at either file finds.
TEST_P(CopiedFileTest, ReportsSourceAsCopiedAndTargetAsKept)
{
    const CopiedRow& row = GetParam();
    const std::string source = Path("source.bin"), target = Path("target.bin");
    WriteWhole(source, std::string(row.size, 'c'));
    ASSERT_TRUE(SetLastWriteTime(source, FileTimeOf(row.unixSeconds, row.extraTicks)));
    platform::CopiedFile copied;
    copied.target.mtime = {-1, 0};
    ASSERT_TRUE(platform::CopyNewFile(source, target, nullptr, &copied));

    EXPECT_EQ(copied.source.size, static_cast<std::int64_t>(row.size));
    EXPECT_EQ(copied.source.mtime, UnixTime(row.unixSeconds, row.extraTicks));
    const platform::FileInfo kept = SystemInfoOf(target);
    EXPECT_EQ(copied.target.size, kept.size);
    EXPECT_EQ(copied.target.mtime, kept.mtime);
    EXPECT_EQ(kept.size, static_cast<std::int64_t>(row.size));
}

INSTANTIATE_TEST_SUITE_P(Files, CopiedFileTest,
                         ::testing::Values(CopiedRow{"small", 5, 981173106, 0}, CopiedRow{"empty", 0, 981173106, 1},
                                           CopiedRow{"severalChunksWithTicks", 3 * 1024 * 1024 + 1, 1700000000,
                                                     9'876'543}),
                         [](const auto& info) { return std::string(info.param.name); });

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

// ---- comparing ---------------------------------------------------------------

std::string Patterned(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7 % 253);
    return bytes;
}

const std::string kLarge = Patterned(3 * 1024 * 1024 + 7); // ends part-way through a chunk

std::string WithByteChanged(std::string bytes, std::size_t at)
{
    bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
    return bytes;
}

struct SameBytesRow {
    const char* name;
    Made a, b;
    std::string contentsA, contentsB;
    platform::ByteComparison expected;
};

class SameBytesTest : public TempFolderTest, public ::testing::WithParamInterface<SameBytesRow> {};

TEST_P(SameBytesTest, OnlyTwoPlainFilesReadWholeAreCompared)
{
    const SameBytesRow& row = GetParam();
    Make(row.a, Path("a"), row.contentsA);
    Make(row.b, Path("b"), row.contentsB);
    if (!Prepared())
        return;
    EXPECT_EQ(platform::CompareBytes(Path("a"), Path("b")), row.expected);
    EXPECT_EQ(platform::CompareBytes(Path("b"), Path("a")), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, SameBytesTest,
    ::testing::Values(
        SameBytesRow{"sameSmall", Made::File, Made::File, "record", "record", platform::ByteComparison::Same},
        SameBytesRow{"bothEmpty", Made::File, Made::File, "", "", platform::ByteComparison::Same},
        SameBytesRow{"sameOverSeveralChunks", Made::File, Made::File, kLarge, kLarge, platform::ByteComparison::Same},
        SameBytesRow{"firstByteDiffers", Made::File, Made::File, "record", "Record",
                     platform::ByteComparison::Different},
        SameBytesRow{"byteInALaterChunkDiffers", Made::File, Made::File, kLarge,
                     WithByteChanged(kLarge, 2 * 1024 * 1024 + 3), platform::ByteComparison::Different},
        SameBytesRow{"lastByteDiffers", Made::File, Made::File, kLarge, WithByteChanged(kLarge, kLarge.size() - 1),
                     platform::ByteComparison::Different},
        SameBytesRow{"differentSize", Made::File, Made::File, "record", "record!", platform::ByteComparison::Different},
        SameBytesRow{"emptyAndNot", Made::File, Made::File, "", "r", platform::ByteComparison::Different},
        SameBytesRow{"oneMissing", Made::File, Made::Nothing, "record", "", platform::ByteComparison::Unknown},
        SameBytesRow{"bothMissing", Made::Nothing, Made::Nothing, "", "", platform::ByteComparison::Unknown},
        SameBytesRow{"bothFolders", Made::Folder, Made::Folder, "", "", platform::ByteComparison::Unknown},
        SameBytesRow{"fileAndFolder", Made::File, Made::Folder, "", "", platform::ByteComparison::Unknown},
        SameBytesRow{"linkToSameBytes", Made::File, Made::FileLink, "record", "record",
                     platform::ByteComparison::Unknown}),
    [](const auto& info) { return std::string(info.param.name); });

struct OpenElsewhereRow {
    const char* name;
    DWORD access; // of the other program's handle on "b"
    platform::ByteComparison expected;
};

class OpenElsewhereTest : public TempFolderTest, public ::testing::WithParamInterface<OpenElsewhereRow> {};

// A reader elsewhere does not matter; a writer might change the bytes without the size or time
// showing it before it closes the file, so that file is not compared at all.
TEST_P(OpenElsewhereTest, OnlyAFileNobodyWritesIsCompared)
{
    WriteWhole(Path("a"), "record");
    WriteWhole(Path("b"), "record");
    HANDLE other =
        CreateFileA(Path("b").c_str(), GetParam().access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    const platform::ByteComparison compared = platform::CompareBytes(Path("a"), Path("b"));
    CloseHandle(other);
    EXPECT_EQ(compared, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Handles, OpenElsewhereTest,
                         ::testing::Values(OpenElsewhereRow{"reader", GENERIC_READ, platform::ByteComparison::Same},
                                           OpenElsewhereRow{"writer", GENERIC_READ | GENERIC_WRITE,
                                                            platform::ByteComparison::Unknown}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- whole small files --------------------------------------------------------

struct DurableRow {
    const char* name;
    const char* before; // nullptr: no file yet
    std::string contents;
};

class DurableWriteTest : public TempFolderTest, public ::testing::WithParamInterface<DurableRow> {};

TEST_P(DurableWriteTest, WrittenFileReadsBackWholeAndNothingIsLeftBeside)
{
    const DurableRow& row = GetParam();
    const std::string file = Path("state.txt");
    if (row.before)
        WriteWhole(file, row.before);
    ASSERT_TRUE(platform::WriteFileDurably(file, row.contents));
    EXPECT_TRUE(ReadWhole(file) == row.contents);
    std::string read = "stale";
    EXPECT_EQ(platform::ReadWholeFile(file, read), platform::ReadResult::Read);
    EXPECT_TRUE(read == row.contents);
    EXPECT_FALSE(Exists(file + ".new"));
}

INSTANTIATE_TEST_SUITE_P(Contents, DurableWriteTest,
                         ::testing::Values(DurableRow{"newFile", nullptr, "first"},
                                           DurableRow{"overwriteShorter", "a longer old state", "new"},
                                           DurableRow{"overwriteLonger", "old", "a longer new state"},
                                           DurableRow{"overwriteWithEmpty", "old", ""},
                                           DurableRow{"bytesOverSeveralChunks", "old", kLarge}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TempFolderTest, LeftoverOfACrashedWriteIsReplaced)
{
    const std::string file = Path("state.txt");
    WriteWhole(file, "old");
    WriteWhole(file + ".new", "half a new st");
    ASSERT_TRUE(platform::WriteFileDurably(file, "new"));
    EXPECT_EQ(ReadWhole(file), "new");
    EXPECT_FALSE(Exists(file + ".new"));
}

struct FailedWriteRow {
    const char* name;
    Made made; // as "entry"
    const char* path;
};

class FailedDurableWriteTest : public TempFolderTest, public ::testing::WithParamInterface<FailedWriteRow> {};

TEST_P(FailedDurableWriteTest, LeavesWhatWasThereAndNoNewFile)
{
    const FailedWriteRow& row = GetParam();
    Make(row.made, Path("entry"), "old");
    if (!Prepared())
        return;
    const std::string path = Path(row.path);
    const DWORD attributes = AttributesOf(path);
    EXPECT_FALSE(platform::WriteFileDurably(path, "new"));
    EXPECT_EQ(AttributesOf(path), attributes);
    if (row.made == Made::File) {
        EXPECT_EQ(ReadWhole(path), "old");
    }
    EXPECT_FALSE(Exists(path + ".new"));
}

INSTANTIATE_TEST_SUITE_P(Places, FailedDurableWriteTest,
                         ::testing::Values(FailedWriteRow{"missingFolder", Made::Nothing, "no\\state.txt"},
                                           FailedWriteRow{"folderInTheWay", Made::Folder, "entry"},
                                           FailedWriteRow{"refusedPath", Made::Folder, "entry\\..\\state.txt"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReadRow {
    const char* name;
    Made made; // as "entry", holding "contents"
    const char* path;
    platform::ReadResult result;
};

class ReadWholeFileTest : public TempFolderTest, public ::testing::WithParamInterface<ReadRow> {};

TEST_P(ReadWholeFileTest, MissingOnlyWhenThereIsNoSuchEntry)
{
    const ReadRow& row = GetParam();
    Make(row.made, Path("entry"), "contents");
    if (!Prepared())
        return;
    std::string contents = "stale";
    EXPECT_EQ(platform::ReadWholeFile(Path(row.path), contents), row.result);
    if (row.result == platform::ReadResult::Read) {
        EXPECT_EQ(contents, "contents");
    }
}

using platform::ReadResult;
INSTANTIATE_TEST_SUITE_P(Entries, ReadWholeFileTest,
                         ::testing::Values(ReadRow{"file", Made::File, "entry", ReadResult::Read},
                                           ReadRow{"missing", Made::Nothing, "entry", ReadResult::Missing},
                                           ReadRow{"missingParent", Made::Nothing, "no\\entry", ReadResult::Missing},
                                           ReadRow{"folder", Made::Folder, "entry", ReadResult::Failed},
                                           ReadRow{"link", Made::FileLink, "entry", ReadResult::Failed},
                                           ReadRow{"refusedPath", Made::File, "x\\..\\entry", ReadResult::Failed}),
                         [](const auto& info) { return std::string(info.param.name); });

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

    EXPECT_EQ(SystemInfoOf(Join(record, "a.bin")).mtime, UnixTime(981173106));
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

// ---- child processes ----------------------------------------------------------

constexpr const char* kChildFlag = "--checkpoint-child";
constexpr const char* kClaimChildFlag = "--claim-child";

// Starts this program again with `arguments`.
bool StartSelf(const std::string& arguments, PROCESS_INFORMATION& process)
{
    char self[MAX_PATH];
    if (GetModuleFileNameA(nullptr, self, MAX_PATH) == 0)
        return false;
    std::string command = "\"" + std::string(self) + "\" " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    process = {};
    return CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
}

// ---- claims ------------------------------------------------------------------

using platform::ClaimResult;

TEST_F(TempFolderTest, SecondClaimIsBusyUntilTheFirstGoes)
{
    const std::string file = Path("run.claim");
    auto first = std::make_unique<platform::Claim>();
    ASSERT_EQ(platform::ClaimFile(file, *first), ClaimResult::Held);
    EXPECT_TRUE(first->Held());
    EXPECT_TRUE(Exists(file));

    platform::Claim second;
    EXPECT_EQ(platform::ClaimFile(file, second), ClaimResult::Busy);
    EXPECT_FALSE(second.Held());
    first.reset();
    EXPECT_EQ(platform::ClaimFile(file, second), ClaimResult::Held);
    EXPECT_TRUE(second.Held());
}

TEST_F(TempFolderTest, ClaimingAgainLetsGoOfTheOldClaimFirst)
{
    platform::Claim claim;
    ASSERT_EQ(platform::ClaimFile(Path("run.claim"), claim), ClaimResult::Held);
    EXPECT_EQ(platform::ClaimFile(Path("run.claim"), claim), ClaimResult::Held);
    ASSERT_EQ(platform::ClaimFile(Path("other.claim"), claim), ClaimResult::Held);
    platform::Claim next;
    EXPECT_EQ(platform::ClaimFile(Path("run.claim"), next), ClaimResult::Held);
}

TEST_F(TempFolderTest, ClaimKeepsWhatTheFileHolds)
{
    WriteWhole(Path("run.claim"), "left by an earlier run");
    {
        platform::Claim claim;
        ASSERT_EQ(platform::ClaimFile(Path("run.claim"), claim), ClaimResult::Held);
    }
    EXPECT_EQ(ReadWhole(Path("run.claim")), "left by an earlier run");
}

struct FailedClaimRow {
    const char* name;
    Made made; // as "entry"
    const char* path;
};

class FailedClaimTest : public TempFolderTest, public ::testing::WithParamInterface<FailedClaimRow> {};

TEST_P(FailedClaimTest, NothingIsHeld)
{
    const FailedClaimRow& row = GetParam();
    Make(row.made, Path("entry"));
    if (!Prepared())
        return;
    platform::Claim claim;
    EXPECT_EQ(platform::ClaimFile(Path(row.path), claim), ClaimResult::Failed);
    EXPECT_FALSE(claim.Held());
}

INSTANTIATE_TEST_SUITE_P(Places, FailedClaimTest,
                         ::testing::Values(FailedClaimRow{"missingFolder", Made::Nothing, "no\\run.claim"},
                                           FailedClaimRow{"folder", Made::Folder, "entry"},
                                           FailedClaimRow{"linkToFile", Made::FileLink, "entry"},
                                           FailedClaimRow{"refusedPath", Made::Folder, "entry\\..\\run.claim"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The child claims the file, says so in "<file>.held" and waits to be killed.
int RunClaimChild(const char* file)
{
    platform::Claim claim;
    if (platform::ClaimFile(file, claim) != ClaimResult::Held)
        return 1;
    HANDLE held = CreateFileA((std::string(file) + ".held").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 2;
    CloseHandle(held);
    Sleep(60000);
    return 0;
}

TEST_F(TempFolderTest, ClaimOfAnotherProcessIsBusyUntilThatProcessIsKilled)
{
    const std::string file = Path("run.claim");
    struct Child {
        PROCESS_INFORMATION info{};
        bool Kill() { return TerminateProcess(info.hProcess, 9) && WaitForSingleObject(info.hProcess, 30000) == 0; }
        ~Child()
        {
            if (info.hProcess) {
                Kill();
                CloseHandle(info.hThread);
                CloseHandle(info.hProcess);
            }
        }
    } child;
    ASSERT_TRUE(StartSelf(std::string(kClaimChildFlag) + " \"" + file + "\"", child.info));
    for (int wait = 0; wait < 300 && !Exists(file + ".held"); ++wait)
        if (WaitForSingleObject(child.info.hProcess, 100) == WAIT_OBJECT_0)
            break;
    ASSERT_TRUE(Exists(file + ".held")) << "the child holds no claim";

    platform::Claim claim;
    EXPECT_EQ(platform::ClaimFile(file, claim), ClaimResult::Busy);
    ASSERT_TRUE(child.Kill());
    EXPECT_EQ(platform::ClaimFile(file, claim), ClaimResult::Held);
}

// ---- the stop seam ---------------------------------------------------------
// A child copy of this program passes checkpoints and marks each one it survives in a file.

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
    const std::string marks = Path("marks");
    const std::string arguments = std::string(kChildFlag) + " \"" + marks + "\"";

    SetEnvironmentVariableA("BACKHAUL_TEST_STOP_AT", GetParam().stopAt);
    PROCESS_INFORMATION process;
    bool started = StartSelf(arguments, process);
    SetEnvironmentVariableA("BACKHAUL_TEST_STOP_AT", nullptr);
    ASSERT_TRUE(started) << arguments;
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
    if (argc == 3 && std::strcmp(argv[1], kClaimChildFlag) == 0)
        return RunClaimChild(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
