// A disk location as any bytes, "computer|path", resolved over a fixed drive table: C: and D:
// local, F: connected to \\SERVER\D, and the share \\SERVER\E reachable but not connected.
// A result must reach the very share the location names, and a share that exists must be reached.
// Links the resolver makes are removed after each input, so every input meets the same table.
#include "disks/DiskResolver.h"
#include "fuzz/Check.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

fs::path tableRoot;
std::set<fs::path> initialDrives;

fs::path DrivesFolder()
{
    return tableRoot / "drives";
}

std::set<fs::path> DriveEntries()
{
    std::set<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(DrivesFolder()))
        entries.insert(entry.path());
    return entries;
}

void MakeTable()
{
    std::string pattern = (fs::temp_directory_path() / "backhaul-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    tableRoot = pattern;
    const fs::path network = tableRoot / "network";
    fs::create_directories(DrivesFolder());
    fs::create_directories(tableRoot / "disks/c");
    fs::create_directories(tableRoot / "disks/d");
    fs::create_directories(network / "SERVER/D");
    fs::create_directories(network / "SERVER/E");
    fs::create_directory_symlink(tableRoot / "disks/c", DrivesFolder() / "c:");
    fs::create_directory_symlink(tableRoot / "disks/d", DrivesFolder() / "d:");
    fs::create_directory_symlink(network / "SERVER/D", DrivesFolder() / "f:");
    ::setenv("BACKHAUL_DRIVES", DrivesFolder().c_str(), 1);
    ::setenv("BACKHAUL_NETWORK", network.c_str(), 1);
    initialDrives = DriveEntries();
    std::atexit([] { fs::remove_all(tableRoot); });
}

void RemoveNewLinks()
{
    for (const fs::path& entry : DriveEntries())
        if (!initialDrives.count(entry))
            fs::remove(entry);
}

bool SameNoCase(const std::string& a, const std::string& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](unsigned char x, unsigned char y) { return std::toupper(x) == std::toupper(y); });
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MakeTable();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t bar = input.find('|');
    const std::string computer = input.substr(0, bar);
    const std::string path = bar == std::string::npos ? std::string() : input.substr(bar + 1);

    const std::string result = ResolveDiskPath(computer, path);
    std::string connected;
    const bool resultConnected = result.size() >= 2 && platform::ConnectionOf(result.substr(0, 2), connected);
    RemoveNewLinks();

    if (computer == LocalComputerName()) { // a place on a drive, or nothing
        FUZZ_CHECK(result == (NamesADrive(path) ? path : std::string()));
        FUZZ_CHECK(result.empty() || (path.size() >= 2 && path[1] == ':' && (path.size() == 2 || path[2] == '\\')));
        return 0;
    }
    const std::size_t slash = path.find('\\');
    const std::string drive = path.substr(0, std::min(slash, path.find(':')));
    const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    const std::string share = "\\\\" + computer + "\\" + drive;
    const bool shareExists = SameNoCase(share, "\\\\SERVER\\D") || SameNoCase(share, "\\\\SERVER\\E");

    FUZZ_CHECK(result.empty() != shareExists);
    if (!result.empty()) {
        FUZZ_CHECK(std::isalpha(static_cast<unsigned char>(result[0])) && result[1] == ':');
        FUZZ_CHECK(result.substr(2) == (rest.empty() ? "" : "\\" + rest));
        FUZZ_CHECK(resultConnected && SameNoCase(connected, share));
    }
    return 0;
}
