// Which archive the archive disk holds now.
#pragma once

#include "catalog/Catalog.h"
#include "disks/DiskResolver.h"

#include <string>

// The first word of the marker's text (at most 79 characters; a longer one counts as empty).
// Empty when the text is empty or holds white space only.
std::string ReadArchiveNumber(const std::string& marker);

struct ActiveArchive {
    // The catalogue id: -1 when the archive disk or its marker cannot be reached or read, the
    // number is empty or a catalogue read failed; 0 when no archive carries that number.
    RecordId id = -1;
    std::string disk;     // the archive disk as the catalogue names it ("NAME:path")
    std::string diskPath; // the archive disk as reached from here; empty when unreachable
    std::string number;   // as Archiv.ini gives it
    const char* why = ""; // why no archive was identified, in words
    // The catalogue read that failed, in words; null when every read answered. A failed read
    // is no answer: neither "no archive disk" nor "no such archive".
    const char* unread = nullptr;
};

// The current archive and where its disk is reached; `connect` as ResolveDiskPath takes it.
ActiveArchive LookupActiveArchive(TCatalogWindow& window, Connect connect = Connect::Allowed);
