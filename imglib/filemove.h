// Moving files by name, as the suite's "move" commands do: a rename where
// source and target share a file system, a copy and delete where they do not.
// A move never replaces an existing file: the target name is taken
// exclusively by the move itself, so a file that appears under that name at
// any moment is left alone, and so is the source.
#pragma once

#include <string>

// A name as the system spells it: every '\\' becomes '/', since both count
// as directory separators in the names the programs are given.
std::string native_path(const std::string& path);

// Whether the names a and b (as the user wrote them) stand for one directory
// entry: the same last component in the same directory (device and inode),
// however the directory is spelt ("I.001", "./I.001", "d/../I.001"). Where a
// directory cannot be looked at, the spellings are compared.
bool same_place(const std::string& a, const std::string& b);

// Whether writing or removing b would touch the file a: the same directory
// entry (same_place), or, both existing, the same file under two names
// (device and inode, links followed). For refusing an output that is one
// of a run's inputs.
bool same_file(const std::string& a, const std::string& b);

// Moves the file `from` to the name `to` (both as the user wrote them). 0, or
// -1 after a report on the error stream: "<to>: exists, <from> not moved"
// when the target name is taken (a dangling symbolic link counts), else
// "<from>: cannot move to <to>: <reason>". On failure both files are as they
// were. A name holding a zero byte moves nothing ("Invalid argument"). A file
// moved onto its own name (same_place) is where it should be: 0.
int move_file(const std::string& from, const std::string& to);

// The two ways move_file takes when the system cannot rename without
// replacing (file systems without that kind of rename, or with no hard links,
// or a target on another file system). Same contract as move_file, on names
// already in the system's spelling.
// A hard link under the new name, then removal of the old one.
int move_by_link(const std::string& from, const std::string& to);
// A copy into a target created exclusively (permissions and times kept,
// synced to disk), then removal of the source. Regular files only.
int move_by_copy(const std::string& from, const std::string& to);
