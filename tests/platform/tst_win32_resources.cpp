// The resources a program carries, read back from the running test program that was linked
// with the program's .rc file: the manifest always, the version where EXPECTED_VERSION is set.
// And the DLLs the program itself (PROGRAM_EXE) makes the loader look for, read from its file.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Reads from the module nullptr stands for, the running test program itself. The length comes from
// SizeofResource, since resource data carries no terminating zero of its own. A missing resource
// and one that cannot be locked both come back as an empty string, so callers check for empty.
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
    // Both searches match literal text: attribute order, spacing and quotes in the manifest count,
    // not just its meaning as XML.
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
}

// ---- the DLLs the loader looks for -------------------------------------------

// The names of the DLLs a 64-bit program's file imports, at load or delayed; `read` false when
// the file is no such program.
struct Imports {
    // Set last by ImportsOf; while it is false, `names` may still hold the part read before the
    // failure.
    bool read = false;
    std::vector<std::string> names;
};

// Loads the whole file into memory and follows it from DOS header to NT headers to section table
// to the two import tables. Each early return leaves `read` false.
Imports ImportsOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The pointers handed out below point into this vector, so it has to stay unchanged until the
    // names are copied out. A file that cannot be opened gives an empty vector, which the first
    // header check refuses.
    const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Imports imports;
    // Subtracting instead of adding offset and size keeps a huge value from wrapping round. In a
    // file of 1000 bytes, offset 990 with size 20 fails because 20 is more than the 10 bytes left.
    auto at = [&file](std::size_t offset, std::size_t size) {
        return offset <= file.size() && size <= file.size() - offset ? file.data() + offset : nullptr;
    };
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(at(0, sizeof(IMAGE_DOS_HEADER)));
    if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE)
        return imports;
    // A negative e_lfanew turns into a huge std::size_t here, which `at` refuses.
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(at(dos->e_lfanew, sizeof(IMAGE_NT_HEADERS64)));
    if (!nt || nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        return imports;
    // The section table follows the optional header, whose length the file states itself. With
    // e_lfanew 128, 24 bytes up to the optional header and a stated size of 240, it starts at 392.
    const auto* sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(at(
        std::size_t(dos->e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt->FileHeader.SizeOfOptionalHeader,
        nt->FileHeader.NumberOfSections * sizeof(IMAGE_SECTION_HEADER)));
    if (!sections)
        return imports;
    // Where the address `rva` lies in the file; nullptr outside every section.
    auto fromRva = [&](DWORD rva, std::size_t size) -> const char* {
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
            const IMAGE_SECTION_HEADER& section = sections[i];
            // The first comparison guards the unsigned subtraction. For a section at address
            // 0x2000 with 0x600 raw bytes stored at 0x1200, rva 0x2010 lies at 0x1210 in the file
            // and 0x2600 is outside. Only the start is held against the section; `size` is held
            // against the end of the file.
            if (rva >= section.VirtualAddress && rva - section.VirtualAddress < section.SizeOfRawData)
                return at(section.PointerToRawData + (rva - section.VirtualAddress), size);
        }
        return nullptr;
    };
    auto name = [&](DWORD rva) {
        const char* text = fromRva(rva, 1);
        // The search for the terminator stops at the end of the file. A name without one becomes a
        // placeholder that is not on the list of allowed DLLs, so that test fails visibly.
        const char* end =
            text ? static_cast<const char*>(std::memchr(text, '\0', file.data() + file.size() - text)) : nullptr;
        return end ? std::string(text, end) : std::string("<unreadable>");
    };
    const IMAGE_DATA_DIRECTORY& loaded = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // An address of 0 means there is no such table. Otherwise the walk goes on to the entry whose
    // Name is 0, and an entry outside the sections ends it with `read` still false.
    for (DWORD offset = 0; loaded.VirtualAddress != 0; offset += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
            fromRva(loaded.VirtualAddress + offset, sizeof(IMAGE_IMPORT_DESCRIPTOR)));
        if (!entry)
            return imports;
        if (entry->Name == 0)
            break;
        imports.names.push_back(name(entry->Name));
    }
    const IMAGE_DATA_DIRECTORY& delayed = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT];
    // The same walk over the delayed imports, which the loader looks for at the first call instead
    // of at start.
    for (DWORD offset = 0; delayed.VirtualAddress != 0; offset += sizeof(IMAGE_DELAYLOAD_DESCRIPTOR)) {
        const auto* entry = reinterpret_cast<const IMAGE_DELAYLOAD_DESCRIPTOR*>(
            fromRva(delayed.VirtualAddress + offset, sizeof(IMAGE_DELAYLOAD_DESCRIPTOR)));
        if (!entry)
            return imports;
        if (entry->DllNameRVA == 0)
            break;
        imports.names.push_back(name(entry->DllNameRVA));
    }
    imports.read = true;
    return imports;
}

std::string Lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Read once: the program is some megabytes.
const Imports& ProgramImports()
{
    static const Imports imports = ImportsOf(PROGRAM_EXE);
    return imports;
}

// Ignores case on both sides, as Windows does with DLL names.
bool Imported(const Imports& imports, const std::string& dll)
{
    return std::any_of(imports.names.begin(), imports.names.end(),
                       [&](const std::string& name) { return Lower(name) == Lower(dll); });
}

struct ImportRow {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    const char* dll;
    bool imported;
};

class ProgramImportTest : public ::testing::TestWithParam<ImportRow> {};

// A DLL the program imports is looked for beside it first unless it is a known DLL; mpr and
// odbc32 are none, and are loaded from System32 at run time instead.
TEST_P(ProgramImportTest, LoaderLooksForNoDllThatMayLieBesideTheProgram)
{
    const Imports& imports = ProgramImports();
    // Without this check an unreadable program would have no imports and pass the rows that expect
    // none.
    ASSERT_TRUE(imports.read) << PROGRAM_EXE;
    EXPECT_EQ(Imported(imports, GetParam().dll), GetParam().imported) << GetParam().dll;
}

// The two rows expecting true also prove that the import table is really being read.
INSTANTIATE_TEST_SUITE_P(Dlls, ProgramImportTest,
                         ::testing::Values(ImportRow{"kernel32", "KERNEL32.dll", true},
                                           ImportRow{"user32", "USER32.dll", true}, ImportRow{"mpr", "MPR.dll", false},
                                           ImportRow{"odbc32", "ODBC32.dll", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every DLL it imports is a known DLL, always loaded from System32, or the common controls,
// which the manifest takes from the side-by-side store.
TEST(ProgramImports, OnlyKnownDllsAndTheManifestsCommonControls)
{
    const Imports& imports = ProgramImports();
    ASSERT_TRUE(imports.read) << PROGRAM_EXE;
    // Spelled in lower case, because each imported name is lowered before the search.
    const std::vector<std::string> allowed = {"advapi32.dll", "comctl32.dll", "gdi32.dll",
                                              "kernel32.dll", "msvcrt.dll",   "user32.dll"};
    for (const std::string& name : imports.names)
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), Lower(name)), allowed.end()) << name;
}

#ifdef EXPECTED_VERSION
std::vector<char> OwnVersionInfo()
{
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    DWORD handle = 0;
    // A size of 0 means no version information; the vector is then empty and the second call is
    // skipped.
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

    // VerQueryValueA hands out pointers into `info`, so the vector must outlive `fixed`,
    // `translation` and `text`.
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
    // Uses the first language and code page pair; 0x0409 and 0x04b0 give
    // "\StringFileInfo\040904b0\". The strings are stored apart from the fixed numbers, so both
    // are compared.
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
