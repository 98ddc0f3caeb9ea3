// The BIDS-PET readers: a PET image's sidecar (frame timing, units, decay
// state, radionuclide, injection), its blood recording and the plausibility
// checks of what they hold, as petimport and petmaps both read them. Plain
// functions on values; every refusal comes back as an Error naming the file
// and field, nothing is printed.
#pragma once

#include "constants.h"
#include "error.h"
#include "imageinfo.h"
#include "sidecar.h"

#include <optional>
#include <utility>
#include <span>
#include <string>
#include <vector>

namespace bidspet {

// Plasma density (g/mL): kinmap multiplies the blood file's values by it.
inline constexpr double plasma_density = kinetics::plasma_density_g_per_ml;

struct Nuclide {
    std::string name;     // "F-18"
    double half_life_min; // minutes
};

// The radionuclides known here, with their evaluated half-lives.
std::span<const Nuclide> nuclide_table();

// A PET radionuclide from its name as sidecars write it ("18F", "F18",
// "F-18", "[18F]", case ignored); nullopt when not in the table.
std::optional<Nuclide> find_nuclide(const std::string& text);
// The table's entry whose half-life (s) is within 0.5% of the given one.
std::optional<Nuclide> nuclide_by_half_life(double half_life_s);

// What the user said of the decay state (--decay-corrected).
enum class DecayOption { unset, yes, no };
// "yes" or "no"; nullopt for any other text.
std::optional<DecayOption> decay_option_from_name(const std::string& text);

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

// kBq/mL (KBq/cc) per unit of a BIDS unit text ("Bq/mL", "kBq/mL", "MBq/mL",
// dcm2niix's "BQML"); nullopt when unknown.
std::optional<double> kbq_per_unit(const std::string& units);

// How the parent fraction is applied to the plasma (docs/conventions.md
// gives each formula): hill, f(t) = 1 - a t^b / (c + t^b); exponential,
// f(t) = 1 - a + a exp(-b t); both fitted to the measured fractions (t in
// minutes from the injection, f = 1 before it); linear, the measured
// fractions interpolated linearly and held beyond the first and last; none,
// the total plasma.
enum class ParentModel { hill, exponential, linear, none };
const char* parent_model_name(ParentModel m);
std::optional<ParentModel> parent_model_from_name(const std::string& name);

// A fitted parent-fraction model: its parameters by name, in the
// formula's order, and the root mean square of its residuals.
struct ParentFit {
    ParentModel model = ParentModel::hill;
    std::vector<std::pair<std::string, double>> parameters;
    double rms = 0.0;
    // The model's fraction at t minutes from the injection.
    double at(double t_min) const;
};
// The least-squares fit of hill or exponential to fractions at times (min
// from the injection), by a Nelder-Mead search within the parameters'
// bounds (docs/conventions.md, "Blood"). Refused: another model, times and
// fractions of different counts or not numbers, fewer fractions than the
// model's parameters and one, a search that does not settle, b or t50 at
// its limit.
Result<ParentFit> fit_parent_fraction(ParentModel m, const std::vector<double>& t_min, const std::vector<double>& f);

// One blood recording as read: every row of the table with its time, values
// in kBq/mL, NaN where the row has none.
struct BloodSamples {
    std::string source;                         // the table's path
    std::vector<double> t_s;                    // the table's times, s from TimeZero
    std::vector<double> t_min;                  // the same, min from the injection
    std::vector<double> whole_blood, plasma;    // kBq/mL
    std::vector<double> parent_fraction;        // 0..1
};

// A plasma curve: minutes from the injection, kBq/mL as BIDS has it, and in
// kinmap's raw-curve units, KBq per gram; with what went into it.
struct BloodCurve {
    std::vector<double> t_min, kbq_ml, kbq_per_g;
    bool parent = false;       // the parent fraction applied
    double peak_kbq_ml = 0.0;  // the largest total plasma value
    int before_injection = 0;  // samples of 0 before the injection, left out

    // For a figure: every recording's samples, in the order given, and at
    // t_min the total plasma and the parent fraction applied (1: none).
    std::vector<BloodSamples> recordings;
    std::vector<double> plasma_kbq_ml, parent_fraction;
    // The choices made: the merge rule, the plasma-to-whole-blood ratio used
    // for samples of whole blood only (nullopt: none), the parent-fraction
    // model applied (none when no fraction was measured) and its fit
    // (hill, exponential), each in a line of text.
    std::string merge;
    std::optional<double> plasma_ratio;
    std::string plasma_text;
    ParentModel model = ParentModel::none;
    std::optional<ParentFit> fit;
    std::string parent_text;
};

struct BloodOptions {
    double injection_s = 0.0;  // on the tables' time axis (s from TimeZero)
    ParentModel model = ParentModel::hill;
};

// A BIDS blood table with its JSON sidecar.
struct BloodTable {
    sidecar::Table table;
    sidecar::JsonObject json;
};
// The table at a path and the sidecar beside it (json_path).
Result<BloodTable> read_blood_table(const std::string& tsv);

// The plasma curve of a scan's blood recordings (see docs/conventions.md,
// "Blood"). Each table's time (s from TimeZero) with plasma_radioactivity
// and/or whole_blood_radioactivity, units from its sidecar, and
// metabolite_parent_fraction where measured. With several recordings the
// one of most samples (the autosampler) gives the curve up to its last
// sample, the others' samples after it; a recording without plasma values
// gives plasma as whole blood times the mean plasma-to-whole-blood ratio of
// the samples that measured both. The parent fraction of every recording,
// with the model of the options, multiplies each sample. Rows whose value is
// n/a in a recording that measured plasma are left out.
Result<BloodCurve> read_blood(const std::vector<BloodTable>& tables, const BloodOptions& o = {});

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

// A mask (one volume) on the image's grid: the same dimensions and voxel
// sizes, and the same placement where both have an affine; the error names
// the mask file.
Status check_grid(const Volume& image, const Volume& mask, const std::string& mask_name);

// The mean of each frame over the mask's voxels (of label, or non-zero).
// The mask must share the image's grid; the error names the mask file.
Result<std::vector<double>> reference_means(const Volume& image, const Volume& mask, std::optional<int> label,
                                            const std::string& mask_name);

// A NIfTI file's name without ".nii.gz" or ".nii".
std::string nifti_stem(const std::string& path);
// The sidecar beside a file: its name with ".nii[.gz]" or ".tsv" replaced by ".json".
std::string json_path(const std::string& path);

} // namespace bidspet
