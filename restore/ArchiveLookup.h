// Which archive the archive disk holds now.
#pragma once

#include "catalog/Catalog.h"

#include <QIODevice>
#include <string>

// The first word of the marker's text (at most 79 characters; a longer one counts as empty).
// Empty when the text is empty or holds white space only.
QString ReadArchiveNumber(QIODevice& marker);

struct ActiveArchive {
    RecordId id = -1;
    QString disk;         // the archive disk as the catalogue names it ("NAME:path")
    std::string diskPath; // the archive disk as reached from here; empty when unreachable
    QString number;       // as Archiv.ini gives it
    const char* why = ""; // why no archive was identified, in words
};

// The current archive and where its disk is reached; the id as LookupActiveArchive answers it.
ActiveArchive FindActiveArchive(TCatalogWindow& window);

// The catalogue id of the current archive; -1 when the archive disk or its marker cannot be
// reached or read or the number is empty; 0 when no archive carries that number.
RecordId LookupActiveArchive(TCatalogWindow& window);
