// Copy of a record folder to the base disk and removal of its archive copy.
#pragma once

#include "folders/JobWindow.h"

#include <cstdint>
#include <string>

// Copies the plain files of `source` into `destination`, skipping files already there unchanged
// (same size and modification time). True when every file is present in `destination`.
// A missing source folder or one holding a subfolder is refused: false, nothing made.
// On failure only what this call copied or created is removed again; files that were in
// `destination` before stay. `copiedBytes`, when given, grows by the bytes actually copied.
bool CopyRecordFolder(TJobWindow& window, const std::string& source, const std::string& destination,
                      std::int64_t* copiedBytes = nullptr);

// The per-file progress: sets PBCopy to whole mebibytes. False when the window asks to cancel.
bool CopyProgress(TJobWindow& window, std::int64_t total, std::int64_t transferred);

// Deletes `folder` with everything it can see; true when `folder` itself was removed.
// Hidden and system entries are never listed, so never deleted: the folder then stays.
bool RemoveFolderTree(TJobWindow& window, const std::string& folder);

// True when `source` holds no subfolder and every plain file of it lies in `destination`
// unchanged (same size and modification time): removing `source` then loses nothing.
bool FolderCopiedTo(const std::string& source, const std::string& destination);
