// ANALYZE plane reader: one plane of one frame into the 16-bit image buffer,
// converted from any supported stored type with the scale factor kept.
#include "analyze.h"

#include "carry.h"
#include "console.h"
#include "console_out.h"
#include "fileio.h"
#include "imageinfo.h"
#include "pixbuf.h"
#include "vectorize.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <type_traits>
#include <sys/stat.h>
#include <unistd.h>

thread_local constinit double plane_scale = 1.0;
[[maybe_unused]] const bool scale_carried = carry_per_thread([]() -> double& { return plane_scale; });

namespace {

// The documented peak, the value that the stored 32766 stands for: the
// largest value, or the whole part of the magnitude of the smallest when
// that is larger.
double documented_peak(double hi, double lo)
{
    const double whole_lo = std::trunc(std::fabs(lo));
    return whole_lo > std::trunc(std::fabs(hi)) ? whole_lo : hi;
}

// True when scaling by 32766 / peak with the conversion's own rounding,
// trunc(v x f + 0.5), keeps every value from lo to hi within 16 bits.
bool peak_fits(double peak, double hi, double lo)
{
    if (!(peak > 0.0)) return false;
    const double f = 32766.0 / peak;
    return std::isfinite(f) && std::trunc(hi * f + 0.5) <= 32767.0 && std::trunc(lo * f + 0.5) >= -32768.0;
}

// The documented peak wherever it keeps every value within 16 bits. Where it
// does not (all values negative, or a fractional part putting the smallest
// beyond it) the largest magnitude itself is taken instead.
double peak_of(double hi, double lo)
{
    const double peak = documented_peak(hi, lo);
    if (peak_fits(peak, hi, lo)) return peak;
    return std::fabs(lo) > std::fabs(hi) ? std::fabs(lo) : std::fabs(hi);
}

// Largest and smallest finite value of a plane (as read, times the scale),
// and whether every value was finite.
struct PlaneRange {
    double hi, lo;
    bool all_finite;
};

template <class T>
PlaneRange finite_range(const unsigned char* p, long count, double scale)
{
    double hi = -HUGE_VAL, lo = HUGE_VAL;
    bool all_finite = true;
    for (long i = 0; i < count; ++i) {
        T v;
        std::memcpy(&v, p + i * sizeof(T), sizeof v);
        const double x = static_cast<double>(v) * scale;
        if (x - x == 0.0) { // finite
            hi = x > hi ? x : hi;
            lo = x < lo ? x : lo;
        } else {
            all_finite = false;
        }
    }
    if (hi < lo) hi = lo = 0.0; // no finite value at all
    return {hi, lo, all_finite};
}

// Order key of a float's bits: as signed integers the keys compare as the
// floats do, except that -0 comes just below +0 (the peak does not tell them
// apart).
inline int32_t order_key(int32_t bits) { return bits ^ ((bits >> 31) & 0x7FFFFFFF); }

inline float key_float(int32_t key)
{
    const int32_t bits = order_key(key); // the key of a key is the bits again
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// finite_range<float> in one vector pass over the bits: v x scale is
// monotonic in v and, for |scale| up to 1e200, finite exactly when v is, so
// the range of the products is that of the floats times the scale.
VECTOR_CLONES PlaneRange float_range(const unsigned char* p, long count, double scale)
{
    int32_t hi = INT32_MIN, lo = INT32_MAX, odd = 0;
    for (long i = 0; i < count; ++i) {
        int32_t bits;
        std::memcpy(&bits, p + 4 * i, sizeof bits);
        const int32_t key = order_key(bits);
        const int32_t finite = -static_cast<int32_t>((bits & 0x7F800000) != 0x7F800000); // all ones or 0
        const int32_t kh = (key & finite) | (INT32_MIN & ~finite);
        const int32_t kl = (key & finite) | (INT32_MAX & ~finite);
        hi = kh > hi ? kh : hi;
        lo = kl < lo ? kl : lo;
        odd |= ~finite;
    }
    if (hi < lo) return {0.0, 0.0, odd == 0}; // no finite value at all
    const double a = static_cast<double>(key_float(hi)) * scale;
    const double b = static_cast<double>(key_float(lo)) * scale;
    return {a > b ? a : b, a > b ? b : a, odd == 0};
}

// Voxels converted at a time: each block is copied aside first, so that the
// in-place conversion reads and writes separate arrays and becomes vector code.
constexpr long kBlock = 512;

// trunc(v x scale x f + 0.5) of count values of type T into signed 16-bit
// values, in place (output i, bytes 2i and 2i+1, never reaches an unread
// value). clamp: through to_short; without it every value must be finite and
// land inside 16 bits, as the peak guarantees.
template <class T>
VECTOR_CLONES void scale_block(unsigned char* p, long count, double scale, double f, bool clamp)
{
    T in[kBlock];
    int16_t out[kBlock];
    for (long from = 0; from < count; from += kBlock) {
        const long nb = count - from < kBlock ? count - from : kBlock;
        std::memcpy(in, p + sizeof(T) * from, sizeof(T) * static_cast<std::size_t>(nb));
        if (clamp) {
            for (long i = 0; i < nb; ++i) out[i] = to_short(static_cast<double>(in[i]) * scale * f + 0.5);
        } else {
            for (long i = 0; i < nb; ++i)
                out[i] = static_cast<int16_t>(static_cast<int32_t>(static_cast<double>(in[i]) * scale * f + 0.5));
        }
        std::memcpy(p + 2 * from, out, sizeof(int16_t) * static_cast<std::size_t>(nb));
    }
}

// Scales count values of type T (each read as v x scale) into signed 16-bit
// values, in place, so that the peak becomes 32766. Returns the factor f
// applied; non-finite values take no part in the peak and are stored at the
// nearest end of the range (NaN as 0).
template <class T>
double scale_to_short(unsigned char* p, long count, double scale)
{
    PlaneRange r;
    if constexpr (std::is_same_v<T, float>)
        r = std::fabs(scale) <= 1e200 ? float_range(p, count, scale) : finite_range<T>(p, count, scale);
    else
        r = finite_range<T>(p, count, scale);
    const double peak = peak_of(r.hi, r.lo);
    // An all-zero plane stays zero; its scale factor becomes 0 (1 / infinity).
    const double f = peak > 0.0 ? 32766.0 / peak : HUGE_VAL;
    if (peak > 0.0) {
        // A peak below 32766 / the largest double makes f infinite: the
        // products are then no longer within 16 bits (nor finite).
        scale_block<T>(p, count, scale, f, !r.all_finite || !std::isfinite(f));
    } else {
        for (long i = 0; i < count; ++i) {
            T v;
            std::memcpy(&v, p + i * sizeof(T), sizeof v);
            const double x = static_cast<double>(v) * scale;
            const int16_t s = to_short(x - x == 0.0 ? 0.0 : x);
            std::memcpy(p + 2 * i, &s, sizeof s);
        }
    }
    return f;
}

// Largest and smallest of count 32-bit integers (both 0 when count is 0).
VECTOR_CLONES void int_range(const unsigned char* p, long count, int32_t& hi, int32_t& lo)
{
    if (count <= 0) return;
    int32_t h, l;
    std::memcpy(&h, p, sizeof h);
    l = h;
    for (long i = 1; i < count; ++i) {
        int32_t v;
        std::memcpy(&v, p + 4 * i, sizeof v);
        h = v > h ? v : h;
        l = v < l ? v : l;
    }
    hi = h;
    lo = l;
}

} // namespace

namespace {

// The stored type of a plane of datsiz bytes a voxel (below one: one) and
// datatype type, as the header-to-values table gives it.
std::optional<VoxelType> plane_type(int datsiz, int type) { return analyze_voxel_type(type, datsiz < 1 ? 1 : datsiz); }

} // namespace

bool short_type_ok(int datsiz, int type) { return plane_type(datsiz, type).has_value(); }

long cnv_short(void* buf, long count, int& datsiz, int type, double& scale)
{
    auto* p = static_cast<unsigned char*>(buf);
    double f = 1.0;
    const std::optional<VoxelType> t = plane_type(datsiz, type);
    if (!t) {
        con_printf("Unsuported Type: %d, Bytes: %d \n", type, datsiz);
        return -1;
    }
    switch (*t) {
    case VoxelType::i16: break; // already signed 16-bit
    case VoxelType::u8: {
        int bytes = 1;
        widen_buf(p, count, bytes);
        break;
    }
    case VoxelType::i32: {
        int32_t hi = 0, lo = 0;
        int_range(p, count, hi, lo);
        // Unscaled exactly as documented (peak below 32767) where the low 16
        // bits hold every value; else scaled by the peak that fits.
        if (documented_peak(hi, lo) >= 32767.0 || hi > 32767 || lo < -32768) {
            f = scale_to_short<int32_t>(p, count, 1.0);
        } else {
            int bytes = 4;
            widen_buf(p, count, bytes); // low 16 bits, which hold the value
        }
        break;
    }
    case VoxelType::f32:
        f = scale_to_short<float>(p, count, scale);
        scale = 1.0;
        break;
    case VoxelType::f64:
        f = scale_to_short<double>(p, count, scale);
        scale = 1.0;
        break;
    }
    datsiz = 2;
    scale /= f;
    return count;
}

namespace {

// Dimensions come from the header unchecked; a plane of no bytes, or of
// more than the buffers can address, is refused before any allocation.
constexpr long long max_plane_bytes = 1LL << 40;

// The plane file open and plane nz within reach; false after the message.
bool seek_plane(const InputFile& in, const std::string& path, int nz, long long bytes, bool full)
{
    if (!in.ok()) {
        // EINVAL: not a regular file, already said by open_input.
        const bool refused = errno == EINVAL;
        con_printf("unable to read: %s\n", path.c_str());
        if (full && !refused) sys_err("");
        return false;
    }
    // A negative plane number, or one past any possible file size, cannot be
    // reached; past the end of the file the system's own limit decides.
    const bool addressable = nz >= 0 && nz <= max_plane_bytes / bytes * 1024;
    const long long offset = addressable ? static_cast<long long>(nz) * bytes : -1;
    if (!addressable || (offset > in.size() && ::lseek(in.fd(), static_cast<off_t>(offset), SEEK_SET) < 0)) {
        con_printf("error seeking %s %d\n", path.c_str(), nz);
        return false;
    }
    return true;
}

// The plane's bytes read into the image buffer (full form) or the byte
// buffer; the count read, -1 on a read error, or -2 after the message when
// no buffer can be had. A plane beyond the end of the file is a short read;
// it is found without reading, so that a bad header cannot force a buffer
// larger than the file.
long long read_plane(const InputFile& in, const std::string& path, long long offset, long long count,
                     long long bytes, bool full, bool own_buffer, uint8_t* into)
{
    if (offset + bytes > in.size()) return in.size() > offset ? in.size() - offset : 0;
    if (into) return in.read_at(offset, into, static_cast<std::size_t>(bytes)); // bytes kept as they are
    if (full) {
        const long long need = bytes > 2 * count ? bytes : 2 * count;
        if (!grow_img_buf(static_cast<std::size_t>(need))) {
            con_printf("no memory for a plane of %lld bytes of %s\n", need, path.c_str());
            return -2;
        }
        return in.read_at(offset, img_bytes(), static_cast<std::size_t>(bytes));
    }
    // Bytes into the byte buffer, widened from there into their place.
    if (!grow_byte_buf(static_cast<std::size_t>(bytes)) ||
        (own_buffer && !grow_img_buf(static_cast<std::size_t>(2 * count)))) {
        con_printf("no memory for a plane of %lld bytes of %s\n", 2 * count, path.c_str());
        return -2;
    }
    return in.read_at(offset, byte_buf.data(), static_cast<std::size_t>(bytes));
}

// A full- or values-form plane in the image buffer brought to 16 bits. The
// full form shows a few values around its middle and its range; the values
// form says nothing but errors and copies the plane to dst when given.
int finish_full_plane(long long count, long long wid, bool trace, int16_t* dst)
{
    if (imhdr.DatSiz != 2) {
        if (cnv_short(img_bytes(), static_cast<long>(count), imhdr.DatSiz, Ahdr.dime.datatype, plane_scale) !=
            count) {
            con_printf("error converting Data to Short Values\n");
            return -1;
        }
        if (trace) con_printf("Converted Count %lld data values to size %d byte data\n", count, 2);
    }
    if (!trace) {
        if (dst) std::copy(img_buf.data(), img_buf.data() + count, dst);
        return 0;
    }

    // A few values around the middle of the plane, those that lie inside it.
    const long long mid = count / 2 + wid / 2;
    con_printf("read mid values: ");
    for (long long i = mid - 5; i <= mid + 4; ++i)
        if (i >= 0 && i < count) con_printf(" %d ", img_buf[static_cast<std::size_t>(i)]);
    con_printf("............\n");

    show_range(img_buf.data(), static_cast<long>(count));
    con_printf("Short Data Min,Max=%d,%d\n", Dmin, Dmax);
    return 0;
}

} // namespace

namespace {

// r_anazn's work; the byte form keeps the bytes in raw when it is given.
int read_zn(const std::string& base, int nz, int n, PlaneForm form, int16_t* dst, uint8_t* raw)
{
    const bool full = form != PlaneForm::byte;
    const bool trace = form == PlaneForm::full;
    const std::string path = frame_path(base, n, "img");
    const long long wid = imhdr.Wid, hgt = imhdr.Hgt;
    if (!full) imhdr.DatSiz = 1;
    const long long datsiz = imhdr.DatSiz;
    plane_scale = Ahdr.dime.funused1;

    if (wid <= 0 || hgt <= 0 || datsiz <= 0 || wid * hgt * datsiz > max_plane_bytes) {
        con_printf("invalid plane size: %lld x %lld voxels of %lld bytes in %s\n", wid, hgt, datsiz,
                    path.c_str());
        return -1;
    }
    const long long count = wid * hgt;
    const long long bytes = count * datsiz;

    const InputFile in{path};
    if (!seek_plane(in, path, nz, bytes, full)) return -1;
    if (trace) {
        con_printf("nz=%d\n", nz);
        con_printf("DatSiz=%lld : ", datsiz);
    }

    // The data type is checked before any buffer is sized for it.
    if (full && imhdr.DatSiz != 2 && !short_type_ok(imhdr.DatSiz, Ahdr.dime.datatype)) {
        con_printf("Unsuported Type: %d, Bytes: %d \n", Ahdr.dime.datatype, imhdr.DatSiz);
        con_printf("error converting Data to Short Values\n");
        return -1;
    }

    const long long got =
        read_plane(in, path, static_cast<long long>(nz) * bytes, count, bytes, full, !dst && !raw, raw);
    if (got == -2) return -1;
    if (got != bytes) {
        con_printf("read Data Count %lld bytes requested %lld\n", got, bytes);
        con_printf("error reading from %s nz:%d\n", path.c_str(), nz);
        if (full) {
            if (got < 0)
                sys_err("");
            else
                con_err("file too short\n");
        }
        return -1;
    }

    if (raw) {
        imhdr.DatSiz = 2; // as the widened form leaves it
        show_range(raw, static_cast<long>(count));
        return 0;
    }
    if (!full) {
        int16_t* plane = dst ? dst : img_buf.data();
        widen_into(byte_buf.data(), plane, static_cast<long>(count));
        imhdr.DatSiz = 2;
        show_range(plane, static_cast<long>(count));
        return 0;
    }
    return finish_full_plane(count, wid, trace, dst);
}

} // namespace

int r_anazn(const std::string& base, int nz, int n, PlaneForm form, int16_t* dst)
{
    return read_zn(base, nz, n, form, dst, nullptr);
}

int r_anazn(const std::string& base, int nz, int n, uint8_t* dst)
{
    return read_zn(base, nz, n, PlaneForm::byte, nullptr, dst);
}
