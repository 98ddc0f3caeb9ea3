// petimport's steps: a BIDS-PET NIfTI image with its JSON sidecar (and,
// optionally, a blood table and a reference mask) checked and turned into the
// suite's study, one ANALYZE pair per frame as ieetrans writes them, with the
// blood (.blf) and reference (.txt) files kinmap and refmap read. Nothing is
// printed here; every refusal comes back as an Error naming the file and field.
#pragma once

#include "constants.h"
#include "error.h"
#include "imageinfo.h"
#include "sidecar.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace petimport {

// Plasma density (g/mL): kinmap multiplies the blood file's values by it.
inline constexpr double plasma_density = kinetics::plasma_density_g_per_ml;

struct Nuclide {
    std::string name;     // "F-18"
    double half_life_min; // minutes
};

// The radionuclides petimport knows, with their evaluated half-lives.
std::span<const Nuclide> nuclide_table();

// A PET radionuclide from its name as sidecars write it ("18F", "F18",
// "F-18", "[18F]", case ignored); nullopt when not in the table.
std::optional<Nuclide> find_nuclide(const std::string& text);
// The table's entry whose half-life (s) is within 0.5% of the given one.
std::optional<Nuclide> nuclide_by_half_life(double half_life_s);

// What the user said of the decay state (--decay-corrected).
enum class DecayOption { unset, yes, no };

// Bounds of what a sidecar or blood table may hold; beyond them a value is a
// fault of the file, not of a study, and would zero or overflow what is
// written.
inline constexpr double max_time_s = 100 * 3600.0;      // header start "hh:mm:ss" up to 99:59:59
inline constexpr double min_frame_s = 1.0;              // dim[5] holds whole seconds
inline constexpr double min_half_life_s = 10.0, max_half_life_s = 1e8;
inline constexpr double min_decay_factor = 1e-6, max_decay_factor = 1e6;
inline constexpr double max_plasma_kbq_ml = 1e6;        // 1 GBq/mL; keeps each .blf line short

// The injection on the sidecar's time axis (s from "TimeZero"): the
// command line's --injection-start, else "InjectionStart", else 0 when
// "ScanStart" is given and is not 0 (TimeZero is then the injection, as BIDS
// has it the scan start or the injection); otherwise it cannot be known and
// is refused. source names where it came from.
struct Injection {
    double s = 0.0;
    std::string source;
};
Result<Injection> injection_time(const sidecar::JsonObject& j, std::optional<double> given);

// The frames' timing, units and decay state as the sidecar gives them.
struct Timing {
    std::vector<double> start_s, duration_s; // from the injection, in the image's frame order
    Injection injection;                     // on the sidecar's axis
    std::vector<int> order;                  // time order: order[n] is a frame of the image
    double to_kbq = 1.0;                     // image units -> kBq/mL
    std::string units;                       // as written
    bool corrected = false;
    std::string decay_source;                // the field (or option) that stated the state
    std::optional<double> ref_s;             // reference time of the correction
    std::vector<double> undo;                // per image frame: divide by it (1: not corrected)
    std::string factor_source;               // the sidecar field whose factors are undone, if any
    std::optional<Nuclide> nuclide;
    std::optional<double> half_life_s;       // the one used to undo the correction
};

// Reads and checks FrameTimesStart, FrameDuration, Units and the decay state
// (BIDS-PET ImageDecayCorrected, ImageDecayCorrectionTime, TracerRadionuclide,
// DecayCorrectionFactor; or dcm2niix's DecayCorrection, DecayFactor,
// RadionuclideHalfLife) for an image of the given number of frames. Times
// come back from the injection (injection_time); a scanner's factors are
// undone as given, and a sidecar's RadionuclideHalfLife is the half-life used.
Result<Timing> read_timing(const sidecar::JsonObject& j, int frames, DecayOption opt,
                           std::optional<double> injection = std::nullopt);

// The warning for frames that kinmap or refmap cannot decay-correct; empty
// for F-18.
std::string nuclide_warning(const Timing& t);

// kBq/mL (KBq/cc) per unit of a BIDS unit text ("Bq/mL", "kBq/mL", "MBq/mL",
// dcm2niix's "BQML"); nullopt when unknown.
std::optional<double> kbq_per_unit(const std::string& units);

// A plasma curve in kinmap's raw-curve units: minutes from the injection,
// KBq per gram.
struct BloodCurve {
    std::vector<double> t_min, kbq_per_g;
    bool parent = false;       // the parent fraction applied
    double peak_kbq_ml = 0.0;  // the largest total plasma value
    int before_injection = 0;  // samples of 0 before the injection, left out
};

struct BloodOptions {
    double injection_s = 0.0;  // on the table's time axis (s from TimeZero)
    bool parent_fraction = true;
};

// The BIDS blood table's time (s from TimeZero) and plasma_radioactivity
// columns, with the units from its JSON sidecar; rows whose plasma value is
// n/a are left out. With metabolite_parent_fraction (and parent_fraction) the
// parent plasma: each plasma value times the fraction interpolated linearly at
// its time (held at the first and last measured fraction beyond them).
Result<BloodCurve> read_blood(const sidecar::Table& t, const sidecar::JsonObject& j, const BloodOptions& o = {});

// Plausibility of the inputs; each refusal names the value, the likely cause
// and the option that takes the value as given.
// Glucose (mg/dL) within 40..400.
Status check_glucose(double mg_dl);
// Peak tissue (image, kBq/mL) over peak plasma (kBq/mL) within 0.002..50.
inline constexpr double min_tissue_ratio = 0.002, max_tissue_ratio = 50.0;
Status check_tissue_ratio(double tissue_kbq_ml, double plasma_kbq_ml, const std::string& image,
                          const std::string& blood);
// A mask: every voxel finite, and (without a label) no more than one label
// unless all_labels.
Status check_mask(const Volume& mask, std::optional<int> label, bool all_labels, const std::string& mask_name);

// The .blf text: line 1 "PLASMA <glucose>,<first start>,<last end> petimport"
// (minutes; glucose 0 when not given), then "time value" per sample.
std::string blf_text(const BloodCurve& c, std::optional<double> glucose, double start_min, double end_min);

// The mean of each frame over the mask's voxels (of label, or non-zero).
// The mask must share the image's grid; the error names the mask file.
Result<std::vector<double>> reference_means(const Volume& image, const Volume& mask, std::optional<int> label,
                                            const std::string& mask_name);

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
    std::string blood, ref_mask;
    std::optional<double> glucose;
    std::optional<int> ref_label;
    bool bits8 = false;
    DecayOption decay = DecayOption::unset;
    std::optional<double> injection_s; // --injection-start
    bool parent_fraction = true;       // off: --no-parent-fraction
    bool accept_glucose = false, accept_tissue_ratio = false, ref_all_labels = false;
};

// The image's file name (no folder: the study is written where the program
// runs) without "_pet.nii[.gz]" or ".nii[.gz]".
std::string default_base(const std::string& image);
// The sidecar beside a file: its name with ".nii[.gz]" or ".tsv" replaced by ".json".
std::string json_path(const std::string& path);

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
