/*
 * Runs the platform layer's calls in a real folder and compares their answers, and what they leave
 * on the disk, with fixed expectations. A row is a function that takes a Place, makes the entries
 * it needs, feeds its findings to a Checks of its own and returns that outcome, or a skip where
 * the host cannot make a link or a read-only file. Small helpers turn listings, contents and kinds
 * into text, so one comparison covers names, order and type together. Rows share no state, but a
 * fresh empty folder is needed for them: exact listings would show another row's files. Rows()
 * hands the table to the host's tests.
 */
#include "contract/PlatformContract.h"

#include "platform/Platform.h"
#include "restore/DiskClaim.h"

namespace contract {
namespace {

using namespace platform;

// Checks of one row: the first broken one is its outcome.
struct Checks {
    // Starts as Kept, so a row whose checks hold returns it untouched.
    Outcome outcome;
    // Hands `kept` back so that a row can stop early where later steps depend on this one. `what`
    // is built before the call even when the check holds, so a message that lists a folder lists
    // it on a passing run too.
    bool Expect(bool kept, const std::string& what)
    {
        // Only the first break is recorded, since later ones are often just its consequences. The
        // later checks still run, but cannot overwrite the message.
        if (!kept && outcome.kind == Outcome::Kept)
            outcome = {Outcome::Broken, what};
        return kept;
    }
};

// Makes a fresh outcome in place of the one gathered in the row's Checks, so a row returns it
// before the checks that need what the host could not make.
Outcome Skip(const std::string& why)
{
    return {Outcome::Skipped, why};
}

// Adds exactly one backslash, which is why the folder must not end in one. `name` may itself hold
// backslashes: "sub\\f" names a file one level down.
std::string In(const Place& place, const std::string& name)
{
    return place.folder + "\\" + name;
}

// Gives the contents for a direct comparison. A failed read gives the marker instead of an empty
// string, so `Read(path).empty()` holds only for a file that was read and has no bytes.
std::string Read(const std::string& path)
{
    std::string contents;
    return ReadWholeFile(path, contents) == ReadResult::Read ? contents : "<unread>";
}

// Puts a space before a name once there is text already: "a" and "b" become "[a b]", and no names
// become "[]". The brackets keep an empty list visible in a message.
std::string Joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : " ") + name;
    return "[" + text + "]";
}

// The order is left as ListFolder gave it, so a comparison checks the order as well as the names.
// A folder gets a "/" at its end, which shows a wrong type as a wrong name. A failed listing has
// no square brackets and so equals no expected list, not even "[]".
std::string Listed(const std::string& folder, unsigned mask)
{
    std::vector<FolderEntry> entries;
    if (!ListFolder(folder, mask, entries))
        return "(unreadable)";
    std::vector<std::string> names;
    for (const FolderEntry& entry : entries)
        names.push_back(entry.name + ((entry.attributes & faDirectory) ? "/" : ""));
    return Joined(names);
}

// Gives the same text as Listed, but by way of an opened folder and ListNames, so that one
// expected string can be held against both ways of listing.
std::string NamesOf(const std::string& folder, unsigned mask)
{
    OpenFolder open;
    std::vector<FolderName> entries;
    if (!open.Open(folder) || !ListNames(open, mask, entries))
        return "(unreadable)";
    std::vector<std::string> names;
    for (const FolderName& entry : entries)
        names.push_back(entry.name + (entry.folder ? "/" : ""));
    return Joined(names);
}

// Has no default case, so that a compiler can warn when a new EntryKind is not named here. Unknown
// leaves the switch and shares the final return with a value outside the enumeration.
const char* KindName(EntryKind kind)
{
    switch (kind) {
    case EntryKind::Missing:
        return "missing";
    case EntryKind::File:
        return "file";
    case EntryKind::Folder:
        return "folder";
    case EntryKind::Link:
        return "link";
    case EntryKind::Other:
        return "other";
    case EntryKind::Unknown:
        break;
    }
    return "unknown";
}

// Prepares a file for a row. A failure is recorded as the row's break at once, so the report names
// the failed write rather than a mismatch that follows from it. That is why the rows can ignore
// the result.
bool Write(Checks& checks, const std::string& path, const std::string& contents)
{
    return checks.Expect(WriteFileDurably(path, contents), "could not write " + path);
}

// ---- listing ----------------------------------------------------------------

Outcome ListingIsInByteOrderOfNames(const Place& place)
{
    // Both ways of listing must sort by the bytes of the names, whatever order the host's file
    // system hands them out in.
    Checks checks;
    // Written out of order on purpose. No two names differ only in case, so they stay separate
    // files on a host that ignores case.
    for (const char* name : {"b", "a", "C", "_x", "a0", "B1"})
        Write(checks, In(place, name), name);
    checks.Expect(MakeFolder(In(place, "Ab")), "could not make a folder");
    // Capitals (65 to 90) come before "_" (95), and that before small letters (97 on), so "C"
    // precedes "_x" and "_x" precedes "a". "a" precedes "a0" as its prefix. The folder "Ab" is
    // sorted among the files, not grouped apart. An order that ignores case would put "a" before
    // "B1".
    const std::string expected = "[Ab/ B1 C _x a a0 b]";
    checks.Expect(Listed(place.folder, faDirectory) == expected,
                  "ListFolder gave " + Listed(place.folder, faDirectory));
    checks.Expect(NamesOf(place.folder, faDirectory) == expected,
                  "ListNames gave " + NamesOf(place.folder, faDirectory));
    return checks.outcome;
}

Outcome ListingLeavesOutWhatTheMaskDoesNotName(const Place& place)
{
    // Files without a special attribute are listed under any mask used here; folders and hidden
    // entries need their bit. A leading dot is enough to make an entry count as hidden.
    Checks checks;
    Write(checks, In(place, "f"), "12345");
    Write(checks, In(place, ".hidden"), "h");
    checks.Expect(MakeFolder(In(place, "sub")), "could not make a folder");
    // With no bit set both the folder and the hidden file drop out. With faDirectory the folder
    // comes back, while ".hidden" stays out for want of faHidden.
    checks.Expect(Listed(place.folder, 0) == "[f]", "mask 0 gave " + Listed(place.folder, 0));
    checks.Expect(Listed(place.folder, faDirectory) == "[f sub/]", "folders gave " + Listed(place.folder, faDirectory));
    checks.Expect(NamesOf(place.folder, faDirectory) == "[f sub/]",
                  "ListNames gave " + NamesOf(place.folder, faDirectory));

    std::vector<FolderEntry> entries;
    OpenFolder open;
    FileInfo info;
    // "12345" is 5 bytes. The count is tested before entries[0] is touched, so an empty listing
    // breaks the row rather than reading past the end.
    checks.Expect(ListFolder(place.folder, 0, entries) && entries.size() == 1 && entries[0].info.size == 5,
                  "the listing did not give the file's size");
    // The details of a file must be equal whether they come from a listing or from a look at one
    // name in an open folder, since code may compare one with the other. The test for an empty
    // listing again guards entries[0].
    checks.Expect(open.Open(place.folder) && FileInfoIn(open, "f", info) && !entries.empty() && info == entries[0].info,
                  "FileInfoIn and the listing disagree");
    return checks.outcome;
}

Outcome ListingOfNoFolderFails(const Place& place)
{
    // An empty folder and no folder must be told apart: these calls have to report failure, not
    // success with no entries. A plain file in a folder's place is refused just like a missing
    // name.
    Checks checks;
    Write(checks, In(place, "f"), "x");
    std::vector<FolderEntry> entries;
    checks.Expect(!ListFolder(In(place, "missing"), faDirectory, entries), "a missing folder was listed");
    checks.Expect(!ListFolder(In(place, "f"), faDirectory, entries), "a file was listed as a folder");
    OpenFolder open;
    // The same object is tried twice, so a failed Open must leave it fit for another attempt that
    // fails in its turn.
    checks.Expect(!open.Open(In(place, "missing")) && !open.Open(In(place, "f")), "OpenFolder opened no folder");
    return checks.outcome;
}

Outcome LinkIsNeverListed(const Place& place)
{
    // One link leads to a file and one to a folder, because a listing that follows links would
    // show them as two different types.
    Checks checks;
    Write(checks, In(place, "f"), "x");
    checks.Expect(MakeFolder(In(place, "sub")), "could not make a folder");
    // The second link is not tried when the first cannot be made. The skip comes before the
    // checks, which would prove nothing without links.
    if (!place.makeLink(In(place, "link-f"), In(place, "f")) ||
        !place.makeLink(In(place, "link-sub"), In(place, "sub")))
        return Skip("no symbolic link can be made here");
    // The mask lets folders and hidden entries through, so the links are missing because they are
    // links, not because a bit was left out.
    checks.Expect(Listed(place.folder, faDirectory | faHidden) == "[f sub/]",
                  "ListFolder gave " + Listed(place.folder, faDirectory | faHidden));
    checks.Expect(NamesOf(place.folder, faDirectory | faHidden) == "[f sub/]",
                  "ListNames gave " + NamesOf(place.folder, faDirectory | faHidden));
    return checks.outcome;
}

// ---- kinds --------------------------------------------------------------------

Outcome KindIsWhatTheEntryItselfIs(const Place& place)
{
    Checks checks;
    Write(checks, In(place, "f"), "x");
    checks.Expect(MakeFolder(In(place, "sub")), "could not make a folder");
    // The last case has a parent that is missing too. It must still be Missing, not Unknown: a
    // path with no folder above it is known to hold nothing.
    const struct {
        std::string path;
        EntryKind kind;
    } cases[] = {
        {In(place, "f"), EntryKind::File},
        {In(place, "sub"), EntryKind::Folder},
        {In(place, "missing"), EntryKind::Missing},
        {In(place, "missing\\below"), EntryKind::Missing},
    };
    for (const auto& c : cases)
        checks.Expect(KindOf(c.path) == c.kind, c.path + " is " + KindName(KindOf(c.path)));
    return checks.outcome;
}

Outcome LinkIsALinkNotItsTarget(const Place& place)
{
    // The kind must be found without following the link, or "link-f" would be a file and
    // "link-sub" a folder.
    Checks checks;
    Write(checks, In(place, "f"), "x");
    checks.Expect(MakeFolder(In(place, "sub")), "could not make a folder");
    // "dangling" points at a name that does not exist. Following it would give Missing, although
    // the link itself occupies the name.
    if (!place.makeLink(In(place, "link-f"), In(place, "f")) ||
        !place.makeLink(In(place, "link-sub"), In(place, "sub")) ||
        !place.makeLink(In(place, "dangling"), In(place, "missing")))
        return Skip("no symbolic link can be made here");
    for (const char* name : {"link-f", "link-sub", "dangling"})
        checks.Expect(KindOf(In(place, name)) == EntryKind::Link,
                      std::string(name) + " is " + KindName(KindOf(In(place, name))));
    return checks.outcome;
}

// ---- rights -------------------------------------------------------------------

Outcome RightsAreOfTheEntryItself(const Place& place)
{
    // MayRead is a question about files and MayWrite one about folders, so each is asked of the
    // right type, the wrong type, a missing name and a link.
    Checks checks;
    Write(checks, In(place, "f"), "x");
    checks.Expect(MakeFolder(In(place, "sub")), "could not make a folder");
    checks.Expect(MayRead(In(place, "f")) && MayWrite(In(place, "sub")), "a file or a folder of ours was refused");
    // The wrong type is refused even though the row made both entries itself: the answer depends
    // on what the entry is, not only on its permissions.
    checks.Expect(!MayRead(In(place, "sub")) && !MayWrite(In(place, "f")), "a folder was read or a file written");
    checks.Expect(!MayRead(In(place, "missing")) && !MayWrite(In(place, "missing")), "nothing there was allowed");
    // Where links cannot be made only this last check falls away. The row is not skipped, since
    // the checks above hold their worth without it.
    if (place.makeLink(In(place, "link-f"), In(place, "f")) && place.makeLink(In(place, "link-sub"), In(place, "sub")))
        checks.Expect(!MayRead(In(place, "link-f")) && !MayWrite(In(place, "link-sub")), "a link was followed");
    return checks.outcome;
}

// ---- reads --------------------------------------------------------------------

Outcome ReadGivesWholeBoundedOrNothing(const Place& place)
{
    // Seeding `contents` with "stale" before the reads shows that the call replaces or clears the
    // string, so a caller never takes old bytes for the file's.
    Checks checks;
    Write(checks, In(place, "f"), "abc");
    checks.Expect(MakeFolder(In(place, "sub")), "could not make a folder");

    std::string contents = "stale";
    checks.Expect(ReadWholeFile(In(place, "f"), contents) == ReadResult::Read && contents == "abc",
                  "a whole read gave " + contents);
    contents = "stale";
    // The limit is inclusive: 3 bytes under a limit of 3 are a complete read.
    checks.Expect(ReadWholeFile(In(place, "f"), contents, 3) == ReadResult::Read && contents == "abc",
                  "a read of exactly the limit gave " + contents);
    contents = "stale";
    // One byte over the limit gives TooLarge and the first 2 bytes, "ab". Contents that are not
    // empty are therefore no sign of a whole read; the result has to be looked at.
    checks.Expect(ReadWholeFile(In(place, "f"), contents, 2) == ReadResult::TooLarge && contents == "ab",
                  "a read past the limit gave " + contents);
    contents = "stale";
    checks.Expect(ReadWholeFile(In(place, "missing"), contents) == ReadResult::Missing && contents.empty(),
                  "a missing file gave " + contents);
    contents = "stale";
    // A folder is there but cannot be read as a file, hence Failed and not Missing. A caller that
    // treats Missing as "nothing yet" must not do so here.
    checks.Expect(ReadWholeFile(In(place, "sub"), contents) == ReadResult::Failed && contents.empty(),
                  "a folder read as a file gave " + contents);
    return checks.outcome;
}

// ---- removal ------------------------------------------------------------------

Outcome OnlyAWritablePlainFileIsRemoved(const Place& place)
{
    Checks checks;
    Write(checks, In(place, "plain"), "p");
    Write(checks, In(place, "read-only"), "r");
    checks.Expect(MakeFolder(In(place, "sub")), "could not make a folder");
    // This must come before the first removal check: without the mark, "read-only" would be one
    // more plain file and its removal would be right.
    if (!place.makeReadOnly(In(place, "read-only")))
        return Skip("no read-only file can be made here");

    checks.Expect(RemoveFile(In(place, "plain")) && KindOf(In(place, "plain")) == EntryKind::Missing,
                  "a plain file was not removed");
    // Reading "r" back shows that the refusal left the file whole, not merely that the call
    // returned false.
    checks.Expect(!RemoveFile(In(place, "read-only")) && Read(In(place, "read-only")) == "r",
                  "a read-only file was removed");
    checks.Expect(!RemoveFile(In(place, "sub")) && KindOf(In(place, "sub")) == EntryKind::Folder,
                  "a folder was removed");
    // A missing file gives false, so true means that this call removed something, not just that
    // the name is free now.
    checks.Expect(!RemoveFile(In(place, "missing")), "a missing file was reported removed");
    return checks.outcome;
}

Outcome LinkIsNeverRemovedAsAFile(const Place& place)
{
    // The three checks belong together: the call must refuse, the link must still be a link, and
    // the target must keep its contents. A removal that followed the link would leave the link
    // dangling and the target unread.
    Checks checks;
    Write(checks, In(place, "target"), "t");
    if (!place.makeLink(In(place, "link"), In(place, "target")))
        return Skip("no symbolic link can be made here");
    checks.Expect(!RemoveFile(In(place, "link")), "RemoveFile removed a link");
    checks.Expect(KindOf(In(place, "link")) == EntryKind::Link, "the link is gone");
    checks.Expect(Read(In(place, "target")) == "t", "the link's target changed");
    return checks.outcome;
}

Outcome OnlyTheFileAsProvenIsRemovedFromAnOpenFolder(const Place& place)
{
    // The caller hands in the details it looked at earlier, and the file goes only if it still
    // matches them. This keeps a file that has changed in between.
    Checks checks;
    Write(checks, In(place, "f"), "abc");
    OpenFolder open;
    FileInfo proven;
    // Returns at once on failure, because the checks below compare and alter `proven`, which would
    // hold nothing of the file.
    if (!checks.Expect(open.Open(place.folder) && FileInfoIn(open, "f", proven), "the file could not be looked at"))
        return checks.outcome;
    // One detail is changed at a time, so that each must be enough for a refusal. Here the size is
    // 4 where the file has 3 bytes, and the time is right.
    FileInfo other = proven;
    other.size += 1;
    checks.Expect(!RemoveFileIn(open, "f", other) && Read(In(place, "f")) == "abc",
                  "a file of another size was removed");
    // Starts again from `proven` to bring back the right size, so the time, 10 seconds off, is the
    // only difference.
    other = proven;
    other.mtime.seconds -= 10;
    checks.Expect(!RemoveFileIn(open, "f", other) && Read(In(place, "f")) == "abc",
                  "a file of another time was removed");
    // Comes last because it removes the file that the two refusals need.
    checks.Expect(RemoveFileIn(open, "f", proven) && KindOf(In(place, "f")) == EntryKind::Missing,
                  "the file as proven was not removed");
    return checks.outcome;
}

Outcome FoldersAreMadeUnderAParentAndRemovedOnlyEmpty(const Place& place)
{
    Checks checks;
    // MakeFolder makes one level only. With its parent missing it fails instead of making the
    // whole path.
    checks.Expect(!MakeFolder(In(place, "missing\\below")), "a folder was made without its parent");
    checks.Expect(MakeFolder(In(place, "sub")) && KindOf(In(place, "sub")) == EntryKind::Folder,
                  "a folder was not made");
    // A folder already there is a failure, so true tells the caller that the folder is new and its
    // own.
    checks.Expect(!MakeFolder(In(place, "sub")), "a folder was made over one");
    Write(checks, In(place, "sub\\f"), "x");
    checks.Expect(!RemoveEmptyFolder(In(place, "sub")) && Read(In(place, "sub\\f")) == "x",
                  "a full folder was removed");
    // The operands run from left to right: the file has to go first, since the folder can be
    // removed only once it is empty.
    checks.Expect(RemoveFile(In(place, "sub\\f")) && RemoveEmptyFolder(In(place, "sub")) &&
                      KindOf(In(place, "sub")) == EntryKind::Missing,
                  "an empty folder was not removed");
    return checks.outcome;
}

// ---- comparison ---------------------------------------------------------------

Outcome BytesAreComparedOnlyBetweenTwoPlainFiles(const Place& place)
{
    // "a" and "b" match. "c" has the same length and differs only in its last byte, so a
    // comparison of sizes or of the beginning would miss it. "d" is 12 bytes against 10.
    Checks checks;
    Write(checks, In(place, "a"), "same bytes");
    Write(checks, In(place, "b"), "same bytes");
    Write(checks, In(place, "c"), "same bytez");
    Write(checks, In(place, "d"), "longer bytes");
    checks.Expect(MakeFolder(In(place, "sub")), "could not make a folder");
    // A side that is missing or is a folder gives Unknown, not Different, so a caller can tell
    // "not equal" from "could not compare". The missing file is tried on either side, as both have
    // to be checked.
    const struct {
        const char* first;
        const char* second;
        ByteComparison expected;
    } cases[] = {
        {"a", "b", ByteComparison::Same},          {"a", "c", ByteComparison::Different},
        {"a", "d", ByteComparison::Different},     {"a", "missing", ByteComparison::Unknown},
        {"missing", "a", ByteComparison::Unknown}, {"a", "sub", ByteComparison::Unknown},
    };
    for (const auto& c : cases) {
        const ByteComparison got = CompareBytes(In(place, c.first), In(place, c.second));
        checks.Expect(got == c.expected,
                      std::string(c.first) + " against " + c.second + " gave " + std::to_string(static_cast<int>(got)));
    }

    // The form with open folders looks up one name in both, so "sub" gets its own "a" and "c" with
    // the same bytes. "b" is left out of it to give the Unknown case.
    Write(checks, In(place, "sub\\a"), "same bytes");
    Write(checks, In(place, "sub\\c"), "same bytez");
    OpenFolder top, sub;
    checks.Expect(top.Open(place.folder) && sub.Open(In(place, "sub")), "the folders could not be opened");
    checks.Expect(CompareBytes(top, sub, "a") == ByteComparison::Same, "open folders: the same file not Same");
    checks.Expect(CompareBytes(top, sub, "c") == ByteComparison::Same, "open folders: the same file not Same");
    checks.Expect(CompareBytes(top, sub, "b") == ByteComparison::Unknown, "open folders: a missing file not Unknown");
    return checks.outcome;
}

// ---- durable write, copy, rename ----------------------------------------------

Outcome DurableWriteLeavesOnlyTheFile(const Place& place)
{
    // Goes from a new file to an empty one to a large one over the same name, so both shrinking
    // and growing an existing file are covered.
    Checks checks;
    const std::string path = In(place, "state.txt");
    checks.Expect(WriteFileDurably(path, "first") && Read(path) == "first", "a new file was not written");
    // Read gives a marker when it fails, so an empty result proves that the file is still there
    // with no bytes.
    checks.Expect(WriteFileDurably(path, "") && Read(path).empty(), "an empty file was not written over it");
    checks.Expect(WriteFileDurably(path, std::string(100000, 'z')) && Read(path) == std::string(100000, 'z'),
                  "a large file was not written over it");
    // The mask also lets hidden and system entries through, so a temporary file left by any of the
    // three writes would show up here.
    checks.Expect(Listed(place.folder, faDirectory | faHidden | faSysFile) == "[state.txt]",
                  "beside the file: " + Listed(place.folder, faDirectory | faHidden | faSysFile));
    // The missing folder must still be missing afterwards: the write may not make it on the way.
    checks.Expect(!WriteFileDurably(In(place, "missing\\state.txt"), "x") &&
                      KindOf(In(place, "missing")) == EntryKind::Missing,
                  "a file was written without its folder");
    return checks.outcome;
}

Outcome CopyIsNewAndWhole(const Place& place)
{
    // The source is 300000 bytes, so a copy that stops after a small first block is caught.
    Checks checks;
    const std::string source = In(place, "source");
    const std::string contents(300000, 'c');
    Write(checks, source, contents);
    Write(checks, In(place, "taken"), "keep");

    CopiedFile copied;
    checks.Expect(CopyNewFile(source, In(place, "copy"), nullptr, &copied) && Read(In(place, "copy")) == contents,
                  "the copy does not hold the source's bytes");
    OpenFolder open;
    FileInfo sourceInfo, copyInfo;
    // Looked up after the copy, so that what CopyNewFile reported can be held against the files as
    // they now stand, on both the source's and the target's side.
    checks.Expect(open.Open(place.folder) && FileInfoIn(open, "source", sourceInfo) &&
                      FileInfoIn(open, "copy", copyInfo),
                  "the files could not be looked at");
    checks.Expect(copied.source == sourceInfo && copied.target == copyInfo,
                  "the copy reported other files than it left");
    // Goes beyond the report: the copy takes over the source's modification time instead of
    // keeping the moment it was made.
    checks.Expect(copyInfo.mtime == sourceInfo.mtime, "the copy does not carry the source's time");

    // The taken name is refused and its file keeps its contents, so it was not emptied before the
    // refusal either.
    checks.Expect(!CopyNewFile(source, In(place, "taken"), nullptr) && Read(In(place, "taken")) == "keep",
                  "a copy went onto a taken name");
    // A missing source must leave no empty target behind, which would later pass for a copied
    // file.
    checks.Expect(!CopyNewFile(In(place, "missing"), In(place, "none"), nullptr) &&
                      KindOf(In(place, "none")) == EntryKind::Missing,
                  "a copy of nothing was made");
    checks.Expect(Listed(place.folder, faDirectory | faHidden | faSysFile) == "[copy source taken]",
                  "beside the copies: " + Listed(place.folder, faDirectory | faHidden | faSysFile));
    return checks.outcome;
}

Outcome RenameOnlyOntoAFreeName(const Place& place)
{
    // The steps build on one another: "a" becomes "c" and "folder" becomes "moved", and the
    // refusals further down use those new names.
    Checks checks;
    Write(checks, In(place, "a"), "a");
    Write(checks, In(place, "b"), "b");
    // Both contents are read back, because a rename that replaced "b" would lose its bytes for
    // good.
    checks.Expect(!RenameNoReplace(In(place, "a"), In(place, "b")) && Read(In(place, "a")) == "a" &&
                      Read(In(place, "b")) == "b",
                  "a rename replaced a file");
    checks.Expect(RenameNoReplace(In(place, "a"), In(place, "c")) && Read(In(place, "c")) == "a" &&
                      KindOf(In(place, "a")) == EntryKind::Missing,
                  "a rename onto a free name failed");
    checks.Expect(!RenameNoReplace(In(place, "missing"), In(place, "d")), "a missing file was renamed");
    checks.Expect(MakeFolder(In(place, "folder")) && RenameNoReplace(In(place, "folder"), In(place, "moved")) &&
                      KindOf(In(place, "moved")) == EntryKind::Folder,
                  "a folder was not renamed onto a free name");
    // "c" must still be a file under its old name, which also rules out that it was moved into the
    // folder instead of replacing it.
    checks.Expect(!RenameNoReplace(In(place, "c"), In(place, "moved")) && KindOf(In(place, "c")) == EntryKind::File &&
                      KindOf(In(place, "moved")) == EntryKind::Folder,
                  "a rename replaced a folder");
    checks.Expect(!RenameNoReplace(In(place, "c"), In(place, "none\\c")) && Read(In(place, "c")) == "a",
                  "a rename into a missing folder went through");
    // "moved" exists, so the path would lead to "e" beside it if the host resolved it. The refusal
    // is due to the "..", not to a missing folder.
    checks.Expect(!RenameNoReplace(In(place, "c"), In(place, "moved\\..\\e")) && Read(In(place, "c")) == "a" &&
                      KindOf(In(place, "e")) == EntryKind::Missing,
                  "a rename onto a path with \"..\" went through");
    return checks.outcome;
}

// A file made in a folder just opened may be the base copy's own: only the same new name made in
// both by exclusive create tells two folders from one, and no probe stays.
Outcome FoldersAreToldApartByTheirEntries(const Place& place)
{
    Checks checks;
    checks.Expect(MakeFolder(In(place, "a")) && MakeFolder(In(place, "b")), "the folders could not be made");
    // `again` is a second opening of "a", so there is a pair that is one folder although its two
    // objects are separate.
    OpenFolder a, b, again;
    checks.Expect(a.Open(In(place, "a")) && b.Open(In(place, "b")) && again.Open(In(place, "a")),
                  "the folders could not be opened");
    // CompareFolders and SameFolder are two separate ways to tell folders apart. Both are asked
    // about a pair that is two and a pair that is one, so neither can pass with a fixed answer.
    checks.Expect(CompareFolders(a, b) == FolderPair::Two, "two folders were not told to be two");
    checks.Expect(CompareFolders(a, again) == FolderPair::One, "one folder opened twice was not told to be one");
    checks.Expect(SameFolder(a, again) && !SameFolder(a, b), "the identity of two open folders was not told");
    // Looked at after the comparisons, with a mask that shows hidden and system entries too, since
    // a probe could be either.
    checks.Expect(Listed(In(place, "a"), faDirectory | faHidden | faSysFile) == "[]" &&
                      Listed(In(place, "b"), faDirectory | faHidden | faSysFile) == "[]",
                  "a probe stayed: " + Listed(In(place, "a"), faDirectory | faHidden | faSysFile) + " " +
                      Listed(In(place, "b"), faDirectory | faHidden | faSysFile));
    return checks.outcome;
}

Outcome FileInPlaceIsFlushedNothingElse(const Place& place)
{
    // True must mean that a plain file of that name was flushed. A missing name or a folder gives
    // false instead of counting as nothing to do.
    Checks checks;
    Write(checks, In(place, "file"), "bytes");
    checks.Expect(MakeFolder(In(place, "sub")), "the folder could not be made");
    OpenFolder open;
    checks.Expect(open.Open(place.folder), "the folder could not be opened");
    checks.Expect(FlushFileIn(open, "file"), "a plain file was not flushed");
    checks.Expect(!FlushFileIn(open, "missing"), "a missing file was flushed");
    checks.Expect(!FlushFileIn(open, "sub"), "a folder was flushed as a file");
    return checks.outcome;
}

// Every folder asked for, and only folders that are there; a folder of this disk is neither on a
// share nor behind a mount that drops its flushes.
Outcome FoldersAreFlushedWhereTheyAre(const Place& place)
{
    Checks checks;
    checks.Expect(MakeFolder(In(place, "sub")), "the folder could not be made");
    Write(checks, In(place, "sub\\file"), "bytes");
    checks.Expect(FlushToStableStorage({place.folder, In(place, "sub")}), "two folders were not flushed");
    // One missing folder makes the whole call fail, although "sub" itself is there. A caller can
    // therefore take true to cover the entire list.
    checks.Expect(!FlushToStableStorage({In(place, "sub"), In(place, "missing")}), "a missing folder was flushed");
    std::string mount;
    // `mount` stays empty when the flush reaches the disk, so a name in it would point to the
    // mount that stands in the way.
    checks.Expect(FlushReachOf(place.folder, mount) == FlushReach::Disk && mount.empty(),
                  "a local folder's flush was said not to reach its disk: " + mount);
    OpenFolder open;
    checks.Expect(open.Open(place.folder) && !OverNetwork(open), "a local folder was taken for a share");
    return checks.outcome;
}

// The row's own disk: a fixed drive of the list, connected to no share; its paths reach the host,
// never past a "..".
Outcome ThisDiskIsAFixedDriveOfTheList(const Place& place)
{
    Checks checks;
    // The first three characters are the drive's root, so the folder has to start with a drive
    // letter, a colon and a backslash. Raising the case on both sides makes "t:\" and "T:\" equal
    // below.
    const std::string root = UpperCase(place.folder.substr(0, 3)); // "T:\"
    std::string listed;
    bool found = false;
    // Gathers the drives along the way, so a failure can show the list that was searched.
    for (const std::string& drive : DriveRoots()) {
        listed += drive + " ";
        found = found || UpperCase(drive) == root;
    }
    checks.Expect(found, root + " is not among the drives: " + listed);
    checks.Expect(DriveTypeOf(root) == DriveType::Fixed, root + " is not a fixed drive");
    std::string remote;
    // Takes the first two characters, "T:", without the backslash that the root carries.
    checks.Expect(!ConnectionOf(root.substr(0, 2), remote), root + " was said to be connected to " + remote);
    // The file is not made in this row: a host path is given for a name that does not exist yet,
    // as is needed to create one.
    checks.Expect(!HostPath(In(place, "file")).empty(), "a path of this disk reaches no host path");
    // Resolved, this path would be the same "file" as above, and it is still refused with an empty
    // answer.
    checks.Expect(HostPath(In(place, "a\\..\\file")).empty(), "a path with \"..\" reached the host");
    const std::string computer = ComputerName();
    // The name is compared with its own upper case, which holds only if it has no small letters
    // left.
    checks.Expect(!computer.empty() && UpperCase(computer) == computer, "the computer's name is \"" + computer + "\"");
    return checks.outcome;
}

// Another run's temporary files and probes go, named; nothing else does.
Outcome OnlyOtherRunsTemporaryFilesAreLeftovers(const Place& place)
{
    Checks checks;
    // Near misses of a temporary name: an ordinary file, another hidden one, the ending without
    // the beginning, the beginning with another ending, and an ending one letter short.
    const char* const stays[] = {"page001.bin", ".hidden", "a.part", ".backhaul-1-2-3.aside", ".backhaul-.par"};
    for (const char* name : stays)
        Write(checks, In(place, name), "bytes");
    Write(checks, In(place, ".backhaul-1-2-3.part"), "a dead run's copy");
    // Has a fitting name but is a folder, so it must stay: only files count as leftovers.
    checks.Expect(MakeFolder(In(place, ".backhaul-4-5-6.part")), "the folder could not be made");
    OpenFolder open;
    std::vector<std::string> removed;
    checks.Expect(open.Open(place.folder) && RemoveLeftovers(open, removed),
                  "the folder's leftovers were not looked for");
    // `removed` must name exactly the one file that went, so a caller can report what was deleted.
    checks.Expect(Joined(removed) == Joined({".backhaul-1-2-3.part"}), "removed " + Joined(removed));
    // In byte order: "." (46) comes before "1" (49), so ".backhaul-.par" leads, and the names
    // starting with "." come before those with letters.
    checks.Expect(NamesOf(place.folder, faDirectory | faHidden) ==
                      Joined({".backhaul-.par", ".backhaul-1-2-3.aside", ".backhaul-4-5-6.part/", ".hidden", "a.part",
                              "page001.bin"}),
                  "left " + NamesOf(place.folder, faDirectory | faHidden));
    std::vector<std::string> none;
    // The Open is expected to fail, and RemoveLeftovers must then fail too instead of reporting
    // that there was nothing to remove.
    checks.Expect(!open.Open(In(place, "missing")) && !RemoveLeftovers(open, none),
                  "leftovers were looked for in no folder");
    return checks.outcome;
}

// The copy of a record file onto one an earlier run left: only while that file is still as
// judged; otherwise it stays and the copy fails.
Outcome CopyReplacesOnlyTheFileJudged(const Place& place)
{
    Checks checks;
    checks.Expect(MakeFolder(In(place, "from")) && MakeFolder(In(place, "to")), "the folders could not be made");
    Write(checks, In(place, "from\\page"), "the archive's bytes");
    Write(checks, In(place, "to\\page"), "older");
    OpenFolder from, to;
    FileInfo judged;
    checks.Expect(from.Open(In(place, "from")) && to.Open(In(place, "to")) && FileInfoIn(to, "page", judged),
                  "the folders could not be opened");
    // "older" is 5 bytes, so this judgement says 6 and no longer fits the file on the disk.
    FileInfo other = judged;
    other.size += 1;
    checks.Expect(!CopyNewFile(from, to, "page", nullptr, nullptr, &other) && Read(In(place, "to\\page")) == "older",
                  "a file other than the one judged was replaced");
    // The judgement is what permits a replacement. Without one the call keeps to new names, as the
    // copy by path does.
    checks.Expect(!CopyNewFile(from, to, "page", nullptr, nullptr) && Read(In(place, "to\\page")) == "older",
                  "a copy went onto a taken name without a judgement");
    CopiedFile copied;
    // `judged` still fits because the two refusals above left the file untouched, so this must be
    // the last of the three copies.
    checks.Expect(CopyNewFile(from, to, "page", nullptr, &copied, &judged) &&
                      Read(In(place, "to\\page")) == "the archive's bytes",
                  "the file judged was not replaced");
    checks.Expect(Listed(In(place, "to"), faDirectory | faHidden | faSysFile) == "[page]",
                  "beside the copy: " + Listed(In(place, "to"), faDirectory | faHidden | faSysFile));
    return checks.outcome;
}

// ---- held files, processes ------------------------------------------------------

Outcome HeldFileIsMadeOnceAndRewrittenInPlace(const Place& place)
{
    // `held` stays open through the rewrites while the path is read beside it, so an open held
    // file must not shut readers out.
    Checks checks;
    const std::string path = In(place, "held");
    HeldFile held, second;
    checks.Expect(CreateHeldFile(path, "one\n", held) == CreateResult::Created && held.Open() && Read(path) == "one\n",
                  "a new held file was not made");
    // Exists is told apart from Failed further down: a taken name means someone else has the file,
    // a missing folder means it could not be made at all. `second` must stay closed in the first
    // case.
    checks.Expect(CreateHeldFile(path, "two\n", second) == CreateResult::Exists && !second.Open() &&
                      Read(path) == "one\n",
                  "a taken name was made again");
    checks.Expect(RewriteHeldFile(held, "longer text\n") && Read(path) == "longer text\n",
                  "a rewrite was not seen by its path");
    // Goes from 12 bytes to 2. Unless the file is cut to its new length, the rest of "longer text"
    // would still follow.
    checks.Expect(RewriteHeldFile(held, "x\n") && Read(path) == "x\n", "a shorter rewrite left the old tail");
    checks.Expect(held.Names(path) && !held.Names(In(place, "other")), "the held file did not know its name");
    checks.Expect(CreateHeldFile(In(place, "none\\held"), "x", second) == CreateResult::Failed,
                  "a file was made without its folder");
    // The close comes before the removal, as the file is to be removable once it is no longer
    // held.
    held.Close();
    checks.Expect(!held.Open() && RemoveFile(path), "the held file could not be removed once closed");
    return checks.outcome;
}

Outcome OnlyAProcessPositivelyGoneIsGone(const Place&)
{
    Checks checks;
    // The tag this process would give to others, fed back to see that it is recognised as running.
    const std::string own = ProcessTag();
    checks.Expect(ProcessOfThisSpace(own), "this process's tag was not of this space: " + own);
    checks.Expect(!ProcessGone(own), "this process was taken for gone");
    // A process on another computer cannot be looked up from here, so the answer must be "not
    // gone". The same goes for text that is no tag: doubt counts as alive.
    checks.Expect(!ProcessGone("ANOTHER-COMPUTER-OF-NOBODY 1 1 1"), "another computer's process was taken for gone");
    checks.Expect(!ProcessGone("") && !ProcessGone("garbage"), "a tag of nobody was taken for a process gone");
    return checks.outcome;
}

// ---- claims -------------------------------------------------------------------

Outcome FileClaimHasOneHolder(const Place& place)
{
    Checks checks;
    const std::string path = In(place, "claimed");
    {
        // The inner block sets how long the claims live: both end at its closing brace, and the
        // claim after it shows that this alone frees the file.
        Claim first;
        checks.Expect(ClaimFile(path, first) == ClaimResult::Held && first.Names(path), "the first claim was not held");
        Claim second;
        // Both claims are made by one process, so the claim has to exclude a second holder even
        // there, not just between processes.
        checks.Expect(ClaimFile(path, second) == ClaimResult::Busy && !second.Held(), "a second claim was not busy");
    }
    Claim again;
    checks.Expect(ClaimFile(path, again) == ClaimResult::Held, "the claim was not free once its holder went");
    // `again` still holds the first file when it is passed in. After the failure it must hold
    // nothing, so a caller cannot mistake an older claim for the one it asked for.
    checks.Expect(ClaimFile(In(place, "missing\\claimed"), again) == ClaimResult::Failed && !again.Held(),
                  "a claim without its folder did not fail");
    return checks.outcome;
}

Outcome DiskClaimHasOneHolderAndItsLeaseGoesWithIt(const Place& place)
{
    Checks checks;
    // The lease is a file in the claimed folder itself; the row follows it to see that it comes
    // and goes with the claim.
    const std::string lease = In(place, ".backhaul.lease");
    {
        DiskClaim first;
        checks.Expect(ClaimDisk(place.folder, first) == ClaimResult::Held && first.StillHeld(),
                      "the first claim was not held");
        checks.Expect(KindOf(lease) == EntryKind::File, "no lease while the claim is held");
        // Peeking only looks, so it can be asked while another object holds the claim, and the
        // first claim is still held afterwards.
        checks.Expect(PeekDiskClaim(place.folder) == ClaimSeen::Claimed, "a held claim was not seen");
        DiskClaim second;
        checks.Expect(ClaimDisk(place.folder, second) == ClaimResult::Busy, "a second claim was not busy");
        // Asked again after the busy attempt, because a failed claim could have overwritten or
        // removed the lease of the one that holds it.
        checks.Expect(first.StillHeld(), "a second claim took the first one's");
    }
    // Must be looked at before `again` makes its claim below, which would be expected to put a
    // lease there anew.
    checks.Expect(KindOf(lease) == EntryKind::Missing, "the lease stayed after its holder went");
    checks.Expect(PeekDiskClaim(place.folder) == ClaimSeen::Free, "a released claim was seen");
    DiskClaim again;
    checks.Expect(ClaimDisk(place.folder, again) == ClaimResult::Held, "the claim was not free once its holder went");
    // A separate object is used so that `again` keeps its claim while the missing folder is tried.
    // Failed, not Busy, tells that there is nothing to wait for.
    DiskClaim nowhere;
    checks.Expect(ClaimDisk(In(place, "missing"), nowhere) == ClaimResult::Failed, "a claim of no folder did not fail");
    return checks.outcome;
}

} // namespace

// The check functions are private to this source file, so the table is the way for a host's tests
// to reach them: a new row is not run until it is added here. The table is built on the first call
// and kept, so the reference and the name pointers stay usable afterwards.
const std::vector<Row>& Rows()
{
    static const std::vector<Row> rows = {
        {"listing: names in byte order", ListingIsInByteOrderOfNames},
        {"listing: what the mask does not name is left out", ListingLeavesOutWhatTheMaskDoesNotName},
        {"listing: no folder, no listing", ListingOfNoFolderFails},
        {"listing: a link is never listed", LinkIsNeverListed},
        {"kind: what the entry itself is", KindIsWhatTheEntryItselfIs},
        {"kind: a link is a link, not its target", LinkIsALinkNotItsTarget},
        {"rights: of the entry itself, never through a link", RightsAreOfTheEntryItself},
        {"read: whole, bounded, or nothing", ReadGivesWholeBoundedOrNothing},
        {"removal: only a writable plain file", OnlyAWritablePlainFileIsRemoved},
        {"removal: never a link, never its target", LinkIsNeverRemovedAsAFile},
        {"removal: only the file as proven", OnlyTheFileAsProvenIsRemovedFromAnOpenFolder},
        {"folders: made under a parent, removed only empty", FoldersAreMadeUnderAParentAndRemovedOnlyEmpty},
        {"comparison: only two plain files", BytesAreComparedOnlyBetweenTwoPlainFiles},
        {"durable write: only the file is left", DurableWriteLeavesOnlyTheFile},
        {"copy: new and whole, never onto a taken name", CopyIsNewAndWhole},
        {"rename: only onto a free name", RenameOnlyOntoAFreeName},
        {"folders: told apart by their entries and identity, no probe left", FoldersAreToldApartByTheirEntries},
        {"flush: a file in place, nothing else", FileInPlaceIsFlushedNothingElse},
        {"copy: replaces only the file judged", CopyReplacesOnlyTheFileJudged},
        {"flush: the folders asked for, on this disk", FoldersAreFlushedWhereTheyAre},
        {"leftovers: only another run's temporary files", OnlyOtherRunsTemporaryFilesAreLeftovers},
        {"drives: this disk is a fixed drive of the list", ThisDiskIsAFixedDriveOfTheList},
        {"held file: made once, rewritten in place", HeldFileIsMadeOnceAndRewrittenInPlace},
        {"processes: only one positively gone is gone", OnlyAProcessPositivelyGoneIsGone},
        {"claim: one holder of a file", FileClaimHasOneHolder},
        {"claim: one holder of a disk, its lease goes with it", DiskClaimHasOneHolderAndItsLeaseGoesWithIt},
    };
    return rows;
}

} // namespace contract
