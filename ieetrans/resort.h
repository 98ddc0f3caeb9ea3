// Frame time order of a dynamic IEE set and the renumbering of the slice
// files already written.
#pragma once

#include <string>
#include <vector>

// Frame time order: element k - 1 is the file frame that starts k-th in time
// (earliest start first; equal starts keep file order). starts[f] is the
// start of file frame f, for f = 1..nframes.
std::vector<int> time_order(const int* starts, int nframes);
// New frame number of each file frame: its position in the time order.
// Element f (1..nframes) holds the number; element 0 is unused.
std::vector<int> frame_ranks(const std::vector<int>& order);

// Temporary name of a slice: every character before the plane digit (all but
// the last six) replaced by 'X' ("scan1c3.sav" gives "XXXXXc3.sav").
std::string temp_slice_name(const std::string& name);

// One slice of a re-sort: its plane, file frame and new frame number.
struct SliceMove {
    int plane = 0, frame = 0, to_frame = 0;
    int variant = 0; // temporary name: 0 the plain one, k with ".k" appended
};

// The journal a re-sort keeps beside the slices of base while it runs:
// ".<base>.ieetrans-resort".
std::string resort_journal(const std::string& base);

// Moves the slices "<base><plane><frame>.sav" (type '1') or ".img" (type
// '2') of moves, in this order, to the names of their new frame numbers,
// through temporary names; for Plexar slices the frame number and the file
// name in each header are then set to match the name. No file is replaced
// but an earlier run's slice under a new name that no slice of this run had.
// Stop signals wait until it is done, and the journal lets the next run
// finish it after a kill. On a failure every slice is moved back to the name
// it was written under: -1 after a report.
int resort_slices(const std::string& base, char type, std::vector<SliceMove> moves);

// Finishes a re-sort of base that a killed run left unfinished, as its journal
// records, and says so: 0 when there was none or it is now finished (or
// undone); -1 after a report when the slices could not be brought to one
// consistent state (the journal is then kept).
int repair_resort(const std::string& base);
