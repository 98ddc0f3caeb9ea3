// GE Genesis MRI slice files: the header fields slicestack uses, the values
// derived from them, and the slice reader g_otherim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace slicestack {

// What one Genesis header holds, as read (big-endian fields brought into host
// order), and the values derived from it.
struct GenesisHdr {
    int32_t exam_pos = 0, image_pos = 0; // exam and image header positions
    float scan_us = 0;                   // scan duration, microseconds
    int scn_tim = 0;                     // the same in whole seconds
    int32_t wid = 0, hgt = 0;            // pixels
    int32_t hdr_len = 0;                 // position of the pixel data
    int32_t bits = 0;                    // bits per pixel
    int datsiz = 0;                      // bytes per pixel
    float pix_x = 0, pix_y = 0;          // pixel width and height, mm
    float cm_pix = 0;                    // pixel width, cm
    float cm_pix_hgt = 0;                // pixel height, cm (the width when the height is unusable)
    std::string scan_name;               // first 16 characters of the patient name
    float start_us = 0;                  // start of the first axial slice, microseconds of the day
    std::string start_text;              // the same as "hh:mm:ss"
    int32_t datetime = 0;                // acquisition date-time number
    std::string date_text;               // its first six digits
    int16_t series = 0, image_no = 0;    // series number, image number
    int plane = 0;                       // plane number used
    float thick = 0, spacing = 0;        // slice thickness, scan spacing, mm
    float plane_cm = 0;                  // plane position, cm
    // A field that locates or sizes the pixel data came short.
    bool short_layout = false;
};

// Reads the header fields of a Genesis file held in file[0..size), printing
// each field's value and a message for every field the file holds only in
// part (its missing bytes read as 0). plane is the caller's plane number, or
// no_plane to keep the header's image number.
void decode_genesis(const uint8_t* file, std::size_t size, int plane, GenesisHdr& g);

// Checks that the header locates a whole slice of 8- or 16-bit pixels inside
// the file; prints why not. 0, or -1.
int check_genesis(const GenesisHdr& g, std::size_t size, const std::string& name);

// "hh:mm:ss" of a time of day in microseconds.
std::string start_time_text(float us);
// The date text of a date-time number: its leading digits, divided by 10
// while the number exceeds 1000000.
std::string date_text(int32_t n);
// Position in cm of plane n from the slice thickness and spacing in mm.
float plane_position(int plane, float thick_mm, float spacing_mm);

// Converts count big-endian 16-bit (datsiz 2) or unsigned 8-bit (datsiz 1)
// pixels to host-order 16-bit values.
void genesis_pixels(const uint8_t* data, long count, int datsiz, int16_t* out);

// Pixel height in cm of the slice g_otherim read last; imhdr.CmPix holds its
// width.
extern float cm_pix_hgt;

} // namespace slicestack

// Reads the Genesis slice name into img_buf as 16-bit values and fills imhdr
// (Wid, Hgt, DatSiz 2, CmPix, CmPln, Pln, ScnTim, Orien, Tim, Asn) and the
// slice extremes Dmin/Dmax. plane replaces the header's image number unless
// it is no_plane. option 1 (Genesis) is the only one. Returns the open
// descriptor (the caller closes it); -1 when the file cannot be opened or
// read, -2 when the buffer cannot be enlarged, -3 when no extremes can be
// taken, -4 when the header does not locate a whole slice in the file.
int g_otherim(const std::string& name, int plane, int option);
