// petmaps' steps: a BIDS-PET dataset found by its layout, each scan read
// through the shared BIDS-PET readers, decay-corrected to the injection,
// fitted voxel by voxel with a graphical method, and written as BIDS
// derivatives with their provenance; the group table of every scan's
// region values. Plain functions on values: nothing is printed here (the
// steps of a scan are told through a callback) and every refusal comes
// back as an Error naming the scan's file.
#pragma once

#include "bidspet.h"
#include "error.h"
#include "graphical.h"
#include "imageinfo.h"
#include "sidecar.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace petmaps {

// ---------------------------------------------------------------------------
// BIDS names and layout.

// A file name's entities ("sub-01_ses-fdg_trc-FDG_pet.nii.gz": sub 01, ses
// fdg, trc FDG), its suffix ("pet") and extension (".nii.gz"); nullopt for a
// name that is not of that shape (a part without "key-value", an empty key
// or value, no suffix).
struct Entities {
    std::vector<std::pair<std::string, std::string>> pairs; // in the name's order
    std::string suffix, extension;
    // The value of key, "" when the name has none.
    std::string get(const std::string& key) const;
};
std::optional<Entities> parse_entities(const std::string& name);

// One PET image of the dataset.
struct Scan {
    std::string subject, session; // labels without "sub-" and "ses-"; session "" when none
    std::string dir;              // relative to the dataset: "sub-01/ses-fdg/pet"
    std::string image;            // its file name: "sub-01_ses-fdg_trc-FDG_pet.nii.gz"
    std::string name;             // the entities: "sub-01_ses-fdg_trc-FDG"
    Entities entities;
};

// Which scans are mapped: labels with or without their prefix; empty lists
// take every one; the tracer compared without regard to case.
struct Selection {
    std::vector<std::string> participants, sessions;
    std::string tracer;
};

// Every sub-*/[ses-*/]pet/*_pet.nii[.gz] of the dataset that the selection
// keeps, in the order of subject, session and name. Refused: a participant
// or session asked for that the dataset does not have, or no scan at all.
Result<std::vector<Scan>> find_scans(const std::string& bids_dir, const Selection& sel);

// The blood recordings of a scan: every *_recording-*_blood.tsv beside its
// image whose entities besides "recording" are the image's, relative to the
// dataset, in name order (none: empty).
std::vector<std::string> find_bloods(const std::string& bids_dir, const Scan& s);

// A segmentation and its labels table.
struct SegFiles {
    std::string image, labels;
};
// --seg as a derivatives folder or as a pattern holding {subject} (and
// {session}); see docs/behaviour.md. Refused: no segmentation, several that
// the scan's entities do not tell apart, no labels table.
Result<SegFiles> find_segmentation(const std::string& seg, const Scan& s);

// A labels table (columns "index" and "name"), in the table's order.
struct Label {
    int index;
    std::string name;
};
Result<std::vector<Label>> read_labels(const sidecar::Table& t);
// The label named by --ref-region: its index, else its name (case ignored
// when no name matches exactly).
Result<Label> find_label(const std::vector<Label>& labels, const std::string& which, const std::string& source);

// Glucose (mg/dL) of a participant from participants.tsv's column, with its
// units from participants.json (NAME.Units, "mg/dL" when not given, or
// "mmol/L", times 18.016); nullopt for a participant not in the table or
// a value of n/a.
inline constexpr double mg_dl_per_mmol_l = 18.016;
Result<std::optional<double>> participant_glucose(const sidecar::Table& participants,
                                                  const std::optional<sidecar::JsonObject>& described,
                                                  const std::string& column, const std::string& subject);

// ---------------------------------------------------------------------------
// The maps of a model and what is written of them.

struct Param {
    const char* desc;     // the desc- entity: "ki"
    const char* quantity; // "Ki"
    const char* units;    // "1/min"
};
// The params of a model in their order: slope, its standard error,
// intercept, R²; patlak with glucose adds MRGlu.
std::vector<Param> model_params(kinetics::graphical::Model m, bool mrglu);

// MRGlu (mg/100g/min) from Ki (1/min), glucose (mg/dL) and the lumped
// constant, per gram of brain (kinetics' tissue density).
double mrglu(double ki, double glucose_mg_dl, double lumped_constant);

// A voxel's label in a segmentation, or 0 when it has none (0, not finite,
// not whole).
int voxel_label(float l);

// One row of a region table: the region's fitted voxels (those whose maps
// are finite) and the mean of each map over them (NaN when there is none).
struct Region {
    Label label;
    long voxels = 0;
    std::vector<double> means;
    std::string tstar_warning; // tstar_warning()'s text for the region
};
// A row for every label of the table present in the segmentation, then one
// for each label present that the table does not name ("label-N"), by index.
// maps[p][v]: param p at voxel v of the segmentation's grid.
std::vector<Region> region_means(const std::vector<Label>& labels, const std::vector<float>& seg,
                                 const std::vector<const float*>& maps);

// A region's time-activity curve: the mean of each frame over all its
// voxels (decay-corrected, kBq/mL, frames in time order), in
// region_means' order of rows.
struct RegionCurve {
    Label label;
    long voxels = 0;
    std::vector<double> mean;
};
// frames: frame f of voxel v at frames[f * seg.size() + v].
std::vector<RegionCurve> region_curves(const std::vector<Label>& labels, const std::vector<float>& seg,
                                       const float* frames, std::size_t frame_count);

// The region TSV: region, index, voxels, a column per param (%.6g, n/a
// where no voxel was fitted), tstar_warning (tabs and line ends as blanks).
std::string region_tsv(const std::vector<Region>& rows, const std::vector<Param>& params);

// A region's warning when the fit frames of s start before its plot's
// earliest linear start, or when no start is linear; "" otherwise.
std::string tstar_warning(const kinetics::graphical::Setup& s, double tstar_min,
                          const kinetics::graphical::TStarCheck& c);

// What a map's sidecar says of how it was made.
struct Provenance {
    kinetics::graphical::Model model = kinetics::graphical::Model::patlak;
    double tstar_min = 0;
    std::vector<int> frames_used;               // from 1, in time order
    std::vector<double> start_s, duration_s;    // every frame, from the injection
    double half_life_s = 0;
    std::optional<double> lumped_constant, glucose;
    std::string glucose_source;
    std::optional<Label> reference;
    std::optional<double> k2prime;
    // Plasma models: the blood recordings (BIDS URIs), the merge rule, the
    // plasma-to-whole-blood ratio used (nullopt: none), the parent-fraction
    // model and its fitted parameters.
    std::vector<std::string> blood_recordings;
    std::string blood_merge;
    std::optional<double> plasma_ratio;
    bidspet::ParentModel parent_model = bidspet::ParentModel::none;
    std::vector<std::pair<std::string, double>> parent_parameters;
    std::vector<std::string> sources;           // BIDS URIs
    std::string command_line;
};
// The sidecar of one map: Quantity, Units, then the provenance.
std::string map_sidecar(const Provenance& p, const Param& param);

// The derivative dataset's dataset_description.json for the raw dataset at
// an absolute path.
std::string dataset_description(const std::string& bids_abs);
// A path with characters outside the unreserved set and "/" written as
// %XX, as a URI's path; a file URI of an absolute path.
std::string url_path(const std::string& path);
std::string file_uri(const std::string& abs_path);
// "bids:raw:<path>" for a path inside the dataset, else its file URI; both
// absolute.
std::string source_uri(const std::string& bids_abs, const std::string& abs_path);

// ---------------------------------------------------------------------------
// A scan mapped.

struct Options {
    kinetics::graphical::Model model = kinetics::graphical::Model::patlak;
    double tstar_min = 0;
    double tstar_tolerance = 0.1;       // --tstar-tolerance
    std::string seg;                    // --seg; "" for none
    std::string ref_region;             // --ref-region
    double k2prime = 0;
    std::string glucose_column;         // --glucose-column
    std::optional<double> glucose;      // --glucose
    double lumped_constant = 0.65;
    bidspet::DecayOption decay = bidspet::DecayOption::unset;
    bool accept_glucose = false, accept_tissue_ratio = false;
    bidspet::ParentModel blood_model = bidspet::ParentModel::hill; // --blood-model
    std::string command_line;
};

// What a scan's quality-control page shows of it, gathered while it is
// mapped: the frames' midpoints and fit frames, each region's curve with
// its plot and fit, the input, the blood curve and the warnings.
struct ScanQC {
    kinetics::graphical::Setup setup;           // the model, midpoints, input and fit frames
    double tstar_min = 0;
    std::vector<RegionCurve> regions;           // with --seg
    std::vector<kinetics::graphical::Plot> plots; // per region
    std::vector<kinetics::graphical::TStarCheck> tstar_checks; // per region
    std::optional<Label> reference;
    std::optional<bidspet::BloodCurve> blood;
    std::vector<std::string> warnings;
};

// The outputs of a scan's model: OUT/<dir>/<name>_model-<m>_...
std::string output_dir(const std::string& out_dir, const Scan& s);
std::string output_prefix(const Scan& s, kinetics::graphical::Model m);

// What map_scan tells as it goes: each step as it is done, each warning
// (a line), and, when given, the voxel loop's progress (voxels fitted of
// all, told from the fitting threads as each share of voxels is done).
using Step = std::function<void(const std::string& line)>;
struct Tell {
    Step step, warning;
    std::function<void(std::size_t done, std::size_t total)> voxels;
};

// Reads, fits and writes one scan (bids_dir and out_dir absolute), its
// files put in place as one set; threads share its voxels. On a refusal
// nothing of the scan's maps is written; the caller records it with
// write_failure.
Status map_scan(const std::string& bids_dir, const std::string& out_dir, const Scan& s, const Options& o,
                int threads, const Tell& tell);
// <name>_model-<m>_failed.json ({"Message": ...}) in the scan's folder, in
// place of its earlier outputs of the model.
Status write_failure(const std::string& out_dir, const Scan& s, kinetics::graphical::Model m,
                     const std::string& message);

// ---------------------------------------------------------------------------
// The group step.

// One scan's outcome as the group step finds it in OUT.
struct ScanOutcome {
    std::string subject, session, name; // as in Scan
    std::string message;                // a failed scan's; "" when mapped
    std::vector<std::string> columns;   // the region TSV's param columns
    std::vector<std::vector<std::string>> rows; // its rows, cells as written
};
// The outcomes of a model in out_dir (every <name>_model-<m>_regions.tsv and
// _failed.json of a sub-*/[ses-*/]pet folder), in the order of subject,
// session and name. With a subject, only that subject's folder is read (its
// page does not depend on files other runs are replacing).
Result<std::vector<ScanOutcome>> read_outcomes(const std::string& out_dir, kinetics::graphical::Model m,
                                               const std::string& subject = "");
// The models of which out_dir (or a subject's folder of it) holds outcomes.
std::vector<kinetics::graphical::Model> models_found(const std::string& out_dir, const std::string& subject = "");
// The group table: participant_id, session (n/a when none), scan, status,
// message, region, index, voxels, then the model's params; a failed scan is
// one row.
std::string group_tsv(const std::vector<ScanOutcome>& outcomes, kinetics::graphical::Model m);
// "group_model-<m>_regions.tsv"
std::string group_name(kinetics::graphical::Model m);

} // namespace petmaps
