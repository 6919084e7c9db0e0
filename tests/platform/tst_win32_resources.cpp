// The resources a program carries, read back from the running test program that was linked
// with the program's .rc file: the manifest always, the version where EXPECTED_VERSION is set.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string ResourceText(LPCSTR name, LPCSTR type)
{
    HRSRC resource = FindResourceA(nullptr, name, type);
    if (!resource)
        return {};
    HGLOBAL loaded = LoadResource(nullptr, resource);
    const char* data = static_cast<const char*>(LockResource(loaded));
    return data ? std::string(data, SizeofResource(nullptr, resource)) : std::string();
}

TEST(Resources, ManifestAsksForCommonControlsSix)
{
    std::string manifest = ResourceText(MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24)); // RT_MANIFEST
    ASSERT_FALSE(manifest.empty());
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
}

#ifdef EXPECTED_VERSION
std::vector<char> OwnVersionInfo()
{
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    DWORD handle = 0;
    std::vector<char> info(GetFileVersionInfoSizeA(self, &handle));
    if (info.empty() || !GetFileVersionInfoA(self, 0, static_cast<DWORD>(info.size()), info.data()))
        info.clear();
    return info;
}

std::string Dotted(DWORD high, DWORD low)
{
    return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." + std::to_string(HIWORD(low)) + "." +
           std::to_string(LOWORD(low));
}

TEST(Resources, FileAndProductVersion)
{
    std::vector<char> info = OwnVersionInfo();
    ASSERT_FALSE(info.empty());

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(Dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS), EXPECTED_VERSION);
    EXPECT_EQ(Dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS), EXPECTED_VERSION);

    struct Translation {
        WORD language, codePage;
    }* translation = nullptr;
    ASSERT_TRUE(
        VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
    ASSERT_GE(length, sizeof *translation);
    char block[64];
    std::snprintf(block, sizeof block, "\\StringFileInfo\\%04x%04x\\", translation->language, translation->codePage);
    for (const char* key : {"FileVersion", "ProductVersion"}) {
        char* text = nullptr;
        ASSERT_TRUE(
            VerQueryValueA(info.data(), (block + std::string(key)).c_str(), reinterpret_cast<void**>(&text), &length))
            << key;
        EXPECT_STREQ(text, EXPECTED_VERSION) << key;
    }
}
#endif

} // namespace
