/*
 * Turns a computer name and a drive path into a path as seen from this machine. A local path is
 * handed back as it is; for another computer the path is mapped to a share, and a drive letter
 * already connected to that share is preferred. Failing that, `connect` decides between the
 * share's own root and connecting a new letter. Refusals and exceptions come out as empty text.
 */
#include "disks/DiskResolver.h"

#include "platform/Platform.h"

#include <algorithm>
#include <cctype>

namespace {

// The share name is built in a 50-byte buffer: longer names are refused, not cut.
constexpr std::size_t kMaxShareName = 49;

char UpperCased(char c)
{
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

std::string WithRest(const std::string& device, const std::string& rest)
{
    return rest.empty() ? device : device + "\\" + rest;
}

} // namespace

std::string LocalComputerName()
{
    try {
        return platform::UpperCase(platform::ComputerName());
    } catch (...) {
        return {};
    }
}

bool NamesADrive(const std::string& path)
{
    const char letter = path.empty() ? 0 : UpperCased(path[0]);
    // "C:" and "C:\data" pass, "C:data" does not; the size test comes first so that path[1]
    // exists.
    return path.size() >= 2 && letter >= 'A' && letter <= 'Z' && path[1] == ':' &&
           (path.size() == 2 || path[2] == '\\');
}

std::string ResolveDiskPath(const std::string& computer, const std::string& path, Connect connect)
{
    try {
        // The local name is upper-cased and the comparison is exact, so `computer` must be in
        // upper case to count as local.
        if (LocalComputerName() == computer)
            return NamesADrive(path) ? path : std::string();

        std::string drive = path;
        std::string rest;
        // For "PC1" and "D:\base\x", `drive` ends as "D", `rest` as "base\x" and the share as
        // "\\PC1\D".
        if (std::size_t slash = drive.find('\\'); slash != std::string::npos) {
            rest = drive.substr(slash + 1);
            drive.resize(slash);
        }
        if (std::size_t colon = drive.find(':'); colon != std::string::npos)
            drive.resize(colon);

        const std::string share = "\\\\" + computer + "\\" + drive;
        if (share.size() > kMaxShareName)
            return {};

        // The list is ascending, so the candidate ends as the first letter from C up not in use.
        char candidate = 'c';
        for (const std::string& root : platform::DriveRoots()) {
            if (root.empty())
                continue;
            const std::string device{root[0], ':'};
            // With roots C, D and F the candidate moves from c to d to e and stays there.
            if (UpperCased(root[0]) == UpperCased(candidate))
                ++candidate;
            std::string connected;
            if (platform::DriveTypeOf(root) == platform::DriveType::Remote &&
                platform::ConnectionOf(device, connected) && connected.size() == share.size() &&
                platform::UpperCase(connected) == platform::UpperCase(share))
                return WithRest(device, rest);
        }

        // No letter is connected in this mode; an empty root is returned alone, so `rest` never
        // passes for a full path.
        if (connect == Connect::Never) {
            const std::string root = platform::ShareRoot(share);
            return root.empty() ? root : WithRest(root, rest);
        }
        const std::string device{candidate, ':'};
        if (!platform::ConnectShare(share, device))
            return {};
        return WithRest(device, rest);
    } catch (...) {
        return {};
    }
}
