// What a program is to whoever starts it: its exit status and its version.
#pragma once

struct DryRunOutcome;
struct JobOutcome;

// The program's exit status, the same on every system.
enum ExitStatus : int {
    kExitRestored = 0,    // the archive was identified and every record of it restored (or none held)
    kExitIncomplete = 1,  // some records were not restored, or left files in the archive
    kExitStartup = 2,     // a start-up failure: one of the three messages
    kExitCancelled = 3,   // cancelled
    kExitNothingDone = 4, // no archive identified, a disk unreachable, or another run holds the disk
};
int ExitStatusOf(const JobOutcome& outcome);
// The status the run would give, as far as can be told in advance.
int ExitStatusOf(const DryRunOutcome& outcome);

// The program's version text ("" when it carries none). Each program links one definition, in
// its catalogue-update file: RestoreOnly.cpp (fetchback) or RestoreAndDetach.cpp (swapback).
extern const char kProgramVersion[];
