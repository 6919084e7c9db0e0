// The statements the tool issues. "+ n" statements take a record id appended in decimal;
// "?" marks the one text parameter, always bound, never pasted in.
#pragma once

namespace statements {

inline constexpr char S1[] = "SELECT NAME, REMDISK, DISK FROM COMP WHERE STATDISK = 'A' AND STATCOM = 'S'";
inline constexpr char S2[] = "SELECT ID FROM ARCHIV WHERE NUMARCHIV = ?";
inline constexpr char S3[] = "SELECT IDBMP FROM BMPARCH WHERE  IDACH  = ";
inline constexpr char S4[] = "SELECT NAME FROM COMP WHERE STATCOM = 'S' AND STATDISK = 'B'";
inline constexpr char S5[] = "SELECT DISK FROM COMP WHERE STATCOM = 'S' AND STATDISK = 'B'";
inline constexpr char S6[] = "SELECT DRIVBASA FROM BMP WHERE ID = ";
inline constexpr char S7[] = "DELETE FROM BMPARCH WHERE IDBMP = ";
inline constexpr char S8RestoreOnly[] = "UPDATE BMP SET DRIVBASA = ? WHERE ID = ";
inline constexpr char S8RestoreAndDetach[] = "UPDATE BMP SET DRIVBASA = ?, ARCHIV = NULL WHERE ID = ";
inline constexpr char S9[] = "UPDATE PARSYSTEM  SET ARCHIVSIZE = 4000";

// Whether a record is listed in any archive: finds archive folders left behind by a run that
// stopped between a record's catalogue update and the removal of its archive copy.
inline constexpr char kArchiveOfRecord[] = "SELECT IDACH FROM BMPARCH WHERE IDBMP = ";

// A record's row written as it is, first thing in the commit's transaction: from then on no other
// transaction changes the row unseen before the commit (it waits for this one, or one of the two
// fails), so the checks that follow read what the update will change.
inline constexpr char kHoldRecord[] = "UPDATE BMP SET DRIVBASA = DRIVBASA WHERE ID = ";

} // namespace statements
