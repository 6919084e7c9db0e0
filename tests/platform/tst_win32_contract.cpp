// The platform contract both hosts keep, run here on the real Windows calls: each row in a fresh
// folder of the system's temporary folder.
#include "Win32Fixture.h"
#include "contract/PlatformContract.h"

#include <cctype>
#include <ostream>

using namespace win32test;

namespace contract {
// The row's name in failure messages rather than its bytes.
void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}
} // namespace contract

namespace {

class ContractTest : public TempFolderTest, public ::testing::WithParamInterface<contract::Row> {};

TEST_P(ContractTest, Kept)
{
    contract::Place place;
    place.folder = root;
    // A link to a folder needs the folder flag; one to nothing is made as a link to a file.
    place.makeLink = [](const std::string& link, const std::string& target) {
        const DWORD attributes = AttributesOf(target);
        return MakeLink(link, target, attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
    };
    place.makeReadOnly = [](const std::string& path) {
        const DWORD attributes = AttributesOf(path);
        return attributes != INVALID_FILE_ATTRIBUTES &&
               SetFileAttributesA(path.c_str(), attributes | FILE_ATTRIBUTE_READONLY);
    };

    const contract::Outcome outcome = GetParam().check(place);
    if (outcome.kind == contract::Outcome::Skipped)
        GTEST_SKIP() << outcome.what;
    if (outcome.kind != contract::Outcome::Kept)
        FAIL() << outcome.what;
}

// GoogleTest takes only letters, digits and '_' in a name.
std::string TestName(const ::testing::TestParamInfo<contract::Row>& info)
{
    std::string name;
    for (const char* c = info.param.name; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ContractTest, ::testing::ValuesIn(contract::Rows()), TestName);

} // namespace
