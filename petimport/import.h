// petimport's steps: a BIDS-PET NIfTI image with its JSON sidecar (and,
// optionally, its blood tables and a reference mask) checked and turned into the
// suite's study, one ANALYZE pair per frame as ieetrans writes them, with the
// blood (.blf) and reference (.txt) files kinmap and refmap read. Nothing is
// printed here; every refusal comes back as an Error naming the file and field.
#pragma once

#include "bidspet.h"
#include "error.h"
#include "imageinfo.h"

#include <optional>
#include <string>
#include <vector>

namespace petimport {

// The BIDS-PET readers, shared with petmaps.
using bidspet::BloodCurve;
using bidspet::DecayOption;
using bidspet::json_path;
using bidspet::max_time_s;
using bidspet::Timing;

// The warning for frames that kinmap or refmap cannot decay-correct; empty
// for F-18.
std::string nuclide_warning(const Timing& t);

// The .blf text: line 1 "PLASMA <glucose>,<first start>,<last end> petimport"
// (minutes; glucose 0 when not given), then "time value" per sample.
std::string blf_text(const BloodCurve& c, std::optional<double> glucose, double start_min, double end_min);

// The 8-bit warning: the frames at the study's end whose reference mean is
// under 5 stored steps; empty when none is.
std::string coarse_reference_warning(const std::vector<double>& means, const Timing& t, double scale);

// The header's hist.aux_file: "nuclide C-11"; "none" when not known.
std::string nuclide_record(const Timing& t);

// The .txt text in refmap's reference layout, one record per frame in time
// order: number, label, duration (min), mid-frame time (min), four unused
// region columns (0), the reference value.
std::string reference_text(const std::vector<double>& means, const Timing& t);

// Stored values per KBq/cc for the whole study: the largest magnitude maps to
// 32766 (16 bits), the largest value to 255 (8 bits). Refuses values that
// are not finite, and an 8-bit study without a positive value.
Result<double> study_scale(const std::vector<float>& values, bool bits8, const std::string& source);

// A whole run.
struct Options {
    std::string image;
    std::string base; // empty: from the image name
    std::vector<std::string> blood; // the recordings of the scan, combined
    std::string ref_mask;
    std::optional<double> glucose;
    std::optional<int> ref_label;
    bool bits8 = false;
    DecayOption decay = DecayOption::unset;
    std::optional<double> injection_s; // --injection-start
    bidspet::ParentModel blood_model = bidspet::ParentModel::hill; // --blood-model
    bool accept_glucose = false, accept_tissue_ratio = false, ref_all_labels = false;
};

// The image's file name (no folder: the study is written where the program
// runs) without "_pet.nii[.gz]" or ".nii[.gz]".
std::string default_base(const std::string& image);
// Everything checked and converted, ready to be written.
struct Study {
    Options opt;
    Volume image;            // measured values in KBq/cc, not decay-corrected
    Timing timing;
    double scale = 1.0;      // stored values per KBq/cc
    std::optional<BloodCurve> blood;
    std::vector<double> reference; // per frame in time order, when a mask is given
    int mask_voxels = 0;
    std::vector<std::string> warnings;
};

// Reads and checks every input; nothing is written.
Result<Study> prepare(const Options& opt);

// The study's name, "<base>F": its frame pairs are named from it by
// frame_path (n from 1 in time order), its side files "<base>F.blf" and
// "<base>F.txt".
std::string study_base(const std::string& base);

// Writes the study as one set (FileSet): the frame pairs, the side files
// and the import record "<base>F.import" go into place together, or none of
// them. An import owns its base: the files an earlier import recorded there
// that this one does not write go with the same commit, and any other file
// of the study's shape (see import_shaped) stops it before anything is
// written. No output may be one of its inputs.
Status write(const Study& s);

// The import record: the names (without directory) of the files an import
// of base wrote, so that the next import of base knows them for its own.
std::string import_record(const std::string& base);
std::string import_record_text(const std::string& base, const std::vector<std::string>& names);
// The names a record holds; an error names the record and its line when the
// text is not one import_record_text writes for base.
Result<std::vector<std::string>> parse_import_record(const std::string& text, const std::string& base,
                                                     const std::string& source);
// Whether name (without directory) is one an import of base may write:
// "<stem>[<n>].hdr|.img", "<stem>.blf", "<stem>.txt" or "<stem>.import", the
// stem being base's name part followed by "F". Maps made from the study
// ("<stem>F_dvr", "f<stem>") are not: they stay.
bool import_shaped(const std::string& base, const std::string& name);
// What an import of base that writes `writes` does about the directory's
// entries, given the earlier import's record (nullopt: none): the entries to
// remove with its commit, or an error naming an entry of the study's shape
// that no earlier import wrote.
Result<std::vector<std::string>> earlier_import_files(const std::vector<std::string>& entries,
                                                      const std::string& base,
                                                      const std::vector<std::string>& writes,
                                                      const std::optional<std::vector<std::string>>& record);

} // namespace petimport
