// GE IEE image sets: lines, records, image fields, plane and frame
// assignment, and the pixel blocks.
#include "iee.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>

#include <sys/stat.h>

#include "console.h"
#include "pixbuf.h"
#include "textutil.h"

// any is set by the first character read, so an empty last line still returns true if it holds
// only "\n". Beyond IEE_MAX_LINE + 1 characters the rest is consumed but dropped, and the loop
// still stops at the line feed.
bool read_line(std::FILE* f, std::string& line)
{
    line.clear();
    bool any = false;
    int c;
    while ((c = std::getc(f)) != EOF) {
        any = true;
        if (line.size() <= IEE_MAX_LINE) line += static_cast<char>(c);
        if (c == '\n') break;
    }
    return any;
}

// A line shorter than the type word compares unequal, so "image" alone is not an "image|" record.
bool is_record(const std::string& line, const char* type)
{
    return line.compare(0, std::strlen(type), type) == 0;
}

namespace {

// The record up to its line end or a zero byte.
std::string_view rec_body(const std::string& line)
{
    // The record ends at the first zero byte or at the string's end, whichever is first; one
    // trailing line feed is dropped, but a carriage return before it stays in the last field.
    std::string_view body(line.data(), std::min(line.size(), std::strlen(line.c_str())));
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    return body;
}

// Fields 1..upto of a record (fewer when it has fewer), strictly positional:
// only these are copied, however many the line holds.
std::vector<std::string> rec_split(const std::string& line, int upto)
{
    // Stops after upto fields or when no '|' remains: "image|a||b\n" with upto 3 gives "image",
    // "a" and "".
    std::string_view body = rec_body(line);
    std::vector<std::string> fields;
    while (static_cast<int>(fields.size()) < upto) {
        const std::size_t bar = body.find('|');
        fields.emplace_back(body.substr(0, bar));
        if (bar == std::string_view::npos) break;
        body.remove_prefix(bar + 1);
    }
    return fields;
}

} // namespace

std::string rec_field(const std::string& line, int k)
{
    // Fields beyond the record's last one, and k below 1, give an empty string.
    if (k < 1) return {};
    const std::vector<std::string> f = rec_split(line, k);
    return k <= static_cast<int>(f.size()) ? f[k - 1] : std::string();
}

int rec_fields(const std::string& line)
{
    // Fields end with their separator; text after the last one is a field too.
    const std::string_view body = rec_body(line);
    // "a|b" has 2 fields and "a|b|" also 2: a separator at the end adds no field, and an empty
    // body has none.
    const auto bars = static_cast<int>(std::count(body.begin(), body.end(), '|'));
    return bars + (body.empty() || body.back() == '|' ? 0 : 1);
}

bool scan_int(const std::string& text, int& v)
{
    // scan_dec returns 0 when no number starts the text, and v is then left as it was.
    int r = 0;
    if (scan_dec(text.c_str(), r) == 0) return false;
    v = r;
    return true;
}

bool scan_float(const std::string& text, float& v)
{
    const char* s = text.c_str();
    char* end = nullptr;
    const float r = std::strtof(s, &end);
    // Only text with no number at all is refused; an overflowing value comes back as infinity and
    // is accepted here, for next_record's finiteness check to catch.
    if (end == s) return false;
    v = r;
    return true;
}

bool scan_double(const std::string& text, double& v)
{
    const char* s = text.c_str();
    char* end = nullptr;
    const double r = std::strtod(s, &end);
    if (end == s) return false;
    v = r;
    return true;
}

std::string date_text(const std::string& datetime)
{
    std::string d;
    // Picks the year's last two digits, month and day by position; shorter text gives fewer
    // characters, so "2009" gives "09".
    for (std::size_t i : {2, 3, 5, 6, 8, 9})
        if (i < datetime.size()) d += datetime[i];
    return d;
}

std::string clock_text(const std::string& datetime)
{
    // Empty when the text has fewer than two blank-separated words.
    std::istringstream words(datetime);
    std::string first, second;
    words >> first >> second;
    return second.substr(0, 8);
}

std::string rel_time_text(int secs)
{
    const std::string text = hms_text(secs);
    std::printf("Time: %dsecs (%s)\n", secs, text.c_str());
    return text;
}

bool parse_image(const std::string& line, ImageRec& rec)
{
    // rec_fields never counts more fields than rec_split yields, so with at least 39 fields fld(1)
    // to fld(39) all exist.
    if (rec_fields(line) < IEE_LAST_FIELD) return false;
    const std::vector<std::string> f = rec_split(line, IEE_LAST_FIELD);
    auto fld = [&f](int k) -> const std::string& { return f[k - 1]; };
    rec.datetime = fld(10);
    scan_int(fld(12), rec.start_ms);
    scan_float(fld(14), rec.thick_mm);
    // Field 15 is the height and field 16 the width, read with dec_int rather than scan_int.
    rec.hgt = dec_int(fld(15).c_str());
    rec.wid = dec_int(fld(16).c_str());
    scan_int(fld(17), rec.bits);
    scan_float(fld(21), rec.max);
    scan_float(fld(22), rec.min);
    scan_double(fld(24), rec.scale);
    scan_float(fld(30), rec.pix_wid_mm);
    scan_float(fld(31), rec.pix_hgt_mm);
    scan_int(fld(33), rec.plane);
    rec.dur_text = fld(39);
    // Field 39 is kept both as written and as an integer.
    scan_int(fld(39), rec.dur);
    return true;
}

Placed assign_plane(FrameAssign& a, int plane_read, int start_ms)
{
    Placed p;
    // The frame comes from the count before this image: with 35 images assigned, 35 / 35 + 1 gives
    // frame 2.
    const int frame = next_frame(a);
    long long plane = plane_read;
    // Within a frame, a record repeating the frame's first plane number is placed at the previous
    // plane plus one; the start time is compared with the frame's first start.
    if (frame == a.prev_frame) {
        if (plane == a.first_plane) plane = a.prev_plane + 1;
        p.start_differs = start_ms != a.starts[frame];
    } else {
        // A new frame records its first plane as read and its start time.
        a.first_plane = plane;
        a.starts[frame] = start_ms;
        p.new_frame = true;
    }
    a.prev_plane = plane;
    a.prev_frame = frame;
    // Plane numbers continue through the study: 36 gives (35 % 35) + 1 = 1, and 70 gives 35.
    // prev_plane keeps the number before this reduction.
    if (plane > IEE_FRAME_IMAGES) plane = (plane - 1) % IEE_FRAME_IMAGES + 1;
    p.plane = static_cast<int>(plane); // reduced to 1..35
    p.frame = frame;
    if (p.plane < 1) return p; // outside the contract: nothing recorded
    int& at = a.image_at[p.plane][frame];
    // A plane and frame already taken keep their first image, and this one is not counted.
    if (at != 0) {
        p.earlier = at;
        return p;
    }
    // Images are numbered from 1, so 0 in image_at means an empty slot.
    at = a.count + 1;
    if (a.count == 0) {
        a.min_plane = a.max_plane = p.plane;
        a.min_frame = a.max_frame = frame;
    } else {
        if (p.plane < a.min_plane) a.min_plane = p.plane;
        if (p.plane > a.max_plane) a.max_plane = p.plane;
        if (frame < a.min_frame) a.min_frame = frame;
        if (frame > a.max_frame) a.max_frame = frame;
    }
    ++a.count;
    return p;
}

std::string missing_planes(const FrameAssign& a, int f)
{
    std::string text;
    // Runs of absent planes are joined: with planes 1 to 7 and frame f holding 1, 2, 3 and 7, the
    // text is "4-6"; lacking only 2 and 5 gives "2 5".
    for (int p = a.min_plane; p <= a.max_plane; ++p) {
        if (a.image_at[p][f] != 0) continue;
        int last = p;
        while (last < a.max_plane && a.image_at[last + 1][f] == 0) ++last;
        if (!text.empty()) text += ' ';
        text += std::to_string(p);
        if (last > p) text += '-' + std::to_string(last);
        p = last;
    }
    return text;
}

// ---------------------------------------------------------------------------
// Reader

namespace {

// A message of the reader's refusals, on the error stream after the console
// lines printed so far.
__attribute__((format(printf, 1, 2))) void err_msg(const char* fmt, ...)
{
    // Flushing stdout first keeps the console lines before the error message when both go to one
    // terminal.
    std::fflush(stdout);
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
}

} // namespace

const char* const crlf_note = "the file has CR-LF line ends; IEE sets have LF line ends\n";

void IeeReader::skip_header()
{
    // Stops at the end of the file or at a line under two characters, a bare "\n"; a CR-LF blank
    // line is two characters and does not end the header.
    std::string line;
    while (read_line(f_, line) && line.size() >= 2) crlf = crlf || crlf_line(line);
}

ReadEnd IeeReader::find_scan(int& status)
{
    std::string line;
    // An image record met before any scan record is kept as pending for next_record.
    // ReadEnd::image is returned even when neither is found, and next_record then reports eof.
    while (read_line(f_, line)) {
        crlf = crlf || crlf_line(line);
        if (is_record(line, "scan|")) {
            if (line_too_long(line)) {
                err_msg("scan record longer than %zu characters; not an IEE set\n", IEE_MAX_LINE);
                return fail(1, status);
            }
            std::printf("scan record detected\n");
            // Field 8 holds the scan date and time.
            const std::string dt = rec_field(line, 8);
            std::printf("scan_datetime: %s \n", dt.c_str());
            clock = clock_text(dt);
            date = date_text(dt);
            scan_found = true;
            break;
        }
        if (is_record(line, "image|")) {
            pending_ = line;
            have_pending_ = true;
            break;
        }
    }
    if (!scan_found) {
        std::printf("Scan record not found - File not extracted using 'imageset' type.\n");
        if (have_pending_) {
            std::printf("'image' record type detected\n");
            std::printf("Will record only relative frame start times in ANALYZE\n");
            std::printf("headers. To record actual frame start times as well, should\n");
            std::printf("extract image files using the IEE 'imageset' file type.\n");
        }
    }
    return ReadEnd::image;
}

long long IeeReader::remaining() const
{
    // The bytes left from the current position to the end of the file, 0 when either cannot be
    // found or the position is past the end.
    struct stat st {};
    const long long pos = ftello(f_);
    if (pos < 0 || fstat(fileno(f_), &st) != 0) return 0;
    return st.st_size > pos ? st.st_size - pos : 0;
}

ReadEnd IeeReader::next_record(int& status)
{
    std::string line;
    // A record held back by find_scan is used before anything more is read.
    if (have_pending_) {
        line = pending_;
        have_pending_ = false;
    } else {
        // Lines that are not image records are skipped.
        bool found = false;
        while (!found && read_line(f_, line)) found = is_record(line, "image|");
        if (!found) {
            std::printf("END OF FILE\n");
            return ReadEnd::eof;
        }
    }
    const int no = frames.count + 1; // the record's number among the images
    if (line_too_long(line)) {
        err_msg("image record %d longer than %zu characters; not an IEE record\n", no, IEE_MAX_LINE);
        return fail(1, status);
    }
    if (!parse_image(line, rec)) {
        err_msg("image record %d has %d fields, %d needed\n", no, rec_fields(line),
                IEE_LAST_FIELD);
        return fail(1, status);
    }
    // Checked before assign_plane increments the count.
    const bool first = frames.count == 0;
    // Without a scan record, each image record's date and time replaces the previous one.
    if (!scan_found) {
        std::printf("record image_datetime (not scan start time): %s \n", rec.datetime.c_str());
        clock = clock_text(rec.datetime);
        date = date_text(rec.datetime);
    }
    std::printf("\nPlane No. = %d | ", rec.plane);
    std::printf("image duration: %s secs | ", rec.dur_text.c_str());
    std::printf("Wid = %d, HGt = %d, scale = %10.2E, max = %f, min = %f\n", rec.wid, rec.hgt, rec.scale,
                rec.max, rec.min);
    if (first) {
        std::printf("DatSiz = %d Slice Thickness %fmm\n", rec.bits / 8, rec.thick_mm);
        std::printf("pixel wid,hgt: %f,%f\n", rec.pix_wid_mm, rec.pix_hgt_mm);
    }
    // These checks run before assign_plane because it indexes starts and image_at by the frame,
    // and reduces only plane numbers in range to 1 to 35.
    if (rec.bits != 16) {
        err_msg("image record %d: %d bits per pixel; only 16-bit images are converted\n", frames.count + 1,
                rec.bits);
        return fail(1, status);
    }
    if (rec.wid <= 0 || rec.hgt <= 0) {
        err_msg("image record %d: invalid image size %d x %d\n", frames.count + 1, rec.wid, rec.hgt);
        return fail(1, status);
    }
    if (next_frame(frames) > IEE_MAX_FRAMES) {
        err_msg("image record %d starts frame %d: at most %d frames are converted\n", no, next_frame(frames),
                IEE_MAX_FRAMES);
        return fail(1, status);
    }
    if (rec.plane < 1 || rec.plane > IEE_MAX_PLANE_NO) {
        err_msg("image record %d: invalid plane number %d (1 to %d)\n", no, rec.plane, IEE_MAX_PLANE_NO);
        return fail(1, status);
    }
    // The calibration fields scale the image: a value that gives no finite
    // KBq/cc would turn the plane, or the whole study's scale, into nonsense.
    const struct {
        float v;
        const char* what;
        int field;
    } cal[] = {{rec.max, "maximum", 21}, {rec.min, "minimum", 22}};
    for (const auto& c : cal) {
        // Both values must be finite and stay finite when multiplied by 1000 as a float: a maximum
        // of 1e36 passes the first test, but 1e39 overflows.
        const char* why = !std::isfinite(c.v)                                   ? "is not a finite number"
                          : !std::isfinite(static_cast<float>(c.v * 1000.0)) ? "is out of range"
                                                                               : nullptr;
        if (why) {
            err_msg("image record %d: %s (field %d) %g %s\n", no, c.what, c.field, c.v, why);
            return fail(-1, status);
        }
    }

    // A repeated plane and frame is refused with status 1; a differing start time only prints a
    // warning.
    placed = assign_plane(frames, rec.plane, rec.start_ms);
    if (placed.earlier) {
        err_msg("image record %d: plane %d of frame %d was already read from image record %d\n", no, placed.plane,
                placed.frame, placed.earlier);
        return fail(1, status);
    }
    if (placed.start_differs)
        std::printf("WARNING inconsistent Frame Start times: %d %d\n", rec.start_ms, frames.starts[placed.frame]);
    // The relative start is shown in whole seconds: 90500 ms gives 90.
    if (placed.new_frame) {
        std::printf("RELATIVE FRAME START ");
        rel_start = rel_time_text(rec.start_ms / 1000);
    }
    std::printf("Set Plane,Frame %d,%d\n", placed.plane, placed.frame);

    ImHdr& h = imhdr;
    h.Wid = rec.wid;
    h.Hgt = rec.hgt;
    h.DatSiz = rec.bits / 8;
    h.Pln = placed.plane;
    h.Frm = placed.frame;
    h.Blk0 = 4;
    // The header keeps the minimum and maximum multiplied by 1000, the values read_block prints as
    // KBq/cc; pixel height is not stored, only the width in cm.
    h.FMin = static_cast<float>(rec.min * 1000.0);
    h.FMax = static_cast<float>(rec.max * 1000.0);
    h.CmPix = rec.pix_wid_mm * 0.1f;
    h.ScnTim = rec.dur;
    h.ColorCoded = 0;
    h.FilePacked = 0;
    set_text(h.Asn, date.c_str());
    set_text(h.Tim, rel_start.c_str());
    set_text(h.Typ, "pet");
    set_text(h.Orien, "RL");
    thick_mm = rec.thick_mm;
    // The first image sets the study extremes, and later images can only widen them.
    if (first) {
        g_fmin = h.FMin;
        g_fmax = h.FMax;
    } else {
        if (h.FMin < g_fmin) g_fmin = h.FMin;
        if (h.FMax > g_fmax) g_fmax = h.FMax;
    }
    return ReadEnd::image;
}

ReadEnd IeeReader::read_block(int& status)
{
    std::string line;
    // After each image record come a byte-count line, a line that is not examined, and a format
    // line that must read "binary\n".
    if (!read_line(f_, line)) {
        err_msg("premature EOF\n");
        return fail(1, status);
    }
    const int count = dec_int(line.c_str());
    const long long npix = static_cast<long long>(imhdr.Wid) * imhdr.Hgt;
    const long long want = npix * imhdr.DatSiz;
    // With 16 bits per pixel, 2 bytes each, a 128 × 128 plane needs a count of 32768.
    if (count != want) {
        err_msg("inconsistent blob size %d vs x*y*2 of %d*%d = %lld\n", count, imhdr.Wid, imhdr.Hgt, want);
        return fail(1, status);
    }
    read_line(f_, line); // not examined
    // If the format line is missing, no error is given here; the fread below then finds too few
    // bytes.
    if (read_line(f_, line) && line != "binary\n") {
        err_msg("can't read data in %s format\n", line.c_str());
        // A CR-LF format line reads "binary\r\n", so it fails and the note explains why.
        if (crlf_line(line)) err_msg("%s", crlf_note);
        return fail(1, status);
    }

    // A block the file cannot hold is short before any memory is taken for it.
    const auto size = static_cast<std::size_t>(count);
    // When the file cannot hold the block, no memory is taken, and fread is skipped so the failure
    // shows as premature EOF with status -2.
    bool room = count <= remaining();
    if (room) {
        // The first block allocates both buffers; later ones only grow the image buffer.
        const bool grown = first_block_ ? alloc_bufs(size, size) >= 0 : grow_img_buf(size);
        if (!grown) {
            std::printf("size=%d alocated ImgBufSz=%d\n", 2 * count, -1);
            return fail(-3, status);
        }
        first_block_ = false;
        try {
            // resize may throw when the memory cannot be had; that ends the run with status -3, as
            // a failed allocation does.
            if (bufx_.size() < size) bufx_.resize(size);
        } catch (const std::exception&) {
            std::printf("size=%d alocated ImgBufSz=%d\n", 2 * count, -1);
            return fail(-3, status);
        }
    }
    // One item of size bytes: 1 only when the whole block was read.
    const std::size_t nr = room ? std::fread(bufx_.data(), size, 1, f_) : 0;
    if (nr != 1) {
        std::printf("nr=%d size=%d\n", static_cast<int>(nr), count);
        err_msg("premature EOF for (size) bytes\n");
        return fail(-2, status);
    }
    // The block is read into bufx_ and reaches img_buf byte-swapped, giving the host-order values.
    swap_bytes(bufx_.data(), img_bytes(), count);
    // Dmin and Dmax span all npix stored values of the plane.
    range_buf(img_buf.data(), static_cast<long>(npix), Dmin, Dmax);
    std::printf("FMin,FMax %f,%f (KBq/cc) Dmin,Dmax %d,%d, FnScl %f\n", imhdr.FMin, imhdr.FMax, Dmin, Dmax,
                1.0 / rec.scale);
    // Positive stored values need a positive maximum: with 0 the plane would
    // be written at full scale, with a negative one as zeros. A blank plane
    // (nothing above 0) may give 0.
    if (Dmax > 0 && !(rec.max > 0)) {
        err_msg("image record %d: maximum (field 21) %g for stored values up to %d\n", frames.count, rec.max,
                Dmax);
        return fail(-1, status);
    }
    return ReadEnd::image;
}
