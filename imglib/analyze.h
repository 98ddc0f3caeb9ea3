// ANALYZE 7.5 header record, header reader and writers, plane reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ondisk.h"

// The 348-byte on-disk record, little-endian, laid out exactly as stored and
// copied to and from disk as one block (see ondisk.h).
// Comments give each field's byte offset and the suite's use of it.
struct header_key {
    int32_t sizeof_hdr;    //   0  348
    char data_type[10];    //   4  "dsr"
    char db_name[18];      //  14  source label ("KELM GE-IEE", "GENESIS")
    int32_t extents;       //  32  0
    int16_t session_error; //  36  not written
    char regular;          //  38  'r'
    char hkey_un0;         //  39  '0'
};

struct image_dimension {
    int16_t dim[8];        //  40  [0]=4, [1..3]=x,y,z, [4]=volumes, [5]=frame duration (s)
    char vox_units[4];     //  56  "mm\0\0"
    char cal_units[8];     //  60  zeros
    int16_t unused1;       //  68  0
    int16_t datatype;      //  70  2 x bytes per voxel (2, 4; read also 8, 16, 64)
    int16_t bitpix;        //  72  8 x bytes per voxel
    int16_t dim_un0;       //  74  0
    float pixdim[8];       //  76  [1],[2] in-plane voxel size, [3] plane spacing (mm)
    float vox_offset;      // 108  0
    float funused1;        // 112  scale factor: physical = stored x funused1
    float funused2;        // 116
    float funused3;        // 120
    float cal_max;         // 124
    float cal_min;         // 128
    float compressed;      // 132
    float verified;        // 136
    int32_t glmax;         // 140  largest stored voxel value
    int32_t glmin;         // 144  smallest stored voxel value
};

struct data_history {
    char descrip[80];      // 148  free text
    char aux_file[24];     // 228  "none"
    char orient;           // 252  '0'
    char originator[10];   // 253  three int16: origin x, y, z (voxels)
    char generated[10];    // 263  actual frame start time (clock)
    char scannum[10];      // 273  empty
    char patient_id[10];   // 283  subject identifier
    char exp_date[10];     // 293  scan date
    char exp_time[10];     // 303  frame start relative to scan start
    char hist_un0[3];      // 313  not written
    int32_t views;         // 316  not written
    int32_t vols_added;    // 320
    int32_t start_field;   // 324
    int32_t field_skip;    // 328
    int32_t omax, omin;    // 332, 336
    int32_t smax, smin;    // 340, 344  smin's bytes double as the NIfTI-1 type tag
};

struct dsr {
    header_key hk;
    image_dimension dime;
    data_history hist;
};

static_assert(sizeof(dsr) == 348, "ANALYZE header must be 348 bytes");
static_assert(offsetof(dsr, hk.db_name) == 14);
static_assert(offsetof(dsr, hk.extents) == 32);
static_assert(offsetof(dsr, hk.session_error) == 36);
static_assert(offsetof(dsr, hk.regular) == 38);
static_assert(offsetof(dsr, dime.dim) == 40);
static_assert(offsetof(dsr, dime.vox_units) == 56);
static_assert(offsetof(dsr, dime.datatype) == 70);
static_assert(offsetof(dsr, dime.bitpix) == 72);
static_assert(offsetof(dsr, dime.pixdim) == 76);
static_assert(offsetof(dsr, dime.vox_offset) == 108);
static_assert(offsetof(dsr, dime.funused1) == 112);
static_assert(offsetof(dsr, dime.glmax) == 140);
static_assert(offsetof(dsr, dime.glmin) == 144);
static_assert(offsetof(dsr, hist.descrip) == 148);
static_assert(offsetof(dsr, hist.aux_file) == 228);
static_assert(offsetof(dsr, hist.orient) == 252);
static_assert(offsetof(dsr, hist.originator) == 253);
static_assert(offsetof(dsr, hist.generated) == 263);
static_assert(offsetof(dsr, hist.patient_id) == 283);
static_assert(offsetof(dsr, hist.exp_date) == 293);
static_assert(offsetof(dsr, hist.exp_time) == 303);
static_assert(offsetof(dsr, hist.hist_un0) == 313);
static_assert(offsetof(dsr, hist.views) == 316);
static_assert(offsetof(dsr, hist.smin) == 344);

// The header last read (r_headinfo) and written back by the update writer.
extern thread_local constinit dsr Ahdr;

// The one rule that names a study's files: frame n (from 1) of a study of
// frames frames is "<base>.<ext>" when there is one frame, else
// "<base><n>.<ext>".
std::string frame_path(const std::string& base, int n, int frames, const char* ext);

// Run-wide number of frames of the older programs (kinmap, refmap, anapng),
// set once before their first read: the legacy readers below name their
// files by it.
extern thread_local constinit int run_frames;

// frame_path of a study of run_frames frames.
std::string frame_path(const std::string& base, int n, const char* ext);

// Reads the header at path into h only, with the reader's messages on
// failure. 0, or -1.
int r_framehdr(const std::string& path, dsr& h);
// The same for frame n of study base (of run_frames frames).
int r_framehdr(const std::string& base, int n, dsr& h);

// A frame's width, height and planes as its header gives them. The frames
// of one study must share them: the programs lay out their sums and outputs
// by the first frame's.
struct FrameGeometry {
    int wid = 0, hgt = 0, planes = 0;
    long n() const { return static_cast<long>(wid) * hgt; }
    bool operator==(const FrameGeometry&) const = default;
};
inline FrameGeometry frame_geometry(const dsr& h) { return {h.dime.dim[1], h.dime.dim[2], h.dime.dim[3]}; }

// Reads the header of frame n of study base into Ahdr and fills imhdr's
// geometry; prints the summary when trace is set. 0, or -1.
int r_headinfo(const std::string& base, int n, bool trace);

// Which summary the update writer prints.
enum class HdrEcho {
    range, // kinmap: global max, global min, scale factor
    dims   // refmap: dimensions, bits, range, voxel size, scale factor
};

class OutFile;

// Update form: writes Ahdr as last read, with imhdr's Wid, Hgt, ScnTim,
// DatSiz and the caller's plane count, scale factor and range, into an
// output the caller opened and commits (after its image). 0, or -1.
int w_headinfo(OutFile& out, int planes, double scale, int glmax, int glmin, HdrEcho echo);
// The same, written to path through a temporary and put in place at once.
int w_headinfo(const std::string& path, int planes, double scale, int glmax, int glmin, HdrEcho echo);

// New-header form: a fresh record from the fill value, the frame's geometry
// and times (NewFrame) and these values of the converter.
struct NewHdr {
    std::string path;       // header path, see frame_path
    int planes = 1;
    double plane_cm = 0.0;  // plane spacing, cm
    // Pixel height, cm, for pixels that are not square (pixdim[2]); 0: the
    // pixels are NewFrame::cm_pix square.
    float pix_hgt_cm = 0.0f;
    double scale_div = 1.0; // funused1 = 1 / scale_div
    int glmax = 0, glmin = 0;
    std::string db_name;    // source label
    std::string descrip;
    std::string patient_id; // the output base name
    std::string aux_file = "none"; // hist.aux_file (24 characters)
    // Clock time "hh:mm:ss" at which the scan started; when set, imhdr.Tim
    // (the frame's start relative to it) becomes the frame's clock start time,
    // stored in generated. Empty: generated stays empty.
    std::string scan_start;
    // Prints the path first and the scale and range after the record is built.
    bool echo_summary = false;
};

// What a new header takes of its frame: width, height, bytes per voxel,
// pixel width (cm), duration (s), exp_date and exp_time (the frame's start
// relative to the scan's, "hh:mm:ss").
struct NewFrame {
    int wid = 0, hgt = 0, datsiz = 2;
    float cm_pix = 0.0f;
    int scn_tim = 0;
    std::string exp_date, exp_time;
};

// The fresh record of h and frame; it prints nothing and ignores h's
// scan_start and echo_summary, which belong to the writers below.
dsr new_record(const NewHdr& h, const NewFrame& frame);

// The writers below take the frame from imhdr's Wid, Hgt, DatSiz, CmPix,
// ScnTim, Asn and Tim; with scan_start set, imhdr.Tim becomes the frame's
// clock start.
// Writes a new header into an output the caller opened for h.path and
// commits (after its image); 0, or -1.
int w_headinfo(const NewHdr& h, OutFile& out);
// The same, written to h.path through a temporary and put in place at once.
int w_headinfo(const NewHdr& h);
// The same into an open stream (an OutFile's), left open; h.path names the
// header in the printout and messages. 0, or -1.
int w_headinfo(const NewHdr& h, std::FILE* f);

// Seconds of a clock text "hh:mm:ss" (hours not limited to a day), printed as
// "Time: ..."; -1, with a message, when the text is not of that form.
int time_secs(const char* text);

// ---------------------------------------------------------------------------
// Plane reader.

// Scale factor of the plane read last: the header's funused1 as adjusted by
// the conversion to 16-bit values (physical = stored x plane_scale). It
// belongs to the plane in the shared image buffer and is kept beside it.
extern thread_local constinit double plane_scale;

enum class PlaneForm {
    full,   // honours bitpix and datatype, converts to 16-bit, prints a trace
    byte,   // every study read as unsigned 8-bit data, no trace
    values  // as full, without the trace (errors are still said)
};

// Reads plane nz (from 0) of frame n of study base into img_buf as 16-bit
// values and takes its range with show_range. 0, or -1. The byte and values
// forms put the values into dst instead when it is given (Wid x Hgt values),
// so that a caller that keeps planes side by side reads each straight into
// its place.
int r_anazn(const std::string& base, int nz, int n, PlaneForm form = PlaneForm::full, int16_t* dst = nullptr);
// The byte form with the plane's bytes kept as they are, into dst (Wid x Hgt
// bytes), for a reader of 8-bit data that needs no 16-bit copy.
int r_anazn(const std::string& base, int nz, int n, uint8_t* dst);

// True for the stored types the conversion to 16-bit takes (datsiz, datatype).
bool short_type_ok(int datsiz, int type);

// Converts count voxels of buf in place to signed 16-bit values; datsiz and
// scale are updated. Returns count, or -1 for an unsupported datsiz/type pair.
long cnv_short(void* buf, long count, int& datsiz, int type, double& scale);
