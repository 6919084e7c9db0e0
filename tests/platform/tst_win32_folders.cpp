// Record folder copy and removal, and disk resolution, over the real Windows calls.
#include "Win32Fixture.h"
#include "disks/DiskResolver.h"
#include "folders/RecordFolder.h"
#include "platform/Platform.h"

using namespace win32test;

namespace {

class Bar : public TProgressBarPort {
public:
    void SetMax(int value) override { max = value; }
    void SetPosition(int value) override { position = value; }
    int max = -1;
    int position = -1;
};

class Window : public TJobWindow {
public:
    TProgressBarPort& PBCopy() override { return copyBar; }
    TProgressBarPort& ProgressBar1() override { return recordBar; }
    bool CancelRequested() const override { return false; }
    Bar copyBar, recordBar;
};

class RecordFolderTest : public TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        archive = Path("archive");
        base = Path("base");
        ASSERT_TRUE(CreateDirectoryA(archive.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryA(base.c_str(), nullptr));
        WriteWhole(Join(archive, "big.bin"), std::string(2 * 1024 * 1024 + 5, 'b'));
        WriteWhole(Join(archive, "small.txt"), "small");
        WriteWhole(Join(archive, "kept.txt"), "read-only");
        ASSERT_TRUE(SetLastWriteTime(Join(archive, "big.bin"), FileTimeOf(981173106)));
        SetAttributes(Join(archive, "kept.txt"), FILE_ATTRIBUTE_READONLY);
    }

    Window window;
    std::string archive, base;
};

TEST_F(RecordFolderTest, CopyCarriesEveryFileOnceAndKeepsTimes)
{
    const std::string destination = Join(base, "42");
    std::int64_t copied = 0;
    ASSERT_TRUE(CopyRecordFolder(window, archive, destination, &copied));
    EXPECT_EQ(copied, 2 * 1024 * 1024 + 5 + 5 + 9);
    for (const char* name : {"big.bin", "small.txt", "kept.txt"})
        EXPECT_EQ(ReadWhole(Join(destination, name)), ReadWhole(Join(archive, name))) << name;
    EXPECT_EQ(SystemInfoOf(Join(destination, "big.bin")).mtime, 981173106);
    EXPECT_TRUE(platform::FlushToStableStorage({destination}));

    std::int64_t again = 0;
    ASSERT_TRUE(CopyRecordFolder(window, archive, destination, &again));
    EXPECT_EQ(again, 0) << "unchanged files are copied again";
}

TEST_F(RecordFolderTest, DestinationUnderMissingParentFailsAndMakesNothing)
{
    EXPECT_FALSE(CopyRecordFolder(window, archive, Join(base, "no\\42")));
    EXPECT_FALSE(Exists(Join(base, "no")));
}

struct RemoveRow {
    const char* name;
    const char* extraFile; // nullptr: none
    DWORD extraAttributes;
    bool removed;
};

class RemoveFolderTreeTest : public RecordFolderTest, public ::testing::WithParamInterface<RemoveRow> {};

TEST_P(RemoveFolderTreeTest, RemovesWhatItCanSee)
{
    ASSERT_TRUE(CreateDirectoryA(Join(archive, "sub").c_str(), nullptr));
    WriteWhole(Join(archive, "sub\\inner.txt"), "inner");
    SetAttributes(Join(archive, "kept.txt"), FILE_ATTRIBUTE_NORMAL);
    const RemoveRow& row = GetParam();
    if (row.extraFile) {
        WriteWhole(Join(archive, row.extraFile), "extra");
        SetAttributes(Join(archive, row.extraFile), row.extraAttributes);
    }

    EXPECT_EQ(RemoveFolderTree(window, archive), row.removed);
    EXPECT_EQ(Exists(archive), !row.removed);
    if (row.extraFile)
        EXPECT_EQ(ReadWhole(Join(archive, row.extraFile)), row.removed ? "<missing>" : "extra");
}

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
    CharUpperBuffA(upper.data(), static_cast<DWORD>(upper.size()));
    EXPECT_EQ(local, upper);
    EXPECT_EQ(ResolveDiskPath(local, "D:\\DATA\\SUB"), "D:\\DATA\\SUB");
}

TEST(DiskResolver, UnreachableShareResolvesToNothing)
{
    std::vector<std::string> before = platform::DriveRoots();
    EXPECT_EQ(ResolveDiskPath("BACKHAUL-NO-SUCH-HOST", "D:\\DATA"), "");
    EXPECT_EQ(platform::DriveRoots(), before);
}

} // namespace
