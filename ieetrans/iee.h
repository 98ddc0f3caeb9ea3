// GE IEE image sets: lines and records, the image fields ieetrans uses, the
// plane and frame assignment, and the reader that brings each image's pixel
// block into the 16-bit image buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Images per frame: every 35 consecutive image records form one frame.
constexpr int IEE_FRAME_IMAGES = 35;
// Frames the start and order tables hold.
constexpr int IEE_MAX_FRAMES = 60;
// Highest image record field ieetrans reads.
constexpr int IEE_LAST_FIELD = 39;
// Plane numbers a record may give: 35 planes in each of the 60 frames,
// numbered on through the study (36 to 70 stand for 1 to 35, and so on).
constexpr int IEE_MAX_PLANE_NO = IEE_FRAME_IMAGES * IEE_MAX_FRAMES;
// Longest line kept. A record is some hundred characters; a line beyond this
// is no record, and keeping it whole would cost memory without bound.
constexpr std::size_t IEE_MAX_LINE = 1 << 20;

// One line, its line feed included (a carriage return before it stays part of
// the line). False at the end of the file when nothing was read. Of a line
// longer than IEE_MAX_LINE only the first IEE_MAX_LINE + 1 characters are
// kept (so its size tells that it was longer); the rest is read past.
bool read_line(std::FILE* f, std::string& line);
// True when a line read by read_line was longer than IEE_MAX_LINE.
inline bool line_too_long(const std::string& line) { return line.size() > IEE_MAX_LINE; }
// True when a line ends in a carriage return and a line feed.
inline bool crlf_line(const std::string& line)
{
    return line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
}
// True when line begins with the record type word and '|', e.g. "image|".
bool is_record(const std::string& line, const char* type);
// The line that says why a set with CR-LF line ends is not read.
extern const char* const crlf_note;

// Field k (from 1, the type word being field 1) of a '|'-separated record;
// two adjacent separators give an empty field. The line end is not part of
// any field, and a zero byte ends the record. Empty when the record has fewer
// fields.
std::string rec_field(const std::string& line, int k);
// Number of fields of a record.
int rec_fields(const std::string& line);

// "%d" (the suite's decimal rule, scan_dec): false, v unchanged, when no
// number starts the text.
bool scan_int(const std::string& text, int& v);
// "%f" and "%lf": false (v unchanged) when no number starts the text.
bool scan_float(const std::string& text, float& v);
bool scan_double(const std::string& text, double& v);

// YYMMDD from a date-time field beginning with a four-digit year, month and
// day ("2009-06-02 10:15:00" gives "090602").
std::string date_text(const std::string& datetime);
// The second blank-separated word of a date-time field, cut to 8 characters.
std::string clock_text(const std::string& datetime);
// "hh:mm:ss" of seconds, hours not wrapped; prints the "Time: " line.
std::string rel_time_text(int secs);

// The fields of an image record that ieetrans uses. A field that does not
// parse keeps the value of the previous record; width and height become 0.
struct ImageRec {
    std::string datetime; // 10: clock date and time of the image
    int start_ms = 0;     // 12: frame start relative to the scan start
    float thick_mm = 0;   // 14: slice thickness
    int hgt = 0;          // 15
    int wid = 0;          // 16
    int bits = 0;         // 17: bits per pixel
    float max = 0;        // 21: largest pixel value, physical units
    float min = 0;        // 22: smallest pixel value
    double scale = 0;     // 24: scale of the stored values
    float pix_wid_mm = 0; // 30
    float pix_hgt_mm = 0; // 31
    int plane = 0;        // 33
    std::string dur_text; // 39: image duration, as written
    int dur = 0;          // 39: image duration in seconds
};
// Parses an image record into rec (updating it); false when the record has
// fewer than IEE_LAST_FIELD fields (rec then unchanged).
bool parse_image(const std::string& line, ImageRec& rec);

// Plane and frame of successive image records (file order).
struct FrameAssign {
    int count = 0;          // images assigned so far
    long long prev_plane = 1;
    int prev_frame = 0;
    long long first_plane = 0;  // plane number of the frame's first record, as read
    int starts[IEE_MAX_FRAMES + 1] = {}; // frame start (ms) by frame number
    int min_plane = 0, max_plane = 0, min_frame = 0, max_frame = 0;
    // Image (from 1) assigned to each plane and frame, 0 for none.
    int image_at[IEE_FRAME_IMAGES + 1][IEE_MAX_FRAMES + 1] = {};
};
struct Placed {
    int plane = 0, frame = 0;
    bool new_frame = false;     // first image of its frame
    bool start_differs = false; // a later image with another frame start
    int earlier = 0;            // an earlier image with this plane and frame (from 1)
};
// The frame an image record would start: image count / 35 + 1.
inline int next_frame(const FrameAssign& a) { return a.count / IEE_FRAME_IMAGES + 1; }
// Assigns the next record (plane as read, 1..IEE_MAX_PLANE_NO, and frame start
// in ms); the frame must be at most IEE_MAX_FRAMES (checked by the caller with
// next_frame). A plane and frame already taken is reported in earlier and not
// counted.
Placed assign_plane(FrameAssign& a, int plane, int start_ms);
// The planes min_plane..max_plane that frame f lacks, as text ("2-35", "4 7");
// empty when it has them all.
std::string missing_planes(const FrameAssign& a, int f);

// How one step of the reader ended.
enum class ReadEnd {
    image, // an image is in img_buf and imhdr
    eof,   // no further image record
    fail   // a message was printed; the run ends with `status`
};

// The reader of one open IEE file and the study values it collects.
class IeeReader {
public:
    explicit IeeReader(std::FILE* f) : f_(f) {}

    // Consumes the header block: every line up to the first one shorter than
    // two characters.
    void skip_header();
    // Reads up to the scan record or the first image record; fail for a scan
    // record longer than IEE_MAX_LINE.
    ReadEnd find_scan(int& status);
    // The next image record: fields parsed, plane and frame assigned, the
    // per-image values of the record set in imhdr. eof when there is none.
    ReadEnd next_record(int& status);
    // The pixel block of that record: its 16-bit values in img_buf (host
    // order), Dmin/Dmax their extremes, the range in imhdr.
    ReadEnd read_block(int& status);

    bool scan_found = false;
    std::string date;       // YYMMDD of the scan, or of the last image record
    std::string clock;      // hh:mm:ss of the scan (or of the last image record)
    std::string rel_start;  // relative start text of the current frame
    ImageRec rec;           // fields of the last image record
    FrameAssign frames;     // bounds and frame starts
    Placed placed;          // plane and frame of the last image
    float g_fmin = 0, g_fmax = 0; // study-wide extremes in KBq/cc
    float thick_mm = 0;     // slice thickness of the last image
    bool crlf = false;      // a line read so far ended in CR LF

private:
    std::FILE* f_;
    std::string pending_;   // an image record read while looking for the scan
    bool have_pending_ = false;
    std::vector<uint8_t> bufx_; // transfer buffer of the pixel block
    bool first_block_ = true;

    long long remaining() const;
    ReadEnd fail(int status, int& out) const
    {
        out = status;
        return ReadEnd::fail;
    }
};
