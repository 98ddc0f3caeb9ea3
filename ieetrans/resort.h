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

// Moves the slices of frames min_frame..max_frame and planes
// min_plane..max_plane (names from table, by plane) to the names of their
// new frame numbers rank[f], through temporary names; for Plexar slices
// (type '1') the frame number in each header is then set to match the name.
// No existing file is ever replaced. 0, or -1 at the first failure.
int resort_slices(const std::vector<std::string>& table, char type, int min_frame, int max_frame,
                  int min_plane, int max_plane, const std::vector<int>& rank);
