// Record folder copy, its proof and removal, and disk resolution, over the real Windows calls.
#include "Win32Fixture.h"
#include "disks/DiskResolver.h"
#include "folders/RecordFolder.h"
#include "platform/Platform.h"

using namespace win32test;

// Names in failure messages rather than bytes.
void PrintTo(FolderFault fault, std::ostream* out)
{
    // The enumerator's number is the index, so the names must stand in the order of FolderFault's
    // values. An added value needs its name here too: the cast is not checked, and an eleventh
    // index would read past the array.
    static const char* const names[] = {"None",       "Missing",     "Link",       "Unreadable",
                                        "Subfolder",  "Destination", "SameFolder", "CopyFailed",
                                        "Unnameable", "NotDurable",  "Cancelled"};
    *out << names[static_cast<int>(fault)];
}
void PrintTo(Proof proof, std::ostream* out)
{
    // Indexed like the table above: Same, Added and Changed must keep the numbers 0, 1 and 2.
    static const char* const names[] = {"Same", "Added", "Changed"};
    *out << names[static_cast<int>(proof)];
}

namespace {

// A progress bar without a window: it keeps the last maximum and position it was given.
class Bar : public TProgressBarPort {
public:
    void SetMax(int value) override { max = value; }
    void SetPosition(int value) override { position = value; }
    // Minus one until the first call, so that a bar never touched differs from one set to 0.
    int max = -1;
    int position = -1;
};

// The least a job window must offer for the folder functions to run: two bars that draw nothing
// and an answer about cancelling.
class Window : public TJobWindow {
public:
    TProgressBarPort& PBCopy() override { return copyBar; }
    TProgressBarPort& ProgressBar1() override { return recordBar; }
    // No test here cancels, so FolderFault::Cancelled cannot come from this window.
    bool CancelRequested() const override { return false; }
    Bar copyBar, recordBar;
};

// Gives each test its own archive folder with three files and an empty base folder beside it. The
// files differ in what a copy could lose: many bytes and an old time, a plain text, the read-only
// attribute.
class RecordFolderTest : public TempFolderTest {
protected:
    void SetUp() override
    {
        // The base class makes root first; both folders below lie in it.
        TempFolderTest::SetUp();
        archive = Path("archive");
        base = Path("base");
        ASSERT_TRUE(CreateDirectoryA(archive.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryA(base.c_str(), nullptr));
        // 2,097,157 bytes: five more than two whole MiB, so the file does not end on a round
        // boundary.
        WriteWhole(Join(archive, "big.bin"), std::string(2 * 1024 * 1024 + 5, 'b'));
        WriteWhole(Join(archive, "small.txt"), "small");
        WriteWhole(Join(archive, "kept.txt"), "read-only");
        // 3 February 2001, 04:05:06 UTC: far from the present, so a copy that merely got the time
        // of its making is found out.
        ASSERT_TRUE(SetLastWriteTime(Join(archive, "big.bin"), FileTimeOf(981173106)));
        // The attribute does not keep the folder from being cleared: RemoveAll resets attributes
        // before it deletes.
        SetAttributes(Join(archive, "kept.txt"), FILE_ATTRIBUTE_READONLY);
    }

    Window window;
    std::string archive, base;
};

// The manifest names every file once, with the times each disk really keeps.
void ExpectManifestOf(const FolderManifest& files, const std::string& archive, const std::string& base)
{
    // Gathered in the manifest's order and sorted at the end, so the order is not tested; a file
    // named twice makes a fourth entry and fails the comparison.
    std::vector<std::string> names;
    for (const ProvenFile& file : files) {
        names.push_back(file.name);
        // Asked of the system directly, not of the platform layer whose answers the manifest
        // holds.
        const platform::FileInfo original = SystemInfoOf(Join(archive, file.name));
        EXPECT_EQ(file.size, original.size) << file.name;
        EXPECT_EQ(file.archiveTime, original.mtime) << file.name;
        EXPECT_EQ(file.baseTime, SystemInfoOf(Join(base, file.name)).mtime) << file.name;
    }
    EXPECT_EQ(Sorted(names), (std::vector<std::string>{"big.bin", "kept.txt", "small.txt"}));
}

// Runs the same copy twice: the first run makes "42" and carries all three files, the second finds
// them and carries none, and both must give a full manifest.
TEST_F(RecordFolderTest, CopyCarriesEveryFileOnceAndKeepsTimes)
{
    const std::string destination = Join(base, "42");
    FolderCopy copy;
    ASSERT_TRUE(CopyRecordFolder(window, archive, destination, copy));
    EXPECT_EQ(copy.fault, FolderFault::None);
    // 2,097,157 bytes of big.bin, 5 of "small" and 9 of "read-only" make 2,097,171.
    EXPECT_EQ(copy.copiedBytes, 2 * 1024 * 1024 + 5 + 5 + 9);
    EXPECT_EQ(copy.copiedFiles, 3);
    for (const char* name : {"big.bin", "small.txt", "kept.txt"})
        EXPECT_EQ(ReadWhole(Join(destination, name)), ReadWhole(Join(archive, name))) << name;
    EXPECT_EQ(SystemInfoOf(Join(destination, "big.bin")).mtime, UnixTime(981173106));
    ExpectManifestOf(copy.files, archive, destination);
    EXPECT_TRUE(platform::FlushToStableStorage({destination}));

    // A new result object, so that no count or manifest entry of the first run can pass for one of
    // the second.
    FolderCopy again;
    ASSERT_TRUE(CopyRecordFolder(window, archive, destination, again));
    EXPECT_EQ(again.copiedBytes, 0) << "unchanged files are copied again";
    EXPECT_EQ(again.foundFiles, 3);
    ExpectManifestOf(again.files, archive, destination);
}

// One file lying in the destination before the copy, and whether it may stay.
struct FoundRow {
    const char* name;
    const char* contents; // of "small.txt" found in the base folder, with the archive file's time
    DWORD attributes;
    bool kept; // as the copy of the archive file; else replaced by a copy
};

// Adds the rows to the record folders; big.bin and kept.txt are absent from the destination in
// each row.
class FoundFileTest : public RecordFolderTest, public ::testing::WithParamInterface<FoundRow> {};

// A file an earlier run left is kept only when its bytes are the archive file's; any other is
// replaced by a whole copy taking its name, and nothing else is left in the folder.
TEST_P(FoundFileTest, IsKeptOnlyWithTheSameBytes)
{
    const FoundRow& row = GetParam();
    const std::string destination = Join(base, "42");
    ASSERT_TRUE(CreateDirectoryA(destination.c_str(), nullptr));
    const std::string found = Join(destination, "small.txt");
    WriteWhole(found, row.contents);
    // With the time made equal, "SMALL" and "small" agree in size and time, and only reading the
    // bytes tells them apart.
    ASSERT_TRUE(SetLastWriteTime(found, LastWriteTimeOf(Join(archive, "small.txt"))));
    if (row.attributes)
        SetAttributes(found, row.attributes);

    FolderCopy copy;
    ASSERT_TRUE(CopyRecordFolder(window, archive, destination, copy)) << static_cast<int>(copy.fault);
    // The other two files have to be copied in either case: a kept file gives 1 found and 2
    // copied, a replaced one 0 and 3.
    EXPECT_EQ(copy.foundFiles, row.kept ? 1 : 0);
    EXPECT_EQ(copy.copiedFiles, row.kept ? 2 : 3);
    EXPECT_EQ(ReadWhole(found), "small");
    // A file that is kept keeps its own read-only attribute; a replacement has none, because the
    // archive's small.txt has none.
    EXPECT_EQ(AttributesOf(found) & FILE_ATTRIBUTE_READONLY, row.kept ? row.attributes & FILE_ATTRIBUTE_READONLY : 0);
    EXPECT_EQ(NamesIn(destination), (std::vector<std::string>{"big.bin", "kept.txt", "small.txt"}));
    ExpectManifestOf(copy.files, archive, destination);
    // The proof must accept a manifest in which found and copied files are mixed.
    EXPECT_EQ(CheckCopied(archive, destination, copy.files), Proof::Same);
}

// "SMALL" has the five bytes' length of "small" but not its contents; "smaller" already differs by
// size, 7 against 5.
INSTANTIATE_TEST_SUITE_P(Files, FoundFileTest,
                         ::testing::Values(FoundRow{"sameBytes", "small", 0, true},
                                           FoundRow{"sameBytesReadOnly", "small", FILE_ATTRIBUTE_READONLY, true},
                                           FoundRow{"otherBytesSameSize", "SMALL", 0, false},
                                           FoundRow{"otherSize", "smaller", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read-only file found with other bytes is not replaced, as on POSIX: the copy fails and the
// file stays as it was.
TEST_F(RecordFolderTest, ReadOnlyFileFoundWithOtherBytesStays)
{
    // The same start as the row "otherBytesSameSize", with the read-only attribute added: that
    // alone turns a replacement into a failure.
    const std::string destination = Join(base, "42");
    ASSERT_TRUE(CreateDirectoryA(destination.c_str(), nullptr));
    const std::string found = Join(destination, "small.txt");
    WriteWhole(found, "SMALL");
    ASSERT_TRUE(SetLastWriteTime(found, LastWriteTimeOf(Join(archive, "small.txt"))));
    SetAttributes(found, FILE_ATTRIBUTE_READONLY);

    FolderCopy copy;
    EXPECT_FALSE(CopyRecordFolder(window, archive, destination, copy));
    EXPECT_EQ(copy.fault, FolderFault::CopyFailed);
    EXPECT_EQ(ReadWhole(found), "SMALL");
    // The attribute is checked as well as the bytes, so a copy that cleared it and then gave up
    // would be noticed.
    EXPECT_EQ(AttributesOf(found) & FILE_ATTRIBUTE_READONLY, DWORD(FILE_ATTRIBUTE_READONLY));
}

// A pair of folders that must not be copied, with the reason expected.
struct FaultRow {
    const char* name;
    const char* source;      // in the test folder
    const char* destination; // in the test folder
    FolderFault fault;
    const char* notMade; // nothing may be made here; nullptr: no check
};

// The paths in the rows are relative to root, which differs from test to test.
class CopyFaultTest : public RecordFolderTest, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(CopyFaultTest, FailsForItsReasonAndMakesNothing)
{
    const FaultRow& row = GetParam();
    // This makes "archive" itself fail as holding a subfolder, while "archive\sub" serves other
    // rows as a source with nothing in it to object to.
    ASSERT_TRUE(CreateDirectoryA(Join(archive, "sub").c_str(), nullptr)); // also an empty record folder
    WriteWhole(Path("file"), "a file");
    FolderCopy copy;
    EXPECT_FALSE(CopyRecordFolder(window, Path(row.source), Path(row.destination), copy));
    EXPECT_EQ(copy.fault, row.fault);
    // A refused copy must leave no manifest that a later proof or removal could take for a
    // finished one.
    EXPECT_TRUE(copy.files.empty());
    // The rows without a place to check name a destination that exists before the copy starts.
    if (row.notMade) {
        EXPECT_FALSE(Exists(Path(row.notMade)));
    }
}

// "ARCHIVE\SUB\" differs from the source in case and by a closing backslash, so comparing the two
// texts would take them for two folders.
INSTANTIATE_TEST_SUITE_P(
    Faults, CopyFaultTest,
    ::testing::Values(
        FaultRow{"missingArchiveFolder", "archive\\no", "base\\42", FolderFault::Missing, "base\\42"},
        FaultRow{"archiveHoldsASubfolder", "archive", "base\\42", FolderFault::Subfolder, "base\\42"},
        FaultRow{"destinationUnderMissingParent", "archive\\sub", "base\\no\\42", FolderFault::Destination, "base\\no"},
        FaultRow{"destinationIsAFile", "archive\\sub", "file", FolderFault::Destination, nullptr},
        // A record lying where it would go has no second copy to fall back on.
        FaultRow{"destinationIsTheArchiveFolder", "archive\\sub", "ARCHIVE\\SUB\\", FolderFault::SameFolder, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the proof of a copy ---------------------------------------------------------

using Change = void (*)(const std::string& archive, const std::string& copy);

// Something done to either folder after a good copy, and the verdict CheckCopied must then give.
struct ProofRow {
    const char* name;
    Change change;
    Proof proof;
};

// Each row copies the record anew, so one change cannot leak into another row.
class CheckCopiedTest : public RecordFolderTest, public ::testing::WithParamInterface<ProofRow> {};

// Copies, applies the row's change, then asks for the proof with the manifest taken before that
// change.
TEST_P(CheckCopiedTest, FindsTheFoldersAsTheCopyLeftThem)
{
    const std::string destination = Join(base, "42");
    FolderCopy copy;
    ASSERT_TRUE(CopyRecordFolder(window, archive, destination, copy));
    GetParam().change(archive, destination);
    // A failed assertion inside `change` ends only that function; without this check the test
    // would go on to judge folders that were never changed.
    if (HasFatalFailure())
        return;
    EXPECT_EQ(CheckCopied(archive, destination, copy.files), GetParam().proof);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CheckCopiedTest,
    ::testing::Values(
        ProofRow{"nothing", [](const std::string&, const std::string&) {}, Proof::Same},
        ProofRow{"archiveGainedAFile",
                 [](const std::string& archive, const std::string&) { WriteWhole(Join(archive, "new.txt"), "new"); },
                 Proof::Added},
        ProofRow{"archiveFileTouched",
                 [](const std::string& archive, const std::string&) {
                     // One tick, 100 nanoseconds, within the same second: comparing whole seconds
                     // would miss it.
                     ASSERT_TRUE(SetLastWriteTime(Join(archive, "big.bin"), FileTimeOf(981173106, 1)));
                 },
                 Proof::Changed},
        ProofRow{"archiveFileRewrittenToOtherSize",
                 [](const std::string& archive, const std::string&) {
                     // The old file goes first, because WriteWhole makes new files only. "larger"
                     // then has 6 bytes where the manifest says 5.
                     ASSERT_TRUE(DeleteFileA(Join(archive, "small.txt").c_str()));
                     WriteWhole(Join(archive, "small.txt"), "larger");
                 },
                 Proof::Changed},
        ProofRow{"archiveFileGone",
                 [](const std::string& archive, const std::string&) {
                     // Fewer files than proven counts as a change; Added is kept for a new file
                     // beside unchanged ones.
                     ASSERT_TRUE(DeleteFileA(Join(archive, "small.txt").c_str()));
                 },
                 Proof::Changed},
        ProofRow{"archiveGainedASubfolder",
                 [](const std::string& archive, const std::string&) {
                     // A folder counts as Changed where a new plain file counts as Added.
                     ASSERT_TRUE(CreateDirectoryA(Join(archive, "sub").c_str(), nullptr));
                 },
                 Proof::Changed},
        ProofRow{"archiveFolderGone", [](const std::string& archive, const std::string&) { RemoveAll(archive); },
                 Proof::Changed},
        ProofRow{"copyTouched",
                 [](const std::string&, const std::string& copy) {
                     // Only the copy is touched here. Sixty seconds is far more than the
                     // two-second steps in which FAT keeps write times.
                     ASSERT_TRUE(SetLastWriteTime(Join(copy, "big.bin"), FileTimeOf(981173106 + 60)));
                 },
                 Proof::Changed},
        ProofRow{"copyGone",
                 [](const std::string&, const std::string& copy) {
                     // The archive is still whole in this row, but the copy no longer backs each
                     // file the manifest names.
                     ASSERT_TRUE(DeleteFileA(Join(copy, "small.txt").c_str()));
                 },
                 Proof::Changed},
        ProofRow{"copyFolderGone", [](const std::string&, const std::string& copy) { RemoveAll(copy); },
                 Proof::Changed}),
    [](const auto& info) { return std::string(info.param.name); });

// A file put into the archive folder before its removal, and whether the folder can then go.
struct RemoveRow {
    const char* name;
    const char* extraFile; // nullptr: none
    DWORD extraAttributes;
    bool removed;
};

// Works on the archive folder only; the base folder plays no part in these rows.
class RemoveFolderTreeTest : public RecordFolderTest, public ::testing::WithParamInterface<RemoveRow> {};

TEST_P(RemoveFolderTreeTest, RemovesWhatItCanSee)
{
    // A subfolder holding a file, so that the removal has to go down a level before it can take
    // the folder itself.
    ASSERT_TRUE(CreateDirectoryA(Join(archive, "sub").c_str(), nullptr));
    WriteWhole(Join(archive, "sub\\inner.txt"), "inner");
    // SetUp made this file read-only, which would stop the removal in each row; cleared, only the
    // row's extra file decides.
    SetAttributes(Join(archive, "kept.txt"), FILE_ATTRIBUTE_NORMAL);
    const RemoveRow& row = GetParam();
    if (row.extraFile) {
        WriteWhole(Join(archive, row.extraFile), "extra");
        SetAttributes(Join(archive, row.extraFile), row.extraAttributes);
    }

    EXPECT_EQ(RemoveFolderTree(window, archive), row.removed);
    // The folder's presence must agree with the returned value: a removal reported as failed
    // leaves the folder standing.
    EXPECT_EQ(Exists(archive), !row.removed);
    if (row.extraFile) {
        EXPECT_EQ(ReadWhole(Join(archive, row.extraFile)), row.removed ? "<missing>" : "extra");
    }
}

// A hidden or system file makes the removal fail and is still there with its contents, just as a
// read-only one is; only the row without an extra file succeeds.
INSTANTIATE_TEST_SUITE_P(Contents, RemoveFolderTreeTest,
                         ::testing::Values(RemoveRow{"filesAndSubfolder", nullptr, 0, true},
                                           RemoveRow{"readOnlyFileStops", "zz-readonly.txt", FILE_ATTRIBUTE_READONLY,
                                                     false},
                                           RemoveRow{"hiddenFileStays", "hidden.txt", FILE_ATTRIBUTE_HIDDEN, false},
                                           RemoveRow{"systemFileStays", "system.txt", FILE_ATTRIBUTE_SYSTEM, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- disk resolution ----------------------------------------------------------

TEST(DiskResolver, LocalComputerUsesThePathAsItIs)
{
    std::string local = LocalComputerName();
    ASSERT_FALSE(local.empty());
    std::string upper = platform::ComputerName();
    // Works in place on the given number of characters, so the string's own length is passed and
    // no closing zero is counted.
    CharUpperBuffA(upper.data(), static_cast<DWORD>(upper.size()));
    EXPECT_EQ(local, upper);
    // For this computer's own name the path comes back letter for letter, with no share put in
    // front.
    EXPECT_EQ(ResolveDiskPath(local, "D:\\DATA\\SUB"), "D:\\DATA\\SUB");
}

TEST(DiskResolver, UnreachableShareResolvesToNothing)
{
    std::vector<std::string> before = platform::DriveRoots();
    // An empty string is the answer when the computer cannot be reached; it is no usable path.
    EXPECT_EQ(ResolveDiskPath("BACKHAUL-NO-SUCH-HOST", "D:\\DATA"), "");
    // A failed attempt must not leave a drive letter behind, so the list is compared before and
    // after.
    EXPECT_EQ(platform::DriveRoots(), before);
}

} // namespace
