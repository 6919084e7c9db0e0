// The answers of the platform layer that must be the same on every host: one table of rows,
// plain C++, which the POSIX tests (Qt Test) and the Windows tests (GoogleTest) both run.
// A row gets an empty folder of a drive and checks its calls only through Platform.h, apart from
// what only the host can make (a link, a read-only file), which the host's test hands in.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace contract {

// Where a row runs, and what it cannot make through the platform layer itself.
struct Place {
    std::string folder; // an empty folder, as a Windows path ("T:\work"), no backslash at its end
    // Makes `link` a symbolic link to the file or folder `target` (both Windows paths); false when
    // no link can be made here, and the rows that need one are skipped.
    std::function<bool(const std::string& link, const std::string& target)> makeLink;
    // Marks the file `path` read-only, as the host keeps that.
    std::function<bool(const std::string& path)> makeReadOnly;
};

struct Outcome {
    enum Kind { Kept, Broken, Skipped } kind = Kept;
    std::string what; // Broken: what the host did instead; Skipped: why
};

struct Row {
    const char* name;
    Outcome (*check)(const Place& place);
};

const std::vector<Row>& Rows();

} // namespace contract
