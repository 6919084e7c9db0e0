// Drive E: of a drive table of its own, with its bin folder made: where the claim and the lists
// of removals owed are kept, reached as "E:\bin".
//
//   ArchiveBin disk;
//   QVERIFY(disk.isValid());
//   WriteFile(disk.bin + "/.backhaul.owed", "7\n"); // E:\bin\.backhaul.owed
#pragma once

#include "support/DriveTable.h"

#include <QDir>
#include <QString>

struct ArchiveBin {
    DriveTable drives;
    const QString root = drives.addLocalDrive('E'); // the host folder of E:\; empty when not made
    const QString bin = root + "/bin";              // the host folder of E:\bin
    bool isValid() const { return made; }

private:
    const bool made = !root.isEmpty() && QDir().mkpath(bin);
};
