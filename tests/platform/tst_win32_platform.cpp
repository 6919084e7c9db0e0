// The platform contract on the real Windows calls. Everything here holds on Windows itself;
// nothing leans on where Wine differs (no network, no copy progress from the system).
#include "Win32Fixture.h"
#include "platform/Platform.h"
#include "platform/SystemDll.h"
#include "platform/TestHooks.h"
#include "restore/DiskClaim.h"

#include <winioctl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

using namespace win32test;

namespace platform {
// Names in failure messages rather than bytes.
void PrintTo(EntryKind kind, std::ostream* out)
{
    // The enumerator's number is the index, so the order must follow EntryKind. These functions
    // stand in namespace platform because GoogleTest finds PrintTo through the namespace of its
    // argument's type.
    static const char* const names[] = {"Missing", "File", "Folder", "Link", "Other", "Unknown"};
    *out << names[static_cast<int>(kind)];
}
void PrintTo(ReadResult result, std::ostream* out)
{
    // In the order of ReadResult's values; the index is not checked, so an added value needs a
    // name here.
    static const char* const names[] = {"Read", "Missing", "Failed", "TooLarge"};
    *out << names[static_cast<int>(result)];
}
void PrintTo(CreateResult result, std::ostream* out)
{
    // In the order of CreateResult's values, as above.
    static const char* const names[] = {"Created", "Exists", "Failed"};
    *out << names[static_cast<int>(result)];
}
void PrintTo(FolderPair pair, std::ostream* out)
{
    // In the order of FolderPair's values: Two is 0, One is 1, Unknown is 2.
    static const char* const names[] = {"Two", "One", "Unknown"};
    *out << names[static_cast<int>(pair)];
}
void PrintTo(ClaimResult result, std::ostream* out)
{
    // In the order of ClaimResult's values: Held is 0, Busy is 1, Failed is 2.
    static const char* const names[] = {"Held", "Busy", "Failed"};
    *out << names[static_cast<int>(result)];
}
} // namespace platform

namespace {

// Finds a drive root nobody uses, or gives an empty string when all 26 letters are taken; callers
// skip their test then.
std::string FreeDriveRoot()
{
    std::vector<std::string> roots = platform::DriveRoots();
    // Searched from the end of the alphabet: with C: and Z: in use the answer is "Y:\".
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
        // Asserted before the next line reads three characters by their index.
        ASSERT_EQ(root.size(), 3u) << root;
        EXPECT_TRUE(root[0] >= 'A' && root[0] <= 'Z' && root[1] == ':' && root[2] == '\\') << root;
    }
    // The roots differ in their letter alone, so ascending strings mean ascending letters.
    EXPECT_TRUE(std::is_sorted(roots.begin(), roots.end()));
    // Expects what a usual Windows has: a fixed drive C.
    EXPECT_NE(std::find(roots.begin(), roots.end(), "C:\\"), roots.end());
    EXPECT_EQ(platform::DriveTypeOf("C:\\"), platform::DriveType::Fixed);
}

TEST(Drives, LetterNotInUseHasNoRoot)
{
    std::string root = FreeDriveRoot();
    if (root.empty())
        GTEST_SKIP() << "every drive letter is in use";
    // The letter came from DriveRoots and is judged by DriveTypeOf, so the two functions must
    // agree on what is in use.
    EXPECT_EQ(platform::DriveTypeOf(root), platform::DriveType::NoRootDir);
}

TEST(Drives, LocalDriveIsConnectedToNoShare)
{
    // A marker value: when there is no connection, the out parameter must be left as it was.
    std::string remote = "untouched";
    EXPECT_FALSE(platform::ConnectionOf("C:", remote));
    EXPECT_EQ(remote, "untouched");
}

TEST(Drives, ShareOfUnknownComputerDoesNotConnect)
{
    std::string root = FreeDriveRoot();
    if (root.empty())
        GTEST_SKIP() << "every drive letter is in use";
    // "Y:\" cut to "Y:", for a connection is made to the device and not to its root folder.
    std::string device = root.substr(0, 2);
    EXPECT_FALSE(platform::ConnectShare("\\\\BACKHAUL-NO-SUCH-HOST\\D", device));
    // The letter must still be free after the failure, or each failed attempt would use one up.
    EXPECT_EQ(platform::DriveTypeOf(root), platform::DriveType::NoRootDir);
}

// ---- file facts -------------------------------------------------------------

struct TimeRow {
    // One write time, given as FileTimeOf takes it and as the platform layer must report it.
    const char* name;
    std::int64_t unixSeconds;
    std::int64_t extraTicks; // below a second, kept to the tick
    platform::FileTime mtime;
};

// A fresh folder per row, so the listing holds the one file the test writes.
class FileInfoTest : public TempFolderTest, public ::testing::WithParamInterface<TimeRow> {};

TEST_P(FileInfoTest, ListingGivesSizeAndLastWriteTimeSince1970)
{
    const std::string file = Path("data.bin");
    WriteWhole(file, std::string(12345, 'x'));
    const FILETIME time = FileTimeOf(GetParam().unixSeconds, GetParam().extraTicks);
    ASSERT_TRUE(SetLastWriteTime(file, time));
    // Read back because a file system may round the time, as FAT does to two seconds; the row is
    // then skipped rather than blamed on the listing.
    const FILETIME kept = LastWriteTimeOf(file);
    if (CompareFileTime(&time, &kept) != 0)
        GTEST_SKIP() << "this file system cannot keep that time";
    std::vector<platform::FolderEntry> entries;
    ASSERT_TRUE(platform::ListFolder(root, 0, entries));
    // Asserted first, since the next two lines read the first entry.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].info.size, 12345);
    EXPECT_EQ(entries[0].info.mtime, GetParam().mtime);
}

// Ticks are 100 nanoseconds: 9,999,999 of them give 999,999,900. Before 1970 the seconds are
// rounded down and the rest counts upward, so 100 nanoseconds before the epoch is {-1, 999999900},
// not {0, -100}.
INSTANTIATE_TEST_SUITE_P(Times, FileInfoTest,
                         ::testing::Values(TimeRow{"year2001", 981173106, 0, {981173106, 0}},
                                           TimeRow{"oneTickLater", 981173106, 1, {981173106, 100}},
                                           TimeRow{"nearlyNextSecond", 981173106, 9'999'999, {981173106, 999'999'900}},
                                           TimeRow{"after2038", 4102444800, 5'000'000, {4102444800, 500'000'000}},
                                           TimeRow{"epoch", 0, 0, {0, 0}},
                                           TimeRow{"justBeforeEpoch", -1, 9'999'999, {-1, 999'999'900}},
                                           TimeRow{"year1960", -315619200, 1, {-315619200, 100}},
                                           // Beyond what one 64-bit count of nanoseconds holds: still exact.
                                           TimeRow{"year2300", 10413792000, 1, {10413792000, 100}},
                                           TimeRow{"year1650", -10098892800, 0, {-10098892800, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Which single entry to make, if any; with both flags false nothing is made and the path is
// missing.
struct KindRow {
    const char* name;
    bool isFile;
    bool isFolder;
    platform::EntryKind kind;
};

// The path is "entry" in a fresh folder, so nothing but the row decides what lies there.
class ExistsTest : public TempFolderTest, public ::testing::WithParamInterface<KindRow> {};

// The plain cases, which need no links and so run on every system; KindOfTest below adds the rest.
TEST_P(ExistsTest, FilesAndFoldersAreTold)
{
    const std::string path = Path("entry");
    if (GetParam().isFile)
        WriteWhole(path, "x");
    if (GetParam().isFolder) {
        ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr));
    }
    EXPECT_EQ(platform::KindOf(path), GetParam().kind) << path;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExistsTest,
                         ::testing::Values(KindRow{"file", true, false, platform::EntryKind::File},
                                           KindRow{"folder", false, true, platform::EntryKind::Folder},
                                           KindRow{"missing", false, false, platform::EntryKind::Missing}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a test puts at a path before it asks about it.
enum class Made { Nothing, File, Folder, FileLink, FolderLink };

// Makes `what` at `path`; a link to a file or folder beside it named "<path>.target". Where no
// link can be made the test is skipped: callers return unless Prepared().
void Make(Made what, const std::string& path, const std::string& contents = "x")
{
    // A name derived from the path, so that tests can look at the target after the link has been
    // acted on.
    const std::string target = path + ".target";
    switch (what) {
    case Made::Nothing:
        break;
    case Made::File:
        WriteWhole(path, contents);
        break;
    case Made::Folder:
        // Leaves Make alone, not the calling test; Prepared() is what carries the failure to the
        // caller.
        ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr)) << path;
        break;
    case Made::FileLink:
        // `contents` go into the target here: a link holds no bytes of its own, and reading
        // through it gives these.
        WriteWhole(target, contents);
        if (!MakeLink(path, target, false))
            GTEST_SKIP() << "no symbolic link can be made here";
        break;
    case Made::FolderLink:
        ASSERT_TRUE(CreateDirectoryA(target.c_str(), nullptr)) << target;
        // The flag must match the target's kind, because Windows stores in the link itself whether
        // it leads to a folder.
        if (!MakeLink(path, target, true))
            GTEST_SKIP() << "no symbolic link can be made here";
        break;
    }
}

// What lies at `path`, as far as files and folders go.
Made FoundAt(const std::string& path)
{
    // These are the attributes of the entry itself, so a link counts by its own folder attribute
    // and is not told apart from a real file or folder.
    const DWORD attributes = AttributesOf(path);
    return attributes == INVALID_FILE_ATTRIBUTES          ? Made::Nothing
           : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Made::Folder
                                                          : Made::File;
}

// Both a fatal failure and a skip end only the function they occur in. A test that calls Make
// therefore asks here and returns, instead of judging an entry that was not made.
bool Prepared()
{
    return !::testing::Test::HasFatalFailure() && !::testing::Test::IsSkipped();
}

// What is made and which path is asked about are separate, so a row can ask by a roundabout path.
struct EntryKindRow {
    const char* name;
    Made made;
    const char* path; // in the test folder; the entry is made as "entry"
    platform::EntryKind kind;
};

// Rows with links are skipped where the system lets no link be made.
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
// Links are reported as such although their targets exist. The last row names a folder that is
// there, yet a path with a parent step is refused, and the answer is Unknown rather than Missing.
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
    // Only the last part of a path may be made; a missing parent is a failure, and the next line
    // shows that it was not made on the way.
    EXPECT_FALSE(platform::MakeFolder(Path("no\\such")));
    EXPECT_FALSE(Exists(Path("no")));
    EXPECT_TRUE(platform::MakeFolder(Path("made")));
    EXPECT_EQ(platform::KindOf(Path("made")), EntryKind::Folder);
}

TEST_F(TempFolderTest, OnlyAnEmptyFolderIsRemoved)
{
    ASSERT_TRUE(CreateDirectoryA(Path("full").c_str(), nullptr));
    WriteWhole(Path("full\\keep.txt"), "keep");
    // The refusal has to leave the contents alone too, which the next line checks.
    EXPECT_FALSE(platform::RemoveEmptyFolder(Path("full")));
    EXPECT_EQ(ReadWhole(Path("full\\keep.txt")), "keep");
    // Emptied with the system's own call, so that only RemoveEmptyFolder is on trial.
    ASSERT_TRUE(DeleteFileA(Path("full\\keep.txt").c_str()));
    EXPECT_TRUE(platform::RemoveEmptyFolder(Path("full")));
    EXPECT_FALSE(Exists(Path("full")));
}

TEST_F(TempFolderTest, ReadOnlyFileIsNotDeleted)
{
    WriteWhole(Path("locked.txt"), "keep");
    SetAttributes(Path("locked.txt"), FILE_ATTRIBUTE_READONLY);
    WriteWhole(Path("plain.txt"), "go");
    // The attribute guards the file: RemoveFile must not clear it to get its way.
    EXPECT_FALSE(platform::RemoveFile(Path("locked.txt")));
    EXPECT_EQ(ReadWhole(Path("locked.txt")), "keep");
    EXPECT_TRUE(platform::RemoveFile(Path("plain.txt")));
    EXPECT_FALSE(Exists(Path("plain.txt")));
    // A file that is not there counts as a failure, not as already done.
    EXPECT_FALSE(platform::RemoveFile(Path("missing.txt")));
}

// Not the RemoveRow of tst_win32_folders.cpp: each stands in the unnamed namespace of its own
// file, so the two never meet.
struct RemoveRow {
    const char* name;
    Made made;        // as "entry"
    DWORD attributes; // given to it afterwards, unless 0
    bool removed;
};

// Covers RemoveFile by path; removal through an open folder has its own test below.
class RemoveFileTest : public TempFolderTest, public ::testing::WithParamInterface<RemoveRow> {};

// Hidden and system files are plain files and go; a link stays, and so does what it names.
TEST_P(RemoveFileTest, OnlyAPlainFileGoes)
{
    const RemoveRow& row = GetParam();
    const std::string path = Path("entry");
    // For a link, "kept" is written to the target, which is read again at the end.
    Make(row.made, path, "kept");
    if (!Prepared())
        return;
    // Done after the entry exists; 0 leaves the attributes the system gave it.
    if (row.attributes != 0)
        SetAttributes(path, row.attributes);
    // Remembered so that a refusal can be shown to have changed nothing, not even an attribute
    // cleared in the attempt.
    const DWORD before = AttributesOf(path);
    EXPECT_EQ(platform::RemoveFile(path), row.removed);
    if (row.removed) {
        EXPECT_FALSE(Exists(path));
        return;
    }
    EXPECT_EQ(AttributesOf(path), before);
    if (row.made == Made::FileLink)
        EXPECT_EQ(ReadWhole(path + ".target"), "kept");
    // Reading cannot prove that a folder is there, so its kind is looked at instead.
    if (row.made == Made::FolderLink)
        EXPECT_EQ(FoundAt(path + ".target"), Made::Folder);
}

// A link to a folder needs as much care as one to a file: deleting either would succeed on the
// link, yet both must be refused.
INSTANTIATE_TEST_SUITE_P(Entries, RemoveFileTest,
                         ::testing::Values(RemoveRow{"plainFile", Made::File, 0, true},
                                           RemoveRow{"hiddenFile", Made::File, FILE_ATTRIBUTE_HIDDEN, true},
                                           RemoveRow{"systemFile", Made::File, FILE_ATTRIBUTE_SYSTEM, true},
                                           RemoveRow{"folder", Made::Folder, 0, false},
                                           RemoveRow{"linkToFile", Made::FileLink, 0, false},
                                           RemoveRow{"linkToFolder", Made::FolderLink, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file someone holds open without letting it be deleted stays, as DeleteFile leaves it; one
// held open with delete sharing goes once that handle closes.
TEST_F(TempFolderTest, RemoveFileKeepsTheSharingRules)
{
    WriteWhole(Path("held.txt"), "held");
    WriteWhole(Path("shared.txt"), "shared");
    // Without FILE_SHARE_DELETE this handle forbids deletion for as long as it is open.
    HANDLE held = CreateFileA(Path("held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    HANDLE shared =
        CreateFileA(Path("shared.txt").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ASSERT_NE(shared, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(platform::RemoveFile(Path("held.txt")));
    // Success is reported although the handle is still open; the name need not vanish before that
    // handle closes.
    EXPECT_TRUE(platform::RemoveFile(Path("shared.txt")));
    // Both handles close before the folder is looked at: a file marked for deletion may keep its
    // name until its last handle is gone.
    CloseHandle(held);
    CloseHandle(shared);
    EXPECT_EQ(ReadWhole(Path("held.txt")), "held");
    EXPECT_FALSE(Exists(Path("shared.txt")));
}

TEST_F(TempFolderTest, RemoveFileInDeletesOnlyWhatIsAsProven)
{
    WriteWhole(Path("locked.txt"), "keep");
    SetAttributes(Path("locked.txt"), FILE_ATTRIBUTE_READONLY);
    WriteWhole(Path("a.txt"), "go");
    WriteWhole(Path("b.txt"), "stays");
    // Names are resolved inside this opened folder from here on, not by a full path each time.
    platform::OpenFolder folder;
    ASSERT_TRUE(folder.Open(root));
    platform::FileInfo a, b, locked;
    // The facts taken here serve as proof: RemoveFileIn compares them with the file as it is at
    // the moment of removal.
    ASSERT_TRUE(platform::FileInfoIn(folder, "a.txt", a));
    ASSERT_TRUE(platform::FileInfoIn(folder, "b.txt", b));
    ASSERT_TRUE(platform::FileInfoIn(folder, "locked.txt", locked));
    EXPECT_TRUE(platform::RemoveFileIn(folder, "a.txt", a));
    EXPECT_FALSE(Exists(Path("a.txt")));
    // The proof is right here, size and time unchanged, and still the read-only attribute keeps
    // the file.
    EXPECT_FALSE(platform::RemoveFileIn(folder, "locked.txt", locked));
    EXPECT_EQ(ReadWhole(Path("locked.txt")), "keep");
    // Changed since it was proven: it stays.
    ASSERT_TRUE(SetLastWriteTime(Path("b.txt"), FileTimeOf(981173106)));
    // The write time was moved to 2001 after `b` was taken, so the proof no longer fits, although
    // name, size and bytes do.
    EXPECT_FALSE(platform::RemoveFileIn(folder, "b.txt", b));
    EXPECT_EQ(ReadWhole(Path("b.txt")), "stays");
    // A name inside a folder must be a single name; one with a parent step is refused before it
    // can reach beyond root.
    EXPECT_FALSE(platform::RemoveFileIn(folder, "..\\b.txt", b));
}

TEST_F(TempFolderTest, CopyBetweenOpenFolders)
{
    ASSERT_TRUE(CreateDirectoryA(Path("source").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(Path("target").c_str(), nullptr));
    WriteWhole(Path("source\\a.txt"), "record");
    platform::OpenFolder source, target, missing;
    // A failed Open leaves `missing` not open, and it is used in that state at the end of the
    // test.
    EXPECT_FALSE(missing.Open(Path("gone")));
    ASSERT_TRUE(source.Open(Path("source")));
    ASSERT_TRUE(target.Open(Path("target")));
    // The same name is used in both folders; the null argument means no progress function.
    EXPECT_TRUE(platform::CopyNewFile(source, target, "a.txt", nullptr));
    EXPECT_EQ(ReadWhole(Path("target\\a.txt")), "record");
    // A name reaches no other folder.
    EXPECT_FALSE(platform::CopyNewFile(source, target, "..\\source\\a.txt", nullptr));
    // A folder that is not open fails as a source instead of falling back on the current folder.
    EXPECT_FALSE(platform::CopyNewFile(missing, target, "a.txt", nullptr));
}

TEST_F(TempFolderTest, OpenFolderRefusesALinkInTheFoldersPlace)
{
    // The folder is real and could be opened by its own name; only the way through the link is
    // refused.
    ASSERT_TRUE(CreateDirectoryA(Path("record").c_str(), nullptr));
    if (!MakeLink(Path("link"), Path("record"), true))
        GTEST_SKIP() << "no symbolic link can be made here";
    platform::OpenFolder link;
    EXPECT_FALSE(link.Open(Path("link")));
}

// ---- listing ---------------------------------------------------------------

struct ListRow {
    // An attribute mask and the names a listing with that mask must give.
    const char* name;
    unsigned mask;
    std::vector<std::string> expected; // sorted
};

// Fills root with four files and two folders, at most one special attribute to each, so that a
// name in a listing shows which bit of the mask let it in.
class ListingFixture : public TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        for (const char* name : {"plain.txt", "readonly.txt", "hidden.txt", "system.txt"})
            WriteWhole(Path(name), name);
        // Attributes are set once the files are written; plain.txt keeps what the system gave it.
        SetAttributes(Path("readonly.txt"), FILE_ATTRIBUTE_READONLY);
        SetAttributes(Path("hidden.txt"), FILE_ATTRIBUTE_HIDDEN);
        SetAttributes(Path("system.txt"), FILE_ATTRIBUTE_SYSTEM);
        ASSERT_TRUE(CreateDirectoryA(Path("sub").c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryA(Path("hiddensub").c_str(), nullptr));
        SetAttributes(Path("hiddensub"), FILE_ATTRIBUTE_HIDDEN);
    }
};

// Each row lists the same six entries; only the mask differs.
class ListFolderTest : public ListingFixture, public ::testing::WithParamInterface<ListRow> {};

TEST_P(ListFolderTest, MaskNamesWhatMayBeListed)
{
    std::vector<platform::FolderEntry> entries;
    ASSERT_TRUE(platform::ListFolder(root, GetParam().mask, entries));
    std::vector<std::string> names;
    for (const platform::FolderEntry& entry : entries)
        names.push_back(entry.name);
    // Sorted, since the order is not the point here; the order has its own test further down.
    EXPECT_EQ(Sorted(names), GetParam().expected);
}

// The mask adds kinds and never takes away: plain and read-only files come with every mask. An
// entry needs each of its special bits allowed, so hiddensub appears only with hidden and folder
// bits together, not with either alone.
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

// The mask decides what is listed; this checks that each entry also tells its own attributes.
TEST_F(ListingFixture, EntriesCarryTheirAttributes)
{
    std::vector<platform::FolderEntry> entries;
    ASSERT_TRUE(platform::ListFolder(root, platform::faDirectory, entries));
    // Two ordinary files and "sub"; the hidden and system entries stay out under this mask.
    ASSERT_EQ(entries.size(), 3u);
    for (const platform::FolderEntry& entry : entries) {
        EXPECT_EQ((entry.attributes & platform::faReadOnly) != 0, entry.name == "readonly.txt") << entry.name;
        EXPECT_EQ((entry.attributes & platform::faDirectory) != 0, entry.name == "sub") << entry.name;
    }
}

// Names beyond ASCII in the ANSI code page sort by their bytes as unsigned, after every ASCII
// name, and a capital before any small letter, as UTF-8 names do on POSIX. No two names differ
// in case alone: the volume would take them for one.
TEST_F(TempFolderTest, ListingOrdersNamesBeyondAsciiByTheirBytes)
{
    // Converted to the code page in use, where each letter may be one byte, several, or a question
    // mark for none.
    const std::string be = platform::FromUtf8("\xd0\x91"), ya = platform::FromUtf8("\xd1\x8f"); // Б, я
    if (be.size() != 1 || ya.size() != 1 || be == "?" || ya == "?")
        GTEST_SKIP() << "the code page has no one-byte Cyrillic letters";
    // Written out of order, so a listing in the order of creation would fail.
    for (const std::string& name : {ya, std::string("z"), be, std::string("B"), std::string("a")})
        WriteWhole(Path(name), name);
    // In code page 1251 the bytes are 0x42, 0x61, 0x7A, 0xC1 and 0xFF. Compared as signed
    // characters the last two would be negative and come first.
    const std::vector<std::string> expected = {"B", "a", "z", be, ya};
    std::vector<platform::FolderEntry> entries;
    ASSERT_TRUE(platform::ListFolder(root, 0, entries));
    std::vector<std::string> listed;
    for (const platform::FolderEntry& entry : entries)
        listed.push_back(entry.name);
    // Compared without sorting: here the order itself is tested.
    EXPECT_EQ(listed, expected);
    platform::OpenFolder folder;
    std::vector<platform::FolderName> names;
    ASSERT_TRUE(folder.Open(root));
    // The second way to list, through an open folder and by names only, must give the same order.
    ASSERT_TRUE(platform::ListNames(folder, 0, names));
    listed.clear();
    for (const platform::FolderName& name : names)
        listed.push_back(name.name);
    EXPECT_EQ(listed, expected);
}

// A path to list and whether it can be; the folder made as "entry" is empty.
struct ListOutcomeRow {
    const char* name;
    Made made;        // as "entry"
    const char* path; // listed, in the test folder
    bool listed;      // else the listing fails
};

// A file, a missing entry and a refused path must fail; an empty folder must not.
class ListOutcomeTest : public TempFolderTest, public ::testing::WithParamInterface<ListOutcomeRow> {};

// Only a folder that is there and read to its end lists, and then as it is, whatever the vector
// held before.
TEST_P(ListOutcomeTest, OnlyAFolderReadWholeIsListed)
{
    const ListOutcomeRow& row = GetParam();
    Make(row.made, Path("entry"));
    if (!Prepared())
        return;
    // A leftover entry put in beforehand: a successful listing of an empty folder has to clear it.
    std::vector<platform::FolderEntry> entries{{"stale.txt", 0, {}}};
    const bool listed = platform::ListFolder(Path(row.path), platform::faDirectory, entries);
    // An empty folder and a missing one must not look alike, so the return value is checked and
    // not only the entries.
    EXPECT_EQ(listed, row.listed);
    if (listed) {
        EXPECT_TRUE(entries.empty()) << entries.front().name;
    }
}

// The last row would reach the folder if Windows resolved the path; it is refused for its parent
// step.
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
    // Two Chinese characters, which a Western or Cyrillic code page lacks.
    const wchar_t name[] = L"\x4e2d\x6587.txt";
    BOOL lossy = FALSE;
    char spelled[64];
    // The flag stops the system from choosing lookalike letters; `lossy` then tells whether a
    // character had to be replaced.
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name, -1, spelled, sizeof spelled, nullptr, &lossy);
    if (!lossy)
        GTEST_SKIP() << "the code page spells the name";
    WriteWhole(Path("plain.txt"), "plain");
    // Made with the wide call, since the narrow one could not be given this name.
    HANDLE file = CreateFileW((Wide(root) + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    std::vector<platform::FolderEntry> entries;
    // One such name fails the whole listing, although plain.txt could be listed: a caller must not
    // take a part for the whole.
    EXPECT_FALSE(platform::ListFolder(root, 0, entries));
}

// ---- copying ---------------------------------------------------------------

class CopyTest : public TempFolderTest {
protected:
    // One progress report, kept in the order it arrived.
    struct Call {
        std::int64_t total;
        std::int64_t transferred;
    };

    // Gives a progress function that notes each report and lets the copy go on. It holds a pointer
    // to this test, so it must not be used after the test has ended.
    platform::CopyProgressFn Recorder()
    {
        return [this](std::int64_t total, std::int64_t transferred) {
            calls.push_back({total, transferred});
            return true;
        };
    }

    // Empty until a copy reports; several tests look only at the last entry.
    std::vector<Call> calls;
};

TEST_F(CopyTest, CopyKeepsContentsAttributesAndLastWriteTime)
{
    // 3,145,745 bytes: 17 past a whole MiB, so the last piece read is a short one.
    std::string contents(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats every 251 bytes, which divides no power of two, so a chunk written twice
    // or in the wrong place does not match.
    for (std::size_t i = 0; i < contents.size(); ++i)
        contents[i] = static_cast<char>(i * 31 % 251);
    const std::string source = Path("source.bin"), target = Path("target.bin");
    WriteWhole(source, contents);
    // 1,234,567 ticks are 0.1234567 seconds, a fraction that whole seconds or milliseconds would
    // lose.
    ASSERT_TRUE(SetLastWriteTime(source, FileTimeOf(981173106, 1234567)));
    SetAttributes(source, FILE_ATTRIBUTE_READONLY);

    ASSERT_TRUE(platform::CopyNewFile(source, target, Recorder()));

    // Compared inside EXPECT_TRUE, so a failure does not print three million bytes.
    EXPECT_TRUE(ReadWhole(target) == contents);
    EXPECT_TRUE(AttributesOf(target) & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(AttributesOf(target), AttributesOf(source)) << "no attribute of the temporary name may go along";
    EXPECT_EQ(SystemInfoOf(target).size, SystemInfoOf(source).size);
    EXPECT_EQ(SystemInfoOf(target).mtime, UnixTime(981173106, 1234567));
    ASSERT_FALSE(calls.empty());
    // Each report must give the same total, and the amount copied may stand still but never go
    // back.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].total, static_cast<std::int64_t>(contents.size()));
        if (i > 0) {
            EXPECT_GE(calls[i].transferred, calls[i - 1].transferred);
        }
    }
    // The last report is for the whole file; a caller's progress bar ends full.
    EXPECT_EQ(calls.back().transferred, static_cast<std::int64_t>(contents.size()));
}

// The size and write time of a source file.
struct CopiedRow {
    const char* name;
    std::size_t size;
    std::int64_t unixSeconds;
    std::int64_t extraTicks;
};

// Takes the fourth argument of CopyNewFile, which the other tests here leave out.
class CopiedFileTest : public CopyTest, public ::testing::WithParamInterface<CopiedRow> {};

// What the copy reports is what a later look at either file finds.
TEST_P(CopiedFileTest, ReportsSourceAsCopiedAndTargetAsKept)
{
    const CopiedRow& row = GetParam();
    const std::string source = Path("source.bin"), target = Path("target.bin");
    WriteWhole(source, std::string(row.size, 'c'));
    ASSERT_TRUE(SetLastWriteTime(source, FileTimeOf(row.unixSeconds, row.extraTicks)));
    platform::CopiedFile copied;
    // A time no row has, so a target time left unfilled cannot pass for a right one.
    copied.target.mtime = {-1, 0};
    ASSERT_TRUE(platform::CopyNewFile(source, target, nullptr, &copied));

    EXPECT_EQ(copied.source.size, static_cast<std::int64_t>(row.size));
    EXPECT_EQ(copied.source.mtime, UnixTime(row.unixSeconds, row.extraTicks));
    // The target is held against what the system says of the file, not against the source: the
    // disk may keep the time less exactly.
    const platform::FileInfo kept = SystemInfoOf(target);
    EXPECT_EQ(copied.target.size, kept.size);
    EXPECT_EQ(copied.target.mtime, kept.mtime);
    EXPECT_EQ(kept.size, static_cast<std::int64_t>(row.size));
}

// An empty file has no bytes to copy but still a time; the largest row is one byte over 3 MiB and
// has 0.9876543 seconds after the full second.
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
    // Even with nothing to copy at least one report comes, and the last says 0 of 0; a caller
    // dividing by the total must allow for that.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().total, 0);
    EXPECT_EQ(calls.back().transferred, 0);
}

// CopyNewFile without a file to replace makes new files only.
TEST_F(CopyTest, ExistingTargetIsNeitherReplacedNorRemoved)
{
    WriteWhole(Path("source"), "new");
    WriteWhole(Path("target"), "old");
    EXPECT_FALSE(platform::CopyNewFile(Path("source"), Path("target"), Recorder()));
    EXPECT_EQ(ReadWhole(Path("target")), "old");
    // Neither a changed target nor a temporary file: the folder is as before the failed copy.
    EXPECT_EQ(NamesIn(root), (std::vector<std::string>{"source", "target"}));
}

TEST_F(CopyTest, WorksWithoutProgressFunction)
{
    WriteWhole(Path("source"), "data");
    // An empty progress function must not be called, which would throw.
    EXPECT_TRUE(platform::CopyNewFile(Path("source"), Path("target"), nullptr));
    EXPECT_EQ(ReadWhole(Path("target")), "data");
}

// A copy that must fail, by its paths or through its progress function.
struct FailedCopyRow {
    const char* name;
    const char* source;
    const char* target;
    int progress; // 0: goes on, 1: declines, 2: throws
};

// Each row has a good file "source" in root, whether or not the row copies it.
class FailedCopyTest : public CopyTest, public ::testing::WithParamInterface<FailedCopyRow> {};

TEST_P(FailedCopyTest, LeavesNoTargetBehind)
{
    WriteWhole(Path("source"), std::string(100000, 's'));
    const int mode = GetParam().progress;
    // Mode 2 throws through the function the copy calls. CopyNewFile has to catch that and return
    // false; an exception coming out of it would fail the test.
    platform::CopyProgressFn progress = [mode](std::int64_t, std::int64_t) -> bool {
        if (mode == 2)
            throw std::runtime_error("progress failed");
        return mode == 0;
    };
    const std::string target = Path(GetParam().target);
    EXPECT_FALSE(platform::CopyNewFile(Path(GetParam().source), target, progress));
    EXPECT_FALSE(Exists(target));
    EXPECT_EQ(ReadWhole(Path("source")), std::string(100000, 's'));
    // Only the source may remain, so whatever the copy had begun under another name is gone too.
    EXPECT_EQ(NamesIn(root), std::vector<std::string>{"source"}) << "a temporary file is left beside";
}

// "." makes root itself the source, a folder where a file is wanted.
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
    // Two MiB, so that the source is still being read when the first report comes, as long as the
    // copy works in smaller pieces.
    WriteWhole(source, std::string(2 * 1024 * 1024, 's'));
    ASSERT_TRUE(SetLastWriteTime(source, FileTimeOf(981173106)));
    bool touched = false;
    // Moves the source's time on by a minute at the first report that manages it, and lets the
    // copy go on.
    auto touch = [&](std::int64_t, std::int64_t) {
        if (!touched)
            touched = SetLastWriteTime(source, FileTimeOf(981173106 + 60));
        return true;
    };
    EXPECT_FALSE(platform::CopyNewFile(source, target, touch));
    // Without this the test could pass for a wrong reason: a copy that failed before the touch.
    EXPECT_TRUE(touched);
    EXPECT_FALSE(Exists(target));
}

// The copy is whole before it takes its name: at its last report it still stands under another.
TEST_F(CopyTest, CopyTakesItsNameOnlyOnceWhole)
{
    const std::string source = Path("source"), target = Path("target");
    WriteWhole(source, std::string(200000, 's'));
    std::vector<std::string> atEnd;
    bool targetAtEnd = true;
    // Looks at the folder from inside the copy, at the report that gives all bytes as copied.
    auto look = [&](std::int64_t total, std::int64_t transferred) {
        if (transferred == total) {
            atEnd = NamesIn(root);
            targetAtEnd = Exists(target);
        }
        return true;
    };
    ASSERT_TRUE(platform::CopyNewFile(source, target, look));
    EXPECT_FALSE(targetAtEnd);
    // The source and the unfinished copy; the size is asserted before the entries are read.
    ASSERT_EQ(atEnd.size(), 2u);
    // The search starts and ends at position 0, so this asks whether the name begins with the
    // prefix. The dot sorts before the "s" of "source", hence entry 0.
    EXPECT_EQ(atEnd[0].rfind(".backhaul-", 0), 0u) << atEnd[0];
    EXPECT_EQ(atEnd[1], "source");
    // After the return the temporary name has turned into the target's.
    EXPECT_EQ(NamesIn(root), (std::vector<std::string>{"source", "target"}));
    EXPECT_TRUE(ReadWhole(target) == std::string(200000, 's'));
}

// What lies in the way, whether replacement is asked for, and whether the copy goes through.
struct ReplaceRow {
    const char* name;
    Made made;            // as the target "a.bin", holding "old"
    DWORD madeAttributes; // of the target made; 0: as made
    bool replace;
    bool copied;
};

// Uses two open folders, because replacing belongs to the form of CopyNewFile that works inside
// them.
class ReplaceTest : public CopyTest, public ::testing::WithParamInterface<ReplaceRow> {};

// A file in the way is replaced only when asked, by the whole copy taking its name; anything else
// in the way stays as it was, and no temporary file is left beside.
TEST_P(ReplaceTest, TakenNameIsReplacedOnlyWhenAsked)
{
    const ReplaceRow& row = GetParam();
    ASSERT_TRUE(CreateDirectoryA(Path("source").c_str(), nullptr) && CreateDirectoryA(Path("target").c_str(), nullptr));
    WriteWhole(Path("source\\a.bin"), "new bytes");
    const std::string target = Path("target\\a.bin");
    // Does nothing for the rows with a free name; otherwise it puts a file holding "old" or a
    // folder in the way.
    Make(row.made, target, "old");
    if (!Prepared())
        return;
    if (row.madeAttributes)
        SetAttributes(target, row.madeAttributes);
    // For a free name this is the system's value for no file; it is compared only when the copy
    // was refused.
    const DWORD before = AttributesOf(target);
    platform::OpenFolder source, folder;
    ASSERT_TRUE(source.Open(Path("source")) && folder.Open(Path("target")));
    platform::FileInfo judged; // as a listing found it; nothing when it is no plain file
    platform::FileInfoIn(folder, "a.bin", judged);
    // A null last argument means that a taken name is a failure. Otherwise it points to the facts
    // of the file that may be replaced, so the permission covers the very file that was looked at.
    EXPECT_EQ(platform::CopyNewFile(source, folder, "a.bin", nullptr, nullptr, row.replace ? &judged : nullptr),
              row.copied);
    if (row.copied) {
        EXPECT_EQ(ReadWhole(target), "new bytes");
        EXPECT_EQ(AttributesOf(target) & FILE_ATTRIBUTE_READONLY, 0u);
    } else {
        EXPECT_EQ(AttributesOf(target), before);
        // A folder in the way has no bytes to read; its unchanged attributes have to do.
        if (row.made == Made::File) {
            EXPECT_EQ(ReadWhole(target), "old");
        }
    }
    EXPECT_EQ(NamesIn(Path("target")), std::vector<std::string>{"a.bin"});
}

// Asking for replacement does no harm where the name is free, and does not help against a
// read-only file or a folder.
INSTANTIATE_TEST_SUITE_P(
    Targets, ReplaceTest,
    ::testing::Values(ReplaceRow{"freeName", Made::Nothing, 0, false, true},
                      ReplaceRow{"freeNameWithReplace", Made::Nothing, 0, true, true},
                      ReplaceRow{"takenNameKept", Made::File, 0, false, false},
                      ReplaceRow{"takenNameReplaced", Made::File, 0, true, true},
                      // A read-only file stays, as a read-only file stays on POSIX.
                      ReplaceRow{"readOnlyFileNotReplaced", Made::File, FILE_ATTRIBUTE_READONLY, true, false},
                      ReplaceRow{"readOnlyFileKept", Made::File, FILE_ATTRIBUTE_READONLY, false, false},
                      ReplaceRow{"folderInTheWay", Made::Folder, 0, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- comparing ---------------------------------------------------------------

std::string Patterned(std::size_t size)
{
    // Byte i is i times 7 modulo 253: 0, 7, 14 and so on, repeating every 253 bytes. That does not
    // line up with chunks of a power of two, so misplaced chunks are noticed.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7 % 253);
    return bytes;
}

// 3,145,735 bytes, shared by the tests that need more than one chunk.
const std::string kLarge = Patterned(3 * 1024 * 1024 + 7); // ends part-way through a chunk

// Takes its own copy of the bytes, so kLarge is left alone; `at` must lie inside the string.
std::string WithByteChanged(std::string bytes, std::size_t at)
{
    // Flipping one bit gives a different byte whatever was there before.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
    return bytes;
}

// Two entries with their contents, and the verdict on the pair.
struct SameBytesRow {
    const char* name;
    Made a, b;
    std::string contentsA, contentsB;
    platform::ByteComparison expected;
};

// Contents are ignored for a folder or a missing entry.
class SameBytesTest : public TempFolderTest, public ::testing::WithParamInterface<SameBytesRow> {};

TEST_P(SameBytesTest, OnlyTwoPlainFilesReadWholeAreCompared)
{
    const SameBytesRow& row = GetParam();
    Make(row.a, Path("a"), row.contentsA);
    Make(row.b, Path("b"), row.contentsB);
    if (!Prepared())
        return;
    // Asked both ways round: neither the verdict nor the handling of an unreadable side may depend
    // on the order.
    EXPECT_EQ(platform::CompareBytes(Path("a"), Path("b")), row.expected);
    EXPECT_EQ(platform::CompareBytes(Path("b"), Path("a")), row.expected);
}

// Rows with changed bytes have equal sizes, so only reading finds them; the byte at 2,097,155 lies
// past the first two MiB. What cannot be read as two plain files is Unknown, never Different, even
// when both sides are missing.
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

// A second handle on one of the files, and what it does to the comparison.
struct OpenElsewhereRow {
    const char* name;
    DWORD access; // of the other program's handle on "b"
    platform::ByteComparison expected;
};

// Both files hold the same bytes, so the open handle alone decides the result.
class OpenElsewhereTest : public TempFolderTest, public ::testing::WithParamInterface<OpenElsewhereRow> {};

// A reader elsewhere does not matter; a writer might change the bytes without the size or time
// showing it before it closes the file, so that file is not compared at all.
TEST_P(OpenElsewhereTest, OnlyAFileNobodyWritesIsCompared)
{
    WriteWhole(Path("a"), "record");
    WriteWhole(Path("b"), "record");
    // Shares reading, writing and deleting, so it is not this handle's own sharing that keeps the
    // comparison from opening the file.
    HANDLE other =
        CreateFileA(Path("b").c_str(), GetParam().access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    // Compared while the other handle is open; only the check waits until it is closed.
    const platform::ByteComparison compared = platform::CompareBytes(Path("a"), Path("b"));
    CloseHandle(other);
    EXPECT_EQ(compared, GetParam().expected);
}

// The writer never writes: having the right to is enough for Unknown.
INSTANTIATE_TEST_SUITE_P(Handles, OpenElsewhereTest,
                         ::testing::Values(OpenElsewhereRow{"reader", GENERIC_READ, platform::ByteComparison::Same},
                                           OpenElsewhereRow{"writer", GENERIC_READ | GENERIC_WRITE,
                                                            platform::ByteComparison::Unknown}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- whole small files --------------------------------------------------------

struct DurableRow {
    // What the file held before and what is to be written.
    const char* name;
    const char* before; // nullptr: no file yet
    std::string contents;
};

// Writes "state.txt" in a fresh folder, so the temporary file beside it is easy to look for.
class DurableWriteTest : public TempFolderTest, public ::testing::WithParamInterface<DurableRow> {};

TEST_P(DurableWriteTest, WrittenFileReadsBackWholeAndNothingIsLeftBeside)
{
    const DurableRow& row = GetParam();
    const std::string file = Path("state.txt");
    if (row.before)
        WriteWhole(file, row.before);
    // The same call serves for a new file and for an old one; the old contents must be wholly
    // replaced.
    ASSERT_TRUE(platform::WriteFileDurably(file, row.contents));
    EXPECT_TRUE(ReadWhole(file) == row.contents);
    // A marker that must be gone even when the file read is empty.
    std::string read = "stale";
    EXPECT_EQ(platform::ReadWholeFile(file, read), platform::ReadResult::Read);
    EXPECT_TRUE(read == row.contents);
    // The text is first written under this name; after a success only the real name may remain.
    EXPECT_FALSE(Exists(file + ".new"));
}

// A shorter text over a longer one would show an old ending left behind, and the empty text is a
// valid state, not a failure.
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
    // What a run that died half-way leaves: the old file whole and a part of the next one under
    // the temporary name.
    WriteWhole(file + ".new", "half a new st");
    // The leftover must not block the write, nor may its bytes get into the result.
    ASSERT_TRUE(platform::WriteFileDurably(file, "new"));
    EXPECT_EQ(ReadWhole(file), "new");
    EXPECT_FALSE(Exists(file + ".new"));
}

// A place where nothing can be written, and what is made as "entry" beforehand.
struct FailedWriteRow {
    const char* name;
    Made made; // as "entry"
    const char* path;
};

// Failure must be harmless as well: what stood at the path is looked at again.
class FailedDurableWriteTest : public TempFolderTest, public ::testing::WithParamInterface<FailedWriteRow> {};

TEST_P(FailedDurableWriteTest, LeavesWhatWasThereAndNoNewFile)
{
    const FailedWriteRow& row = GetParam();
    Make(row.made, Path("entry"), "old");
    if (!Prepared())
        return;
    const std::string path = Path(row.path);
    // For a path with nothing there this is the system's value for a missing file, so the later
    // comparison also proves that nothing was made.
    const DWORD attributes = AttributesOf(path);
    EXPECT_FALSE(platform::WriteFileDurably(path, "new"));
    EXPECT_EQ(AttributesOf(path), attributes);
    if (row.made == Made::File) {
        EXPECT_EQ(ReadWhole(path), "old");
    }
    // A failed write takes its temporary file away with it, or never makes one.
    EXPECT_FALSE(Exists(path + ".new"));
}

// The last path would lead to "state.txt" in root, a place that can be written; it is refused only
// for its parent step.
INSTANTIATE_TEST_SUITE_P(Places, FailedDurableWriteTest,
                         ::testing::Values(FailedWriteRow{"missingFolder", Made::Nothing, "no\\state.txt"},
                                           FailedWriteRow{"folderInTheWay", Made::Folder, "entry"},
                                           FailedWriteRow{"refusedPath", Made::Folder, "entry\\..\\state.txt"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The entry made, the path read and the result expected.
struct ReadRow {
    const char* name;
    Made made; // as "entry", holding "contents"
    const char* path;
    platform::ReadResult result;
};

// Reads without a limit of its own; BoundedReadTest below gives one.
class ReadWholeFileTest : public TempFolderTest, public ::testing::WithParamInterface<ReadRow> {};

TEST_P(ReadWholeFileTest, MissingOnlyWhenThereIsNoSuchEntry)
{
    const ReadRow& row = GetParam();
    Make(row.made, Path("entry"), "contents");
    if (!Prepared())
        return;
    // Tells a fresh result from what the caller had in the string before.
    std::string contents = "stale";
    EXPECT_EQ(platform::ReadWholeFile(Path(row.path), contents), row.result);
    if (row.result == platform::ReadResult::Read) {
        EXPECT_EQ(contents, "contents");
    }
}

using platform::ReadResult;
// Missing and Failed must not be mixed up. Windows would take "x\..\entry" for "entry", which
// exists; the refusal is therefore Failed and does not claim that there is no file.
INSTANTIATE_TEST_SUITE_P(Entries, ReadWholeFileTest,
                         ::testing::Values(ReadRow{"file", Made::File, "entry", ReadResult::Read},
                                           ReadRow{"missing", Made::Nothing, "entry", ReadResult::Missing},
                                           ReadRow{"missingParent", Made::Nothing, "no\\entry", ReadResult::Missing},
                                           ReadRow{"folder", Made::Folder, "entry", ReadResult::Failed},
                                           ReadRow{"link", Made::FileLink, "entry", ReadResult::Failed},
                                           ReadRow{"refusedPath", Made::File, "x\\..\\entry", ReadResult::Failed}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file's real bytes, its length and the reader's limit; for an entry that is no file the two
// sizes are 0.
struct BoundedReadRow {
    const char* name;
    Made made; // as "entry"; a file holds `written` patterned bytes, then zeros up to `size`
    std::size_t written;
    std::uint64_t size;
    std::size_t limit;
    platform::ReadResult result;
};

// The only test here that gives ReadWholeFile a limit.
class BoundedReadTest : public TempFolderTest, public ::testing::WithParamInterface<BoundedReadRow> {};

// Makes "entry" `size` bytes long without writing the rest: what it claims is not what it holds.
bool Extend(const std::string& path, std::uint64_t size)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // Needed by the call, although nothing is returned.
    DWORD returned = 0;
    // The answer is ignored: a file system without sparse files still extends the file, at the
    // cost of the space.
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr); // no disk space taken
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    // The end of the file is put where the pointer stands, so the pointer has to move first.
    const bool extended = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    CloseHandle(file);
    return extended;
}

// Checks the bytes handed over for each result: all of them, the first `limit` of them, or none.
TEST_P(BoundedReadTest, ReadsNoMoreThanTheLimitAndSaysWhenThereIsMore)
{
    const BoundedReadRow& row = GetParam();
    const std::string path = Path("entry");
    if (row.made == Made::File) {
        WriteWhole(path, Patterned(row.written));
        // Only the row whose length is more than its written bytes needs this.
        if (row.size > row.written) {
            ASSERT_TRUE(Extend(path, row.size));
        }
    } else {
        Make(row.made, path);
    }
    if (!Prepared())
        return;
    std::string contents = "stale";
    EXPECT_EQ(platform::ReadWholeFile(path, contents, row.limit), row.result);
    // A file of 4097 bytes under a limit of 4096 gives TooLarge and still hands over the first
    // 4096; Missing and Failed hand over nothing.
    const std::size_t kept = row.result == ReadResult::Read       ? static_cast<std::size_t>(row.size)
                             : row.result == ReadResult::TooLarge ? row.limit
                                                                  : 0;
    // For the sparse row that is 10 patterned bytes followed by 4086 zeros, as an extended file
    // reads.
    std::string expected = Patterned(std::min(row.written, kept));
    expected.resize(kept, '\0');
    // Checked by itself because the comparison of the bytes below would not show the length in its
    // message.
    EXPECT_EQ(contents.size(), kept);
    EXPECT_TRUE(contents == expected);
}

constexpr std::size_t kMiB = 1024 * 1024;
// A file exactly as long as the limit is Read, one byte more is TooLarge, also with a limit of 0.
// The length of 4 GiB plus 3 would be 3 if cut to 32 bits and would seem to fit.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BoundedReadTest,
    ::testing::Values(BoundedReadRow{"belowLimit", Made::File, 4095, 4095, 4096, ReadResult::Read},
                      BoundedReadRow{"atLimit", Made::File, 4096, 4096, 4096, ReadResult::Read},
                      BoundedReadRow{"oneOverLimit", Made::File, 4097, 4097, 4096, ReadResult::TooLarge},
                      BoundedReadRow{"atLimitOverSeveralChunks", Made::File, 3 * kMiB + 7, 3 * kMiB + 7, 3 * kMiB + 7,
                                     ReadResult::Read},
                      BoundedReadRow{"overLimitPastTheFirstChunk", Made::File, 3 * kMiB + 7, 3 * kMiB + 7, kMiB + 1,
                                     ReadResult::TooLarge},
                      BoundedReadRow{"emptyWithNoRoom", Made::File, 0, 0, 0, ReadResult::Read},
                      BoundedReadRow{"oneByteWithNoRoom", Made::File, 1, 1, 0, ReadResult::TooLarge},
                      BoundedReadRow{"claimsMoreThanFourGigabytes", Made::File, 10, (std::uint64_t(1) << 32) + 3, 4096,
                                     ReadResult::TooLarge},
                      BoundedReadRow{"missing", Made::Nothing, 0, 0, 4096, ReadResult::Missing},
                      BoundedReadRow{"folder", Made::Folder, 0, 0, 4096, ReadResult::Failed}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- flushing ---------------------------------------------------------------

TEST_F(CopyTest, FlushOfWhatWasWrittenKeepsItAsItIs)
{
    const std::string record = Path("record");
    WriteWhole(Path("a.bin"), "a");
    ASSERT_TRUE(SetLastWriteTime(Path("a.bin"), FileTimeOf(981173106)));
    // Set before the copy, which carries the attribute along, so the flush meets a read-only file
    // in the record folder.
    SetAttributes(Path("a.bin"), FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(platform::MakeFolder(record));
    ASSERT_TRUE(platform::CopyNewFile(Path("a.bin"), Join(record, "a.bin"), nullptr));
    // Written by the test and not by the platform layer, so a flush cannot rely on a list of files
    // it wrote itself.
    WriteWhole(Join(record, "found.bin"), "found"); // as an earlier, interrupted run left it

    // Only root is named; the record folder lies beneath it.
    EXPECT_TRUE(platform::FlushToStableStorage({root}));

    // The flush may change neither time nor attribute; a proof that compares write times would
    // otherwise fail after it.
    EXPECT_EQ(SystemInfoOf(Join(record, "a.bin")).mtime, UnixTime(981173106));
    EXPECT_TRUE(AttributesOf(Join(record, "a.bin")) & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(ReadWhole(Join(record, "found.bin")), "found");
}

TEST_F(CopyTest, FolderRemovedAfterWritingDoesNotFailTheFlush)
{
    WriteWhole(Path("a.bin"), "a");
    ASSERT_TRUE(platform::MakeFolder(Path("gone")));
    ASSERT_TRUE(platform::CopyNewFile(Path("a.bin"), Path("gone\\a.bin"), nullptr));
    // Removed with the system's calls, so the platform layer is not told that what it wrote is
    // gone.
    ASSERT_TRUE(DeleteFileA(Path("gone\\a.bin").c_str()) && RemoveDirectoryA(Path("gone").c_str()));
    // The folder that is named still exists; one that vanished inside it has nothing left to be
    // flushed.
    EXPECT_TRUE(platform::FlushToStableStorage({root}));
}

TEST_F(TempFolderTest, FlushOfMissingFolderFails)
{
    // A named folder that is missing is another matter than one gone from inside: nothing can be
    // promised about it.
    EXPECT_FALSE(platform::FlushToStableStorage({Path("missing")}));
}

// ---- paths -----------------------------------------------------------------

struct HostPathRow {
    // A path and whether it comes back unchanged; there is no third outcome.
    const char* name;
    std::string path; // "<free>" stands for a drive letter not in use
    bool kept;        // else refused: empty
};

// Works on the text and the drive letters alone, so it needs no folder.
class HostPathTest : public ::testing::TestWithParam<HostPathRow> {};

TEST_P(HostPathTest, PathsAreKeptOrRefused)
{
    std::string path = GetParam().path;
    // Only a path beginning with the placeholder needs a letter; the other rows run even when each
    // letter is in use.
    if (path.compare(0, 6, "<free>") == 0) {
        std::string root = FreeDriveRoot();
        if (root.empty())
            GTEST_SKIP() << "every drive letter is in use";
        // Six characters make way for one: "<free>:\a" becomes, say, "Y:\a".
        path.replace(0, 6, root.substr(0, 1));
    }
    EXPECT_EQ(platform::HostPath(path), GetParam().kept ? path : "");
}

// Two dots count only when they are a whole step: "a..b" and "..c" are names. Slashes and a space
// after the dots do not hide a step. The length 6 in the NUL row is needed, or the string would
// end before the zero byte.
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

// Two spellings and whether both lead to one folder.
struct SameFolderRow {
    const char* name;
    const char* a;
    const char* b;
    bool same;
};

// Makes two folders and a file, which the rows combine.
class SameFolderTest : public TempFolderTest, public ::testing::WithParamInterface<SameFolderRow> {};

TEST_P(SameFolderTest, FoldersAreComparedByIdentity)
{
    // Both folders are empty and made one after the other, so nothing but their identity tells
    // them apart.
    ASSERT_TRUE(CreateDirectoryA(Path("one").c_str(), nullptr) && CreateDirectoryA(Path("two").c_str(), nullptr));
    WriteWhole(Path("file"), "f");
    EXPECT_EQ(platform::SameFolder(Path(GetParam().a), Path(GetParam().b)), GetParam().same);
}

// True needs two readable folders: a file or a missing entry compared with itself is false, and so
// is a path refused for its parent step, though it would lead to the same folder.
INSTANTIATE_TEST_SUITE_P(Pairs, SameFolderTest,
                         ::testing::Values(SameFolderRow{"samePath", "one", "one", true},
                                           SameFolderRow{"otherSpelling", "one", "ONE\\", true},
                                           SameFolderRow{"throughItsParent", "one", "two\\..\\one", false},
                                           SameFolderRow{"otherFolder", "one", "two", false},
                                           SameFolderRow{"file", "file", "file", false},
                                           SameFolderRow{"missing", "missing", "missing", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two folders to open and what the comparison must say.
struct FolderPairRow {
    const char* name;
    const char* base;
    const char* other;
    platform::FolderPair pair;
};

// Unlike SameFolder, which takes paths, this comparison takes folders already open.
class CompareFoldersTest : public TempFolderTest, public ::testing::WithParamInterface<FolderPairRow> {};

// Told by a probe made in one and looked for in the other, which never outlives the check.
TEST_P(CompareFoldersTest, TellsTwoFoldersFromOneReachedTwoWays)
{
    const FolderPairRow& row = GetParam();
    ASSERT_TRUE(CreateDirectoryA(Path("one").c_str(), nullptr) && CreateDirectoryA(Path("two").c_str(), nullptr));
    platform::OpenFolder base, other;
    ASSERT_TRUE(base.Open(Path(row.base)));
    // The result is not checked, because one row names a missing folder and wants to go on with
    // one that is not open.
    other.Open(Path(row.other));
    EXPECT_EQ(platform::CompareFolders(base, other), row.pair);
    // Both folders started empty, so any name found here is a probe left behind.
    EXPECT_EQ(NamesIn(Path("one")), std::vector<std::string>{});
    EXPECT_EQ(NamesIn(Path("two")), std::vector<std::string>{});
}

// Unknown is an answer of its own: a folder that is not open is neither the same nor another.
INSTANTIATE_TEST_SUITE_P(
    Pairs, CompareFoldersTest,
    ::testing::Values(FolderPairRow{"twoFolders", "one", "two", platform::FolderPair::Two},
                      FolderPairRow{"twoFoldersTheOtherWay", "two", "one", platform::FolderPair::Two},
                      FolderPairRow{"sameSpelling", "one", "one", platform::FolderPair::One},
                      FolderPairRow{"otherSpelling", "one", "ONE\\", platform::FolderPair::One},
                      FolderPairRow{"otherNotOpen", "one", "missing", platform::FolderPair::Unknown}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TempFolderTest, SameFolderThroughASecondDriveLetter)
{
    std::string free = FreeDriveRoot();
    if (free.empty())
        GTEST_SKIP() << "every drive letter is in use";
    // The letter with its colon, as the definition below wants it, without the backslash.
    const std::string device = free.substr(0, 2);
    ASSERT_TRUE(CreateDirectoryA(Path("one").c_str(), nullptr));
    // Gives the letter to root, as the subst command does, so "one" can be reached by two paths
    // that share no text but their end.
    if (!DefineDosDeviceA(0, device.c_str(), root.c_str()))
        GTEST_SKIP() << "no drive letter can be given to a folder here";
    if (!Exists(device + "\\one")) { // Wine takes the definition but does not resolve it
        // Undone before the skip, for the definition outlives the test and would keep the letter
        // in use.
        DefineDosDeviceA(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, device.c_str(), root.c_str());
        GTEST_SKIP() << "the drive letter does not reach the folder here";
    }
    // Both answers are taken while the letter still leads to root and judged after it has been
    // given back.
    bool same = platform::SameFolder(device + "\\one", Path("one"));
    // The counterpart: the folder through the letter against its own parent, which must not count
    // as the same.
    bool other = platform::SameFolder(device + "\\one", root);
    DefineDosDeviceA(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, device.c_str(), root.c_str());
    EXPECT_TRUE(same);
    EXPECT_FALSE(other);
}

// ---- child processes ----------------------------------------------------------

constexpr const char* kChildFlag = "--checkpoint-child";
// Each flag is the first argument of a child and picks its role in main(), which also checks the
// number of arguments.
constexpr const char* kClaimChildFlag = "--claim-child";
constexpr const char* kTagChildFlag = "--tag-child";
constexpr const char* kDiskChildFlag = "--disk-child";
constexpr const char* kCopyChildFlag = "--copy-child";
constexpr const char* kDllChildFlag = "--dll-child";

// Starts this program again with `arguments`.
bool StartSelf(const std::string& arguments, PROCESS_INFORMATION& process)
{
    char self[MAX_PATH];
    if (GetModuleFileNameA(nullptr, self, MAX_PATH) == 0)
        return false;
    // Quoted, because the program's folder may have spaces in its name.
    std::string command = "\"" + std::string(self) + "\" " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    process = {};
    // The child inherits no handles, so it cannot keep a file of this process open by accident,
    // but it does inherit the environment. On success both handles in `process` are the caller's
    // to close.
    return CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
}

// A child copy of this program, killed at the end of the test at the latest.
struct Child {
    // Zeroed until Start succeeds; a null process handle means there is nothing to end or close.
    PROCESS_INFORMATION info{};
    ~Child()
    {
        // Covers a test that returned early through a failed assertion: a child waiting for a
        // minute must not hold files in a folder that is about to be removed.
        if (info.hProcess) {
            Kill();
            Release();
        }
    }
    bool Start(const std::string& arguments) { return StartSelf(arguments, info); }
    // TerminateProcess only asks for the end, so the wait follows: once it returns, the system has
    // closed the child's files and given up its locks.
    bool Kill() { return TerminateProcess(info.hProcess, 9) && WaitForSingleObject(info.hProcess, 30000) == 0; }
    // For children that end by themselves; half a minute without an end counts as a failure.
    bool Ended() { return WaitForSingleObject(info.hProcess, 30000) == WAIT_OBJECT_0; }
    // Closes this program's handles: the system may then forget the process and reuse its number.
    void Release()
    {
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        // Cleared so that the destructor does not close the same handles again.
        info = {};
    }
    // Waits until the child made `file`; false when it ended first or took too long.
    bool Made(const std::string& file)
    {
        // Up to 300 rounds of 100 milliseconds, about half a minute.
        for (int wait = 0; wait < 300; ++wait) {
            if (Exists(file))
                return true;
            // The wait on the process is also the pause between two looks. A child that ended may
            // have made the file just before, so there is one last look.
            if (WaitForSingleObject(info.hProcess, 100) == WAIT_OBJECT_0)
                return Exists(file);
        }
        return false;
    }
};

// Writes `text` to the new file `path` in one step, so that whoever sees the file sees it whole.
bool Publish(const std::string& path, const std::string& text)
{
    // Written under this name first, in the same folder, so that the move is only a change of
    // name.
    const std::string fresh = path + ".tmp";
    HANDLE file = CreateFileA(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool whole = WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size();
    CloseHandle(file);
    // The move fails when `path` already exists, so a text published before is never replaced.
    return whole && MoveFileA(fresh.c_str(), path.c_str());
}

// The child tells its ProcessTag in `file`, then ends or waits to be killed.
int RunTagChild(const char* file, const char* then)
{
    // The file appears under its name with the whole tag in it, so the parent may read it as soon
    // as it sees it.
    if (!Publish(file, platform::ProcessTag()))
        return 1;
    // At most a minute: a child whose parent died does not stay for good.
    if (std::strcmp(then, "wait") == 0)
        Sleep(60000);
    return 0;
}

// Starts a tag child; `wait`: it stays until killed. The tag it told, empty when it told none.
std::string StartTagChild(Child& child, const std::string& file, bool wait)
{
    // Waits for the file in both cases; a child told to end may still be running when this
    // returns.
    if (!child.Start(std::string(kTagChildFlag) + " \"" + file + "\" " + (wait ? "wait" : "end")) || !child.Made(file))
        return {};
    return ReadWhole(file);
}

// ---- files runs share ------------------------------------------------------------

using platform::CreateResult;

// What lies in the way and what CreateHeldFile must answer.
struct CreateRow {
    const char* name;
    Made made; // as "entry", holding "before"
    const char* path;
    CreateResult result;
};

// Each row starts with a HeldFile that holds nothing.
class CreateHeldFileTest : public TempFolderTest, public ::testing::WithParamInterface<CreateRow> {};

TEST_P(CreateHeldFileTest, MakesOnlyANewFile)
{
    const CreateRow& row = GetParam();
    Make(row.made, Path("entry"), "before");
    if (!Prepared())
        return;
    // Taken from the entry in the way, which must be the same afterwards whether the call says
    // Exists or Failed.
    const DWORD before = AttributesOf(Path("entry"));
    platform::HeldFile file;
    EXPECT_EQ(platform::CreateHeldFile(Path(row.path), "lease\n", file), row.result);
    // The object holds a file exactly when the result says Created.
    EXPECT_EQ(file.Open(), row.result == CreateResult::Created);
    if (row.result == CreateResult::Created) {
        // Read with full sharing, because the file is still held open for writing.
        EXPECT_EQ(ReadShared(Path(row.path)), "lease\n");
    }
    if (row.made != Made::Nothing) {
        EXPECT_EQ(AttributesOf(Path("entry")), before);
    }
    if (row.made == Made::File) {
        EXPECT_EQ(ReadWhole(Path("entry")), "before");
    }
}

// A link counts as Exists by itself; it is not followed to the file it names. Where the folder is
// missing or the path refused there is nothing in the way, so the answer is Failed.
INSTANTIATE_TEST_SUITE_P(Places, CreateHeldFileTest,
                         ::testing::Values(CreateRow{"freeName", Made::Nothing, "entry", CreateResult::Created},
                                           CreateRow{"fileInTheWay", Made::File, "entry", CreateResult::Exists},
                                           CreateRow{"folderInTheWay", Made::Folder, "entry", CreateResult::Exists},
                                           CreateRow{"linkInTheWay", Made::FileLink, "entry", CreateResult::Exists},
                                           CreateRow{"missingFolder", Made::Nothing, "no\\entry", CreateResult::Failed},
                                           CreateRow{"refusedPath", Made::Folder, "entry\\..\\lease",
                                                     CreateResult::Failed}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two texts written one after the other through the same held file.
struct RewriteRow {
    const char* name;
    std::string first;
    std::string then;
};

// The file stays held through the test, so each read happens beside the open handle.
class RewriteHeldFileTest : public TempFolderTest, public ::testing::WithParamInterface<RewriteRow> {};

// Every reader sees each text whole, never the end of an older, longer one.
TEST_P(RewriteHeldFileTest, EveryReaderSeesTheNewText)
{
    const std::string path = Path("lease");
    platform::HeldFile file;
    ASSERT_EQ(platform::CreateHeldFile(path, GetParam().first, file), CreateResult::Created);
    std::string read;
    // The platform layer's own reader must get past the sharing of the held file; the last check
    // reads with the system's calls.
    EXPECT_EQ(platform::ReadWholeFile(path, read), platform::ReadResult::Read);
    EXPECT_TRUE(read == GetParam().first);
    // The rewrite goes through the open file and needs no path.
    ASSERT_TRUE(platform::RewriteHeldFile(file, GetParam().then));
    EXPECT_EQ(platform::ReadWholeFile(path, read), platform::ReadResult::Read);
    EXPECT_TRUE(read == GetParam().then);
    EXPECT_TRUE(ReadShared(path) == GetParam().then);
}

// The shorter row shows why the length must be cut: writing "1\n" over "1000\n" without it would
// leave "00\n" behind.
INSTANTIATE_TEST_SUITE_P(Texts, RewriteHeldFileTest,
                         ::testing::Values(RewriteRow{"longer", "HOST 1 2 -\n0\n", "HOST 1 2 -\n1000\n"},
                                           RewriteRow{"shorter", "HOST 1 2 -\n1000\n", "HOST 1 2 -\n1\n"},
                                           RewriteRow{"sameLength", "HOST 1 2 -\n1\n", "HOST 1 2 -\n2\n"},
                                           RewriteRow{"emptied", "HOST 1 2 -\n1\n", ""},
                                           RewriteRow{"fromEmpty", "", "HOST 1 2 -\n1\n"},
                                           RewriteRow{"overSeveralChunks", "x", kLarge}),
                         [](const auto& info) { return std::string(info.param.name); });

// Others read it and may rename it away (a run taking a lease over); only its holder writes it.
TEST_F(TempFolderTest, HeldFileIsWrittenByItsHolderOnly)
{
    const std::string path = Path("lease");
    platform::HeldFile file;
    ASSERT_EQ(platform::CreateHeldFile(path, "mine", file), CreateResult::Created);
    // This handle allows others everything, so a refusal can only come from what the holder's
    // handle does not share.
    HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    // Read at once, before another call can overwrite it.
    const DWORD error = GetLastError();
    if (writer != INVALID_HANDLE_VALUE)
        CloseHandle(writer);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    // The exact error matters: a missing file or denied rights would also give no handle.
    EXPECT_EQ(error, DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(ReadShared(path), "mine");
}

TEST_F(TempFolderTest, HeldFileRenamedAwayIsRewrittenUnderItsNewName)
{
    const std::string path = Path("lease"), taken = Path("lease.taken");
    platform::HeldFile file;
    ASSERT_EQ(platform::CreateHeldFile(path, "first", file), CreateResult::Created);
    // Allowed while the file is open, as long as the holder's handle shares deletion; Windows
    // counts a rename among those.
    ASSERT_TRUE(MoveFileExA(path.c_str(), taken.c_str(), 0)) << GetLastError();
    // The handle follows the file, not its name, so the holder writes into the renamed file and
    // does not know it.
    EXPECT_TRUE(platform::RewriteHeldFile(file, "second"));
    // The rewrite must not make the old name anew; whoever renamed the file may put its own there.
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(ReadShared(taken), "second");
    // Works although the file is still held, again because the handle shares deletion.
    EXPECT_TRUE(DeleteFileA(taken.c_str())) << GetLastError();
}

TEST_F(TempFolderTest, ClosedHeldFileIsNoLongerRewritten)
{
    const std::string path = Path("lease");
    platform::HeldFile file;
    // An object that never held a file is refused in the same way as a closed one.
    EXPECT_FALSE(platform::RewriteHeldFile(file, "never made"));
    ASSERT_EQ(platform::CreateHeldFile(path, "first", file), CreateResult::Created);
    file.Close();
    EXPECT_FALSE(file.Open());
    EXPECT_FALSE(platform::RewriteHeldFile(file, "second"));
    // ReadWhole shares reading only, so it would be refused if a handle for writing were still
    // open.
    EXPECT_EQ(ReadWhole(path), "first");
    // Closed, it is anybody's to write.
    HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Opened without any sharing, which succeeds only when nobody else has the file open.
    EXPECT_NE(writer, INVALID_HANDLE_VALUE);
    CloseHandle(writer);
}

// ---- processes -------------------------------------------------------------------

std::vector<std::string> Words(const std::string& text)
{
    // Splits at each single space: "a b" gives two words, two spaces in a row give an empty one
    // between them, and a text without a space comes back as one word.
    std::vector<std::string> words;
    for (std::size_t start = 0;;) {
        const std::size_t space = text.find(' ', start);
        // At the last word `space` is the largest possible number; the count is then more than is
        // left, and substr stops at the end.
        words.push_back(text.substr(start, space - start));
        if (space == std::string::npos)
            return words;
        start = space + 1;
    }
}

// Four words each led by one space, the first one the computer's name, as every host spells it.
TEST(ProcessTag, NamesThisComputerThisProcessAndItsStart)
{
    const std::string tag = platform::ProcessTag();
    const std::vector<std::string> words = Words(tag);
    // Asserted before words are read by their index. The loop below then finds doubled spaces,
    // which show as empty words.
    ASSERT_EQ(words.size(), 4u) << tag;
    for (const std::string& word : words)
        EXPECT_FALSE(word.empty()) << tag;
    EXPECT_EQ(words[0], platform::ComputerName());
    EXPECT_EQ(words[1], std::to_string(GetCurrentProcessId()));
    FILETIME created, exited, kernel, user;
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
    // The two halves of the system's time are joined into one 64-bit count of 100-ns ticks;
    // written as a number it is the third word.
    EXPECT_EQ(words[2], std::to_string(std::uint64_t(created.dwHighDateTime) << 32 | created.dwLowDateTime));
    // The tag has to be the same at each call, since holders are recognised by comparing it.
    EXPECT_EQ(platform::ProcessTag(), tag);
    // A lease holds the tag as its first line, so a line break in it would cut it short.
    EXPECT_EQ(tag.find('\n'), std::string::npos);
}

// Whose tag is asked about. EndedChild has ended but this program still has its handles open; for
// ReleasedChild they are closed as well.
enum class Holder { ThisProcess, RunningChild, EndedChild, ReleasedChild };
// Which word of the tag is made wrong: none, the computer's name or the start time.
enum class Spelled { AsTold, OtherComputer, OtherStart };

// `tag` with one of its words changed.
std::string Respelled(const std::string& tag, Spelled spelled)
{
    std::vector<std::string> words = Words(tag);
    // A tag of another shape is handed back as it is, so the index below stays in range.
    if (words.size() != 4)
        return tag;
    if (spelled == Spelled::OtherComputer)
        words[0] = "BACKHAUL-OTHER-HOST";
    // One tick after the start of 1601, when no running process was started.
    if (spelled == Spelled::OtherStart)
        words[2] = "1";
    return words[0] + " " + words[1] + " " + words[2] + " " + words[3];
}

// The tag of a process as `holder` says, told by the process itself; `child` keeps it.
std::string TagOf(Holder holder, Child& child, const std::string& file)
{
    if (holder == Holder::ThisProcess)
        return platform::ProcessTag();
    // Only RunningChild is told to wait; the other two write their tag and end.
    const std::string tag = StartTagChild(child, file, holder == Holder::RunningChild);
    // The file can be there before the child is gone, so its end is waited for; without that the
    // tag might name a process still running.
    if (holder != Holder::RunningChild && !child.Ended())
        return {};
    // While a handle is open the system remembers the ended process. Closing it lets the number be
    // forgotten, which is a different case for whoever looks it up.
    if (holder == Holder::ReleasedChild)
        child.Release();
    return tag;
}

// A process, a change to its tag, and whether ProcessGone may say it is gone.
struct GoneRow {
    const char* name;
    Holder holder;
    Spelled spelled;
    bool gone;
};

// Needs a folder only for the file in which a child tells its tag.
class ProcessGoneTest : public TempFolderTest, public ::testing::WithParamInterface<GoneRow> {};

TEST_P(ProcessGoneTest, OnlyAProcessOfThisComputerThatRunsNoMoreIsGone)
{
    const GoneRow& row = GetParam();
    // Lives until after the check, because its destructor kills a child that is still running.
    Child child;
    const std::string tag = TagOf(row.holder, child, Path("tag"));
    ASSERT_FALSE(tag.empty()) << "the child told no tag";
    EXPECT_EQ(platform::ProcessGone(Respelled(tag, row.spelled)), row.gone) << Respelled(tag, row.spelled);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, ProcessGoneTest,
    ::testing::Values(GoneRow{"thisProcess", Holder::ThisProcess, Spelled::AsTold, false},
                      GoneRow{"runningChild", Holder::RunningChild, Spelled::AsTold, false},
                      GoneRow{"endedChild", Holder::EndedChild, Spelled::AsTold, true},
                      GoneRow{"endedChildForgotten", Holder::ReleasedChild, Spelled::AsTold, true},
                      // The number now names a process that started at another time.
                      GoneRow{"thisNumberStartedOtherwise", Holder::ThisProcess, Spelled::OtherStart, true},
                      GoneRow{"runningNumberStartedOtherwise", Holder::RunningChild, Spelled::OtherStart, true},
                      // Nothing tells whether a process of another computer runs: never gone.
                      GoneRow{"thisProcessOfAnotherComputer", Holder::ThisProcess, Spelled::OtherComputer, false},
                      GoneRow{"endedChildOfAnotherComputer", Holder::EndedChild, Spelled::OtherComputer, false},
                      GoneRow{"forgottenChildOfAnotherComputer", Holder::ReleasedChild, Spelled::OtherComputer, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A text that is not a whole tag, and therefore must not count as a process that has ended.
struct MalformedTagRow {
    const char* name;
    const char* tag; // "<this>" stands for this computer's name
};

// Each row is one call and makes no files.
class MalformedTagTest : public ::testing::TestWithParam<MalformedTagRow> {};

// A tag that names no process names none that is gone.
TEST_P(MalformedTagTest, IsNeverGone)
{
    std::string tag = GetParam().tag;
    // The real name is put in so that the row does not fail merely as a tag of another computer.
    if (tag.compare(0, 6, "<this>") == 0)
        tag.replace(0, 6, platform::ComputerName());
    EXPECT_FALSE(platform::ProcessGone(tag)) << tag;
}

// In the first three-word row the fourth word is missing; the other rows have four words and a
// process number that is zero, negative, too large for 32 bits or no number.
INSTANTIATE_TEST_SUITE_P(Tags, MalformedTagTest,
                         ::testing::Values(MalformedTagRow{"empty", ""}, MalformedTagRow{"computerOnly", "<this>"},
                                           MalformedTagRow{"noBootWord", "<this> 4000000 1"},
                                           MalformedTagRow{"numberZero", "<this> 0 1 -"},
                                           MalformedTagRow{"negativeNumber", "<this> -8 1 -"},
                                           MalformedTagRow{"numberTooLarge", "<this> 99999999999 1 -"},
                                           MalformedTagRow{"numberNotANumber", "<this> pid 1 -"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- claims ------------------------------------------------------------------

using platform::ClaimResult;

TEST_F(TempFolderTest, SecondClaimIsBusyUntilTheFirstGoes)
{
    const std::string file = Path("run.claim");
    // Held by a pointer so that the claim can be given up in the middle of the test.
    auto first = std::make_unique<platform::Claim>();
    ASSERT_EQ(platform::ClaimFile(file, *first), ClaimResult::Held);
    EXPECT_TRUE(first->Held());
    EXPECT_TRUE(Exists(file));

    platform::Claim second;
    // Busy even within one process: the claim belongs to the object, not to the program.
    EXPECT_EQ(platform::ClaimFile(file, second), ClaimResult::Busy);
    EXPECT_FALSE(second.Held());
    first.reset();
    // The object that was refused before is used again; a refusal must leave it fit for another
    // try.
    EXPECT_EQ(platform::ClaimFile(file, second), ClaimResult::Held);
    EXPECT_TRUE(second.Held());
}

TEST_F(TempFolderTest, ClaimingAgainLetsGoOfTheOldClaimFirst)
{
    platform::Claim claim;
    ASSERT_EQ(platform::ClaimFile(Path("run.claim"), claim), ClaimResult::Held);
    // The old claim has to be given up before the file is claimed, or the object would find itself
    // in its own way and answer Busy.
    EXPECT_EQ(platform::ClaimFile(Path("run.claim"), claim), ClaimResult::Held);
    ASSERT_EQ(platform::ClaimFile(Path("other.claim"), claim), ClaimResult::Held);
    platform::Claim next;
    // Moving the claim to other.claim freed this file, although `claim` still exists.
    EXPECT_EQ(platform::ClaimFile(Path("run.claim"), next), ClaimResult::Held);
}

TEST_F(TempFolderTest, ClaimKeepsWhatTheFileHolds)
{
    WriteWhole(Path("run.claim"), "left by an earlier run");
    {
        // The inner block ends the claim, so the file can be read afterwards without meeting its
        // handle.
        platform::Claim claim;
        ASSERT_EQ(platform::ClaimFile(Path("run.claim"), claim), ClaimResult::Held);
    }
    // Neither claiming nor letting go may empty the file or delete it.
    EXPECT_EQ(ReadWhole(Path("run.claim")), "left by an earlier run");
}

// An entry and a path that cannot be claimed.
struct FailedClaimRow {
    const char* name;
    Made made; // as "entry"
    const char* path;
};

// Failed is to be told apart from Busy: waiting for another run would not help in these places.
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

// A link is not followed, even though it leads to a plain file that could be claimed.
INSTANTIATE_TEST_SUITE_P(Places, FailedClaimTest,
                         ::testing::Values(FailedClaimRow{"missingFolder", Made::Nothing, "no\\run.claim"},
                                           FailedClaimRow{"folder", Made::Folder, "entry"},
                                           FailedClaimRow{"linkToFile", Made::FileLink, "entry"},
                                           FailedClaimRow{"refusedPath", Made::Folder, "entry\\..\\run.claim"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The child claims the file, says so in "<file>.held" and waits to be killed.
int RunClaimChild(const char* file)
{
    // Stays in scope through the sleep, so the claim lasts until the process is killed.
    platform::Claim claim;
    if (platform::ClaimFile(file, claim) != ClaimResult::Held)
        return 1;
    // Made only after the claim is held; the parent takes it as the sign to try its own. The
    // numbers 1 and 2 tell the two failures apart.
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
    Child child;
    ASSERT_TRUE(child.Start(std::string(kClaimChildFlag) + " \"" + file + "\""));
    // Without waiting, the parent could claim the file first and the test would judge its own
    // claim.
    ASSERT_TRUE(child.Made(file + ".held")) << "the child holds no claim";

    platform::Claim claim;
    EXPECT_EQ(platform::ClaimFile(file, claim), ClaimResult::Busy);
    // Returns after the child has ended, so its lock is gone before the next claim is tried.
    ASSERT_TRUE(child.Kill());
    EXPECT_EQ(platform::ClaimFile(file, claim), ClaimResult::Held);
}

// What is attempted on the claimed file; only refusals are expected.
enum class Change { Nothing, Delete, RenameAway };

// The attempt, and which path is then asked about.
struct NamesRow {
    const char* name;
    Change change;    // tried on the claimed file while it is held
    const char* path; // asked about
    bool names;
};

// Asks Claim::Names whether a path still leads to the claimed file itself.
class ClaimNamesTest : public TempFolderTest, public ::testing::WithParamInterface<NamesRow> {};

// A claimed file can be neither deleted nor renamed while held: its name stays on it.
TEST_P(ClaimNamesTest, NamesOnlyTheVeryFileClaimed)
{
    const NamesRow& row = GetParam();
    const std::string file = Path("run.claim");
    WriteWhole(Path("other.claim"), "");
    platform::Claim claim;
    // A claim that holds nothing names nothing, not even a path that could be claimed.
    EXPECT_FALSE(claim.Names(file));
    ASSERT_EQ(platform::ClaimFile(file, claim), ClaimResult::Held);
    if (row.change == Change::Delete) {
        EXPECT_FALSE(DeleteFileA(file.c_str()));
    }
    if (row.change == Change::RenameAway) {
        // Tried with the system's call; the line after shows that no new name came of it.
        EXPECT_FALSE(MoveFileExA(file.c_str(), Path("moved.claim").c_str(), 0));
        EXPECT_FALSE(Exists(Path("moved.claim")));
    }
    EXPECT_TRUE(Exists(file));
    EXPECT_EQ(claim.Names(Path(row.path)), row.names);
}

// The comparison goes by the file and not by its spelling: capitals lead to the same file, while
// another file, a missing one or the folder does not count.
INSTANTIATE_TEST_SUITE_P(Paths, ClaimNamesTest,
                         ::testing::Values(NamesRow{"samePath", Change::Nothing, "run.claim", true},
                                           NamesRow{"otherSpelling", Change::Nothing, "RUN.CLAIM", true},
                                           NamesRow{"otherFile", Change::Nothing, "other.claim", false},
                                           NamesRow{"missingFile", Change::Nothing, "gone.claim", false},
                                           NamesRow{"theFolder", Change::Nothing, ".", false},
                                           NamesRow{"deleteRefused", Change::Delete, "run.claim", true},
                                           NamesRow{"renameRefused", Change::RenameAway, "run.claim", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the claim of a disk ----------------------------------------------------------

constexpr char kLock[] = ".backhaul.lock";
// Both names lie in the disk's bin folder. The lock file stays when a claim ends; the lease goes
// with it unless another run has taken it over.
constexpr char kLease[] = ".backhaul.lease";

// The holder a lease names: its first line.
std::string LeaseHolder(const std::string& path)
{
    // Reads no more than 4096 bytes. "<unread>" has the shape of no tag, so a lease that cannot be
    // read never matches a holder; a text without a line break counts as one line.
    std::string text;
    if (platform::ReadWholeFile(path, text, 4096) != platform::ReadResult::Read)
        return "<unread>";
    return text.substr(0, text.find('\n'));
}

// A disk's bin folder, and a lease of another computer that goes stale quickly.
class DiskClaimTest : public TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        bin = Path("bin");
        ASSERT_TRUE(CreateDirectoryA(bin.c_str(), nullptr));
        // A lease is stale after 700 milliseconds here, so that the tests that wait for it stay
        // short. The setting is read again right after, because changing the variable alone does
        // not reach the hooks.
        _putenv_s("BACKHAUL_TEST_LEASE_STALE_MS", "700");
        platform::ReloadTestHooks();
    }
    void TearDown() override
    {
        // An empty value removes the variable; the hooks are read again so that later tests do not
        // run with the short time.
        _putenv_s("BACKHAUL_TEST_LEASE_STALE_MS", "");
        platform::ReloadTestHooks();
        TempFolderTest::TearDown();
    }
    // The path of a file in the bin folder, as Path() gives one in root.
    std::string In(const char* name) const { return Join(bin, name); }

    // Set in SetUp, once root exists.
    std::string bin;
};

TEST_F(DiskClaimTest, OneRunAtATimeAndTheLeaseGoesWithIt)
{
    // Held by a pointer, so that the first run can end while the second object waits.
    auto first = std::make_unique<DiskClaim>();
    EXPECT_FALSE(first->StillHeld());
    ASSERT_EQ(ClaimDisk(bin, *first), ClaimResult::Held);
    EXPECT_TRUE(first->StillHeld());
    // The lease names the very process that holds the disk; others judge from this whether the
    // holder still runs.
    EXPECT_EQ(LeaseHolder(In(kLease)), platform::ProcessTag());
    EXPECT_TRUE(Exists(In(kLock)));

    DiskClaim second;
    // The refused claim must not touch the holder's files; the check two lines on would show a
    // lease replaced in the attempt.
    EXPECT_EQ(ClaimDisk(bin, second), ClaimResult::Busy);
    EXPECT_FALSE(second.StillHeld());
    EXPECT_TRUE(first->StillHeld()) << "a claim refused took the first one's away";

    first.reset();
    EXPECT_FALSE(Exists(In(kLease)));
    // ReadWhole tells an empty file from a missing one, so this shows that the lock file is there
    // and holds nothing.
    EXPECT_EQ(ReadWhole(In(kLock)), "") << "the lock file must stay";
    EXPECT_EQ(ClaimDisk(bin, second), ClaimResult::Held);
    EXPECT_TRUE(second.StillHeld());
}

// A folder that is no disk folder to claim.
struct FailedDiskClaimRow {
    const char* name;
    Made made; // as "entry"
    const char* folder;
};

// Adds rows to the bin folder of the base class, which must stay untouched.
class FailedDiskClaimTest : public DiskClaimTest, public ::testing::WithParamInterface<FailedDiskClaimRow> {};

TEST_P(FailedDiskClaimTest, NothingIsHeldAndNothingMade)
{
    const FailedDiskClaimRow& row = GetParam();
    Make(row.made, Path("entry"));
    if (!Prepared())
        return;
    DiskClaim claim;
    EXPECT_EQ(ClaimDisk(Path(row.folder), claim), ClaimResult::Failed);
    EXPECT_FALSE(claim.StillHeld());
    // The refused path would lead to bin, so a lock or lease made through it would be seen here.
    EXPECT_EQ(NamesIn(bin), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Places, FailedDiskClaimTest,
                         ::testing::Values(FailedDiskClaimRow{"missingFolder", Made::Nothing, "entry"},
                                           FailedDiskClaimRow{"file", Made::File, "entry"},
                                           FailedDiskClaimRow{"refusedPath", Made::Folder, "entry\\..\\bin"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The child claims the disk, says so in "<folder>.held" and waits to be killed.
int RunDiskChild(const char* folder)
{
    // Kept through the sleep; a claim that ended earlier would take the lease away with it.
    DiskClaim claim;
    if (ClaimDisk(folder, claim) != ClaimResult::Held)
        return 1;
    // Put beside the folder and not into it, so that bin holds only what the claim itself makes.
    if (!Publish(std::string(folder) + ".held", platform::ProcessTag()))
        return 2;
    Sleep(60000);
    return 0;
}

// The child's lock shows at once; once it is killed, its lease names a process that is gone.
TEST_F(DiskClaimTest, ClaimOfAnotherProcessIsBusyUntilThatProcessIsKilled)
{
    Child child;
    ASSERT_TRUE(child.Start(std::string(kDiskChildFlag) + " \"" + bin + "\""));
    ASSERT_TRUE(child.Made(bin + ".held")) << "the child holds no claim";
    // The tag the child told about itself; the lease it wrote must name the same process.
    const std::string childTag = ReadWhole(bin + ".held");
    EXPECT_EQ(LeaseHolder(In(kLease)), childTag);

    DiskClaim claim;
    EXPECT_EQ(ClaimDisk(bin, claim), ClaimResult::Busy);
    // Being refused leaves the other run's lease as it was.
    EXPECT_EQ(LeaseHolder(In(kLease)), childTag);
    ASSERT_TRUE(child.Kill());
    // A killed process cannot clean up, so its lease is still there and has to be taken over.
    EXPECT_EQ(ClaimDisk(bin, claim), ClaimResult::Held);
    EXPECT_TRUE(claim.StillHeld());
    EXPECT_EQ(LeaseHolder(In(kLease)), platform::ProcessTag());
    // ".backhaul.lease" sorts before ".backhaul.lock"; a third name would be the old lease set
    // aside and forgotten.
    EXPECT_EQ(NamesIn(bin), (std::vector<std::string>{kLease, kLock})) << "the lease taken over is left beside";
}

// Who wrote the lease that is found, and for the last two whether that run still rewrites it.
enum class LeaseOf { EndedChild, RunningChild, ThisProcess, OtherComputerStill, OtherComputerMoving };

// The holder of the lease found and what ClaimDisk must answer.
struct LeaseRow {
    const char* name;
    LeaseOf holder;
    ClaimResult result;
};

// The lock file is free in each row; only the lease stands in the way.
class LeaseTest : public DiskClaimTest, public ::testing::WithParamInterface<LeaseRow> {};

// A lease found (with no lock held) is taken over only when its holder is positively gone, or
// when it is another computer's and stays unchanged until stale.
TEST_P(LeaseTest, IsTakenOverOnlyFromAHolderThatIsGone)
{
    const LeaseRow& row = GetParam();
    // Keeps the running child alive until the end of the test, when the destructor kills it.
    Child child;
    std::string tag;
    switch (row.holder) {
    case LeaseOf::EndedChild:
        tag = TagOf(Holder::EndedChild, child, Path("tag"));
        break;
    case LeaseOf::RunningChild:
        tag = TagOf(Holder::RunningChild, child, Path("tag"));
        break;
    case LeaseOf::ThisProcess:
        tag = platform::ProcessTag();
        break;
    case LeaseOf::OtherComputerStill:
    case LeaseOf::OtherComputerMoving:
        // This process's tag under another computer's name, so nothing on this computer can tell
        // whether that run is still there.
        tag = Respelled(platform::ProcessTag(), Spelled::OtherComputer);
        break;
    }
    ASSERT_FALSE(tag.empty()) << "the child told no tag";
    // The tag on the first line and a count on the second, which a living run raises.
    const std::string lease = tag + "\n7\n";
    // The other computer's run rewrites its lease through its own handle, as a holder does.
    platform::HeldFile held;
    // Written by this thread and read by the other, hence atomic.
    std::atomic<bool> stop{false};
    std::thread mover;
    if (row.holder == LeaseOf::OtherComputerMoving) {
        // Asserted before the thread starts, so that a failure cannot return from the test while
        // it is running.
        ASSERT_EQ(platform::CreateHeldFile(In(kLease), lease, held), CreateResult::Created);
        mover = std::thread([&] {
            // Counts on from the 7 above every 50 milliseconds: about 14 changes within the 700
            // after which an unchanged lease is stale.
            for (int count = 8; !stop; ++count) {
                Sleep(50);
                platform::RewriteHeldFile(held, tag + "\n" + std::to_string(count) + "\n");
            }
        });
    } else {
        // Written and closed at once: nobody holds this lease open, and its text never changes.
        WriteWhole(In(kLease), lease);
    }
    DiskClaim claim;
    const ClaimResult result = ClaimDisk(bin, claim);
    // The thread is stopped and joined before any check. It uses `held`, `tag` and `stop` by
    // reference, and destroying a thread not yet joined would end the program.
    stop = true;
    if (mover.joinable())
        mover.join();

    EXPECT_EQ(result, row.result);
    EXPECT_EQ(claim.StillHeld(), row.result == ClaimResult::Held);
    // Either the lease is now this run's, or it still names the one who was found there.
    EXPECT_EQ(LeaseHolder(In(kLease)), row.result == ClaimResult::Held ? platform::ProcessTag() : tag);
    // The moving lease is left out, because its count has changed while the claim was tried.
    if (row.holder != LeaseOf::OtherComputerMoving && row.result != ClaimResult::Held) {
        EXPECT_EQ(ReadShared(In(kLease)), lease);
    }
    // The lock file is there even after Busy, for it is made before the lease is judged and is
    // never deleted.
    EXPECT_EQ(NamesIn(bin), (std::vector<std::string>{kLease, kLock}));
}

INSTANTIATE_TEST_SUITE_P(
    Holders, LeaseTest,
    ::testing::Values(LeaseRow{"endedChild", LeaseOf::EndedChild, ClaimResult::Held},
                      // A lease that stands still holds nothing, whoever it names: anyone who
                      // may write bin may write a live process's name.
                      LeaseRow{"runningChild", LeaseOf::RunningChild, ClaimResult::Held},
                      LeaseRow{"thisProcess", LeaseOf::ThisProcess, ClaimResult::Held},
                      LeaseRow{"otherComputerStill", LeaseOf::OtherComputerStill, ClaimResult::Held},
                      LeaseRow{"otherComputerMoving", LeaseOf::OtherComputerMoving, ClaimResult::Busy}),
    [](const auto& info) { return std::string(info.param.name); });

// A run that took the lease over has it: the holder sees it lost, and leaves the new one be.
TEST_F(DiskClaimTest, LeaseTakenOverIsLostAndLeftToItsTaker)
{
    auto claim = std::make_unique<DiskClaim>();
    ASSERT_EQ(ClaimDisk(bin, *claim), ClaimResult::Held);
    const std::string taken = In(kLease) + ".taken";
    // Done as another run would do it: the lease is renamed away while its holder still has it
    // open.
    ASSERT_TRUE(MoveFileExA(In(kLease).c_str(), taken.c_str(), 0)) << GetLastError();
    // The holder's file still exists, but no longer under the lease's name, and that is what
    // counts.
    EXPECT_FALSE(claim->StillHeld());
    const std::string other = Respelled(platform::ProcessTag(), Spelled::OtherComputer) + "\n0\n";
    // The name is free after the move, so the new lease can be made; the holder must not take it
    // for its own.
    WriteWhole(In(kLease), other);
    EXPECT_FALSE(claim->StillHeld());
    claim.reset();
    // Ending the lost claim must delete nothing by name, since the name now belongs to the other
    // run.
    EXPECT_EQ(ReadWhole(In(kLease)), other);
}

// ---- copies cut short --------------------------------------------------------------

// The child copies `source` to `target` and, when the copy reports its end, says so in
// "<target>.whole" and waits to be killed.
int RunCopyChild(const char* source, const char* target)
{
    const std::string whole = std::string(target) + ".whole";
    platform::CopyNewFile(source, target, [&](std::int64_t total, std::int64_t transferred) {
        // The sleep happens inside the progress function, so the copy is held at its last report
        // and has not returned yet. If the marker cannot be published the copy simply goes on.
        if (transferred == total && Publish(whole, "whole"))
            Sleep(60000);
        return true;
    });
    // Coming this far means that nobody killed the child in time, so this is a failure whatever
    // the copy returned.
    return 1;
}

TEST_F(TempFolderTest, KilledCopyNeverStandsUnderTheTargetsName)
{
    const std::string source = Path("source"), target = Path("copy\\target");
    WriteWhole(source, kLarge);
    // A folder of its own for the copy, so that the names left behind can be listed without the
    // source.
    ASSERT_TRUE(CreateDirectoryA(Path("copy").c_str(), nullptr));
    Child child;
    // Both paths are quoted, as either may have a space in it.
    ASSERT_TRUE(child.Start(std::string(kCopyChildFlag) + " \"" + source + "\" \"" + target + "\""));
    // The marker shows that all bytes were copied; from here on only the renaming is missing.
    ASSERT_TRUE(child.Made(target + ".whole")) << "the child copied nothing";
    ASSERT_TRUE(child.Kill());
    // Even a copy with all its bytes in place must not have the target's name when the run dies
    // before the end.
    EXPECT_FALSE(Exists(target));
    EXPECT_TRUE(ReadWhole(source) == kLarge);
    // What it left is under a hidden name of its own, which no record file has.
    for (const std::string& name : NamesIn(Path("copy")))
        EXPECT_TRUE(name == "target.whole" || name.rfind(".backhaul-", 0) == 0) << name;
}

// ---- system DLLs -------------------------------------------------------------------

// The child loads `dll` the way `loader` names ("by-name", "system32", "system32-only": by name
// once the program made System32 its only folder), and ends with 0 when it was loaded, else 1.
int RunDllChild(const char* loader, const char* dll)
{
    const std::wstring name = Wide(dll);
    // Asks for the DLL through the platform layer, which must find it in System32 or not at all.
    if (std::strcmp(loader, "system32") == 0)
        return platform::SystemDll(name.c_str()) ? 0 : 1;
    // Changes the search of the whole process and cannot be tried inside the test program, whose
    // later loads it would affect.
    if (std::strcmp(loader, "system32-only") == 0)
        platform::LoadDllsFromSystem32Only();
    // The ordinary load by name, which looks beside the program first unless the step above
    // narrowed the search.
    return LoadLibraryW(name.c_str()) ? 0 : 1;
}

// A DLL, the way to load it and whether that succeeds.
struct DllRow {
    const char* name;
    const char* dll;
    const char* loader;
    bool loaded;
};

// The loads happen in child processes, so this class needs neither a folder nor a state of its
// own.
class SystemDllTest : public ::testing::TestWithParam<DllRow> {};

// A fresh process for each row: a DLL once loaded is found again by its name alone.
TEST_P(SystemDllTest, ADllBesideTheProgramIsNeverLoadedForASystemOne)
{
    const DllRow& row = GetParam();
    Child child;
    // The arguments stand without quotes, so the DLL names in the rows must have no spaces.
    ASSERT_TRUE(child.Start(std::string(kDllChildFlag) + " " + row.loader + " " + row.dll));
    ASSERT_TRUE(child.Ended());
    // Started with a value that is neither 0 nor 1, so a code that was not fetched cannot pass.
    DWORD code = STILL_ACTIVE;
    ASSERT_TRUE(GetExitCodeProcess(child.info.hProcess, &code));
    // A child that could not make sense of its arguments would run the tests instead of giving a
    // clear 0 or 1; the count of three arguments in main() must fit the command above.
    EXPECT_EQ(code, row.loaded ? 0u : 1u);
}

// The first row is the control: the planted DLL can be loaded by its name, so the two refusals
// after it come from the way of loading. The rows with real system DLLs show that the same ways
// still load what they should.
INSTANTIATE_TEST_SUITE_P(Loads, SystemDllTest,
                         ::testing::Values(DllRow{"plantedByName", PLANTED_DLL, "by-name",
                                                  true}, // it lies there, loadable
                                           DllRow{"plantedFromSystem32", PLANTED_DLL, "system32", false},
                                           DllRow{"plantedOnceSystem32Only", PLANTED_DLL, "system32-only", false},
                                           DllRow{"mprFromSystem32", "mpr.dll", "system32", true},
                                           DllRow{"odbc32FromSystem32", "odbc32.dll", "system32", true},
                                           DllRow{"mprOnceSystem32Only", "mpr.dll", "system32-only", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A DLL and a function in it, and whether the function can be had.
struct FunctionRow {
    const char* name;
    const wchar_t* dll;
    const char* function;
    bool found;
};

// Runs inside the test program, since a DLL from System32 loaded here disturbs no other test.
class SystemFunctionTest : public ::testing::TestWithParam<FunctionRow> {};

TEST_P(SystemFunctionTest, FindsOnlyFunctionsOfSystem32sDlls)
{
    const FunctionRow& row = GetParam();
    // The function is only looked up, never called, so its real parameters do not matter for the
    // type given here.
    EXPECT_EQ(platform::SystemFunction<int()>(row.dll, row.function) != nullptr, row.found);
}

// The planted DLL does export the last function, so only its place keeps it from being found. The
// empty wide literal in front turns the macro's text into a wide string.
INSTANTIATE_TEST_SUITE_P(Functions, SystemFunctionTest,
                         ::testing::Values(FunctionRow{"mprConnection", L"mpr.dll", "WNetGetConnectionA", true},
                                           FunctionRow{"odbcConnect", L"odbc32.dll", "SQLConnect", true},
                                           FunctionRow{"noSuchFunction", L"mpr.dll", "BackhaulNoSuchFunction", false},
                                           FunctionRow{"noSuchDll", L"backhaul-no-such.dll", "WNetGetConnectionA",
                                                       false},
                                           FunctionRow{"plantedDll", L"" PLANTED_DLL, "BackhaulPlanted", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the stop seam ---------------------------------------------------------
// A child copy of this program passes checkpoints and marks each one it survives in a file.

int RunCheckpointChild(const char* marks)
{
    // Passed once, before any mark, so a stop here leaves no file at all.
    platform::Checkpoint("other");
    for (int i = 0; i < 3; ++i) {
        // The checkpoint comes before its mark: a stop at the n-th "copied" leaves n - 1 marks.
        platform::Checkpoint("copied");
        // Opened for appending and closed again in each round, so a mark is in the file before the
        // next checkpoint can end the process.
        HANDLE file = CreateFileA(marks, FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        WriteFile(file, "+", 1, &written, nullptr);
        CloseHandle(file);
    }
    return 0;
}

// A setting for the stop, the exit code it must lead to and the marks left by then.
struct StopRow {
    const char* name;
    const char* stopAt; // nullptr: unset
    DWORD exitCode;
    std::size_t marks;
};

// Runs the child once per row with its own file of marks.
class CheckpointTest : public TempFolderTest, public ::testing::WithParamInterface<StopRow> {};

TEST_P(CheckpointTest, StopsAtTheNthTimeOfItsStep)
{
    const std::string marks = Path("marks");
    const std::string arguments = std::string(kChildFlag) + " \"" + marks + "\"";

    // Set in this process for the child to inherit; a null value removes the variable.
    SetEnvironmentVariableA("BACKHAUL_TEST_STOP_AT", GetParam().stopAt);
    PROCESS_INFORMATION process;
    bool started = StartSelf(arguments, process);
    // Removed as soon as the child has its copy of the environment, and before the assertion, so
    // that no later child is stopped by it.
    SetEnvironmentVariableA("BACKHAUL_TEST_STOP_AT", nullptr);
    ASSERT_TRUE(started) << arguments;
    WaitForSingleObject(process.hProcess, 60000);
    // If the child is still running after the minute's wait, this value stays and fits no row.
    DWORD exitCode = STILL_ACTIVE;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    EXPECT_EQ(exitCode, GetParam().exitCode);
    std::string written = ReadWhole(marks);
    // No file means no mark, so the text ReadWhole gives for a missing file must not be counted by
    // its length.
    EXPECT_EQ(written == "<missing>" ? 0 : written.size(), GetParam().marks);
}

// "copied:2" lets the first pass mark once and ends the child with code 9 at the second.
// "copied:4" is never reached in three passes, and "copy:1" is no step's whole name; both children
// end normally with three marks.
INSTANTIATE_TEST_SUITE_P(Settings, CheckpointTest,
                         ::testing::Values(StopRow{"unset", nullptr, 0, 3}, StopRow{"secondCopied", "copied:2", 9, 1},
                                           StopRow{"firstOther", "other:1", 9, 0},
                                           StopRow{"beyondLastTime", "copied:4", 0, 3},
                                           StopRow{"otherStepName", "copy:1", 0, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

// One program in two parts: a child's flag runs that role and returns its exit code, anything else
// runs the tests.
int main(int argc, char** argv)
{
    // The roles are looked for before GoogleTest sees the arguments, so a child never runs tests.
    // A flag with the wrong number of arguments matches no role and falls through to them.
    if (argc == 3 && std::strcmp(argv[1], kChildFlag) == 0)
        return RunCheckpointChild(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], kClaimChildFlag) == 0)
        return RunClaimChild(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], kTagChildFlag) == 0)
        return RunTagChild(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], kDiskChildFlag) == 0)
        return RunDiskChild(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], kCopyChildFlag) == 0)
        return RunCopyChild(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], kDllChildFlag) == 0)
        return RunDllChild(argv[2], argv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    // The result is the exit code: 0 when no test failed, and a skipped test does not count as a
    // failure.
    return RUN_ALL_TESTS();
}
