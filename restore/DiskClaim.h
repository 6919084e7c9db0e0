// The archive disk's claim. Its policy knows no host: it asks only for calls every host gives
// (platform/Platform.h): exclusive create, unlink, whole reads, held files, ClaimFile and the
// process tags.
#pragma once

#include "platform/Platform.h"

#include <memory>
#include <string>

// The claim of a folder by one run at a time, seen from every computer and through every mount,
// whether or not the mount passes locks on:
//  - ClaimFile of <folder>\.backhaul.lock, where locks reach the server: a holder that dies
//    lets go at once;
//  - a lease, <folder>\.backhaul.lease, made by exclusive create and naming its holder
//    (ProcessTag), which the holder rewrites every 2 s while it works. A lease is taken over
//    when its holder is positively gone (ProcessGone), or, whoever it names, when its text has not
//    changed for the stale time (15 s, or more where its holder asks). The taker must first make
//    a marker named after the text watched by exclusive create, so two runs cannot both take one
//    lease over; it removes the lease only while it still holds that text. Nothing but exclusive
//    create and unlink is asked of the mount.
// Its holder asks StillHeld before each destructive step; the lease goes with the object (the
// lock file stays, empty: deleting it would let a second run lock another file meanwhile).
class DiskClaim {
public:
    DiskClaim();
    ~DiskClaim();
    DiskClaim(const DiskClaim&) = delete;
    DiskClaim& operator=(const DiskClaim&) = delete;
    // The lease is still this run's, the lock (where taken) still on the file its path names, and
    // every rewrite of the lease went through.
    bool StillHeld() const;
    // Lets go: the lease goes, if it is still this run's.
    void Release();

private:
    friend platform::ClaimResult ClaimDisk(const std::string& folder, DiskClaim& claim, std::string* unusable);
    struct State;
    std::unique_ptr<State> state_;
};

// Claims `folder` (the archive disk's bin folder) for this run, as DiskClaim tells. Busy:
// another run holds it (its lease moves, or moved within the stale time); Failed: the claim
// cannot be made there.
// `unusable`, when given, receives for Failed which file is in the way and what to do about it.
platform::ClaimResult ClaimDisk(const std::string& folder, DiskClaim& claim, std::string* unusable = nullptr);

enum class ClaimSeen { Free, Claimed, Unknown };
// Whether a run holds the claim of `folder`, seen without taking it and without writing: its
// lease is there, its holder not positively gone (ProcessGone), and it moves within its stale
// time (watched that long, as ClaimDisk watches it). Unknown: the lease cannot be read, which
// ClaimDisk would find unusable.
ClaimSeen PeekDiskClaim(const std::string& folder);
