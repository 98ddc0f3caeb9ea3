// petmaps' quality control: a scan's figures, drawn while its data are in
// memory, and its record <prefix>qc.json; the participant and group pages,
// assembled from what OUT holds. Plain functions; nothing prints.
#pragma once

#include "maps.h"
#include "mapfigure.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

class FileSet;

namespace petmaps {

// ---------------------------------------------------------------------------
// Figures.

// The patient's sides at the edges of a plane's picture (columns to the
// right, rows upwards), from the image's affine (sform before qform; NIfTI's
// x runs to the patient's right): of the picture's two axes and the planes',
// the one whose direction lies most nearly along x carries "L" and "R" at
// its ends. None when the planes' axis does (sagittal planes) or the affine
// is not known.
plot::EdgeMarks side_marks(const std::optional<Affine>& affine);

// The planes (from 1) a map's montage shows: every nth, n the least that
// keeps them at most kMontagePlanes, the selection centred in the volume.
inline constexpr int kMontagePlanes = 12;
std::vector<int> montage_planes(int planes);

// A montage's window: these fractions of the map's finite voxels.
inline constexpr double kWindowLow = 0.01, kWindowHigh = 0.99;

// What the blood figure draws, on one time axis (min from the injection):
// activity (kBq/mL) in one panel, fractions (0 to 1) in another.
struct BloodSeries {
    std::string label;
    std::vector<double> t_min, value;
    bool marks = false, line = true; // each point marked; the points joined
    bool fraction = false;           // of the fraction panel
};
struct BloodView {
    std::vector<BloodSeries> series;
    std::vector<std::string> notes;
};
// The blood as the fits took it: every recording's samples (whole blood,
// plasma, parent fraction), the total plasma and parent fraction used at
// the merged times (a fitted model drawn smooth), and the input through
// them (linear between them, from 0 at the injection).
BloodView blood_view(const bidspet::BloodCurve& b);

// A param's heading: its quantity with its units ("Ki (1/min)"; "R2").
std::string param_heading(const Param& p);

// A figure of a scan: its file name (in the figures folder), its kind
// ("montage-ki", "tacs", "plot-3", "blood") and a caption.
struct Figure {
    std::string file, kind, caption;
};

// OUT/sub-<label>/figures
std::string figures_dir(const std::string& out_dir, const Scan& s);

// Draws the scan's figures and adds each as a PNG file <prefix><kind>.png
// to the set (its folder: figures_dir): a montage per map (maps[p] is
// params[p] on the grid of info), the region curves with the input, each
// region's plot and the blood. The error names the file.
Result<std::vector<Figure>> write_figures(FileSet& set, const std::string& dir, const std::string& prefix,
                                          const Scan& s, const ScanQC& qc, const std::vector<Param>& params,
                                          const std::vector<std::vector<float>>& maps, const ImageInfo& info);

// ---------------------------------------------------------------------------
// A scan's record.

// A map summarised over its finite voxels within the segmentation's labels
// (every voxel without a segmentation): the median and the 5th and 95th
// percentiles; for R², the fraction below kR2Threshold.
inline constexpr double kR2Threshold = 0.9;
struct MapSummary {
    std::string desc, quantity, units;
    long voxels = 0;
    double median = NAN, p5 = NAN, p95 = NAN;
    std::optional<double> below;
};
MapSummary summarise(const Param& p, const std::vector<float>& map, const std::vector<float>* seg);

// <prefix>qc.json: the scan, model and input, t* and the fit frames, the
// warnings, the summaries, each region curve's fit and the figures.
std::string qc_json(const Scan& s, const ScanQC& qc, const std::vector<Param>& params,
                    const std::vector<MapSummary>& summaries, const std::vector<Figure>& figures);

// ---------------------------------------------------------------------------
// Pages.

// The text with &, <, >, " and ' as HTML's character references.
std::string html_escape(const std::string& s);

// A robust outlier rule across participants: a value lies more than
// kOutlierScale robust standard deviations from the median, the deviation
// 1.4826 x the median absolute deviation (MAD), or where that is 0,
// 1.2533 x the mean absolute deviation from the median. Values that are
// not finite are never flagged and do not count; fewer than
// kOutlierMinimum flag none (of fewer, the deviation says little).
inline constexpr double kOutlierScale = 3.0;
inline constexpr std::size_t kOutlierMinimum = 5;
std::vector<bool> outliers(const std::vector<double>& values);

// "sub-<label>.html"
std::string participant_page_name(const std::string& subject);
// The participant's page from OUT's records of every model: each scan's
// failure or its fit, warnings, summaries, region values and figures.
Result<std::string> participant_page(const std::string& out_dir, const std::string& subject);
// The group page: every scan of every model with its region values, the
// outliers and failures flagged, linked to the participants' pages.
Result<std::string> group_page(const std::string& out_dir);

} // namespace petmaps
