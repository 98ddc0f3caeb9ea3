#include "engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "analyze.h"
#include "bigbuf.h"
#include "console.h"
#include "decay.h"
#include "fileio.h"
#include "mapcode.h"
#include "pixbuf.h"
#include "setup.h"
#include "console_out.h"
#include "workers.h"

using namespace kinetics;

namespace {

// The console lines of one Patlak step, in the order the step took them.
void report_patlak(const PatlakRun& run, const PatlakPlane& pl, const PatlakStep& st)
{
    if (st.fault == PatlakStep::Fault::frame) {
        con_printf("Patlak err: frame %d of %d, plasma values for %d\n", pl.frame, st.nf, st.nf);
        return;
    }
    con_printf(st.multipoint ? "\nMultipoint Patlak Method\n" : "\nTwo Point Patlak Method\n");
    if (st.fault == PatlakStep::Fault::memory) {
        con_printf("malloc NO FREE SPACE\n");
        return;
    }
    if (st.sums) con_printf("A = %f B = %f \n", run.A, run.B);
    if (st.fault == PatlakStep::Fault::plane_size) {
        con_printf("Patlak err: plane of %ld values, running sums of %zu\n", st.n, st.acc_size);
        return;
    }
    const PatlakFactor& f = st.f;
    if (st.multipoint) {
        con_printf(" (NF*CP/CSP - A)/B = %f\n", f.w);
        con_printf("Decay Factor = %f\n", f.DF);
    } else {
        con_printf("PFactor = %f\n", f.PF);
        con_printf("PFactor = %f SEN:%.4f\n", f.P0, pl.SEN);
        con_printf("RL = %f, DT = %f, TP = %f\n", lab_f18_decay_per_min(), frame_minutes(pl.ScnTim, run.seconds),
                   run.tp[pl.frame - 1]);
        con_printf("Decay Factor = %f\n", f.DF);
        con_printf("Nf = %d PFactor = %f\n", pl.frame, f.P);
    }
    if (st.fault == PatlakStep::Fault::bound) {
        con_printf("kinmap err: Patlak factor %g at frame %d of %d (lumped constant %g): the map would not be finite\n",
                   f.P, pl.frame, st.nf, run.LumpC);
        return;
    }
    if (st.spot_shown)
        con_printf("Spot Check: word(%ld):%d PFactor:%.4f olddword:%.4f newdword:%.2f ", st.spot, st.spot_value, f.P,
                   st.spot_old, st.spot_new);
}

} // namespace

int imf_ext2(KinRun& run, int16_t* buf, long n, const PlaneCtx& pc, double& mult)
{
    const double taf = run.taf();
    if (run.opt == 3) {
        CmrgPlane pl;
        pl.scale = pc.scale;
        pl.SEN = pc.SEN;
        pl.taf = taf;
        pl.mult = mapcode::rcmrg_mult;
        mult = pl.mult;
        if (!rcmrg_plane(buf, n, run.coef, run.par.CPGLU, run.par.T1, run.par.T2, pl, pc.phys)) {
            con_printf("kinmap err: rCMRG of plane %d is not finite (C1 %g, C2 %g, scale factor %g)\n", pc.plane,
                       run.coef.C1, run.coef.C2, pc.scale);
            return -1;
        }
        return 0;
    }
    if (run.opt == 7) {
        PatlakPlane pl;
        pl.frame = pc.frame;
        pl.plane = pc.plane;
        pl.Wid = pc.Wid;
        pl.scale = pc.scale;
        pl.SEN = pc.SEN;
        pl.ScnTim = pc.ScnTim;
        pl.store = pc.store;
        run.pat.phys = pc.phys;
        PatlakStep step;
        const int rc = patlak_plane(run.pat, buf, n, pl, mult, step);
        report_patlak(run.pat, pl, step);
        return rc;
    }
    con_printf("ext2 err: invalid option %d\n", run.opt);
    return -1;
}

namespace {

// The result planes of the run, kept until the volume's range is known: the
// stored results, or of a float map its values. They grow plane by plane, as
// the planes are read: a header that claims more planes than its file holds
// ends the run at the missing plane, not in a map sized for the claim.
struct ResultPlanes {
    std::vector<int16_t, BigAlloc<int16_t>> stored;
    std::vector<float, BigAlloc<float>> values;

    template <class T>
    static void append(std::vector<T, BigAlloc<T>>& to, const T* plane, long n)
    {
        try {
            to.insert(to.end(), plane, plane + n);
        } catch (const std::exception&) { // bad_alloc, length_error
            std::printf("malloc NO FREE SPACE\n");
            fatal("");
        }
    }
};

// The geometry of the header read last; zero or negative sizes end the run.
// Every frame must share the start frame's, since the running sums and the
// result planes are laid out for it.
FrameGeometry read_geometry(int frame)
{
    const FrameGeometry g = frame_geometry(Ahdr);
    if (g.wid <= 0 || g.hgt <= 0 || g.planes <= 0) {
        con_printf("kinmap err: frame %d has invalid dimensions %d x %d x %d\n", frame, g.wid, g.hgt, g.planes);
        fatal("");
    }
    return g;
}

void check_geometry(int frame, const FrameGeometry& study)
{
    const FrameGeometry g = read_geometry(frame);
    if (g != study) {
        con_printf("kinmap err: frame %d is %d x %d x %d, the study %d x %d x %d\n", frame, g.wid, g.hgt,
                    g.planes, study.wid, study.hgt, study.planes);
        fatal("");
    }
}

// Smallest and largest stored result over the planes written so far, and
// of a float map its values'.
struct ResultRange {
    int GDmin = 0, GDmax = 0;
    float fmin = 0.0f, fmax = 0.0f;
    bool any_nonzero = false; // a float map's value other than 0
};

// Step 1: the header and plane p of a frame into Ahdr, imhdr and the image buffer.
void read_plane(const KinRun& run, const FrameGeometry& study, int p, int frame)
{
    echo_range = false;
    if (r_headinfo(run.study, frame, true) < 0) fatal("r_headinfo err ");
    check_geometry(frame, study);
    if (r_anazn(run.study, p, frame) < 0) fatal("r_anazn err");
}

// Step 2: the run's method on the plane in the image buffer; mult receives
// the output multiplier. Only the last frame's result is used.
void transform_plane(KinRun& run, const FrameGeometry& study, int p, int f, int nf, double& mult, float* phys,
                     std::atomic<bool>& input_nonzero)
{
    if (!input_nonzero.load(std::memory_order_relaxed)) {
        const int16_t* v = img_buf.data();
        if (std::any_of(v, v + study.n(), [](int16_t x) { return x != 0; }))
            input_nonzero.store(true, std::memory_order_relaxed);
    }
    PlaneCtx pc;
    pc.plane = p;
    pc.frame = f;
    pc.Wid = study.wid;
    pc.scale = plane_scale;
    pc.SEN = 1.0;
    pc.ScnTim = imhdr.ScnTim;
    pc.store = f == nf;
    pc.phys = phys;
    con_printf("\nPROCESSING DATA: ");
    const int rc = imf_ext2(run, img_buf.data(), study.n(), pc, mult);
    if (rc < 0) {
        con_printf("exiting imf_ext2 rec %d ret=%d\n", 0, rc);
        fatal("kinmap err: invalid data process");
    }
}

// Step 3: a plane's results join the volume's range and the result planes:
// the stored results, or those of a float map (phys).
void gather_result(ResultPlanes& planes, long n, int p, ResultRange& range, const float* phys)
{
    int mn = 0, mx = 0;
    range_buf(img_buf.data(), n, mn, mx);
    if (p == 0) {
        range.GDmin = mn;
        range.GDmax = mx;
    } else {
        if (mx > range.GDmax) range.GDmax = mx;
        if (mn < range.GDmin) range.GDmin = mn;
    }
    std::printf("min max %d %d GDmin=%d GDmax=%d\n", mn, mx, range.GDmin, range.GDmax);
    std::printf("WriteTmp %ld  Datcount at DatSiz %d Bytes:= %ld\n", n, phys ? 4 : 2, n * (phys ? 4 : 2));
    if (phys) {
        for (long i = 0; i < n; ++i) {
            // A value beyond the floats' range (a glucose of 1e300) is no map.
            if (!std::isfinite(phys[i])) {
                std::printf("kinmap err: plane %d: a value of %g in the map's units, beyond the range of 32-bit "
                            "floats: check the glucose, lumped constant and plasma values\n",
                            p, static_cast<double>(phys[i]));
                fatal("");
            }
            if (phys[i] != 0.0f) range.any_nonzero = true;
            if (p == 0 && i == 0) range.fmin = range.fmax = phys[0];
            range.fmin = std::min(range.fmin, phys[i]);
            range.fmax = std::max(range.fmax, phys[i]);
        }
        ResultPlanes::append(planes.values, phys, n);
    } else {
        ResultPlanes::append(planes.stored, img_buf.data(), n);
    }
}

// count values into the output, or the run ends.
void write_out(std::FILE* o, const void* data, std::size_t size, std::size_t count)
{
    const std::size_t put = std::fwrite(data, size, count, o);
    if (put != count) {
        std::printf("write Data Count %zu bytes requested %zu\n", put * size, count * size);
        sys_err("");
        fatal("error writing to output file");
    }
}

// Step 4, after the last plane: the result planes scaled into the output
// data file, now that the whole volume's range is known.
void scale_volume(const KinRun& run, const ResultPlanes& planes, OutFile& img, const FrameGeometry& study,
                  double mult, const ResultRange& range, KinOut& out)
{
    const long n = study.n();
    std::FILE* o = img.stream();
    out.planes = study.planes;
    if (run.float_map) {
        write_out(o, planes.values.data(), sizeof(float), planes.values.size());
        out.datsiz = 4;
        out.glmax = static_cast<int>(std::lround(std::clamp(static_cast<double>(range.fmax), -2e9, 2e9)));
        out.glmin = static_cast<int>(std::lround(std::clamp(static_cast<double>(range.fmin), -2e9, 2e9)));
        out.funused1 = 1.0;
        return;
    }
    const bool eight_bit = Ahdr.dime.bitpix / 8 <= 1;
    const double bscale = mapcode::peak_byte_scale(range.GDmax, eight_bit);
    if (eight_bit) {
        std::vector<int16_t, BigAlloc<int16_t>> scratch;
        std::vector<uint8_t, BigAlloc<uint8_t>> bytes;
        try {
            scratch.resize(static_cast<std::size_t>(n));
            bytes.resize(static_cast<std::size_t>(n));
        } catch (const std::bad_alloc&) {
            std::printf("malloc NO FREE SPACE\n");
            fatal("");
        }
        for (int p = 0; p < study.planes; ++p) {
            mapcode::peak_bytes(planes.stored.data() + static_cast<std::size_t>(p) * static_cast<std::size_t>(n),
                                scratch.data(), bytes.data(), n, bscale);
            write_out(o, bytes.data(), 1, bytes.size());
        }
        out.datsiz = 1;
        out.glmax = static_cast<int>(range.GDmax * bscale + 0.5);
        out.glmin = static_cast<int>(range.GDmin * bscale + 0.5);
    } else {
        write_out(o, planes.stored.data(), sizeof(int16_t), planes.stored.size());
        out.datsiz = 2;
        out.glmax = range.GDmax;
        out.glmin = range.GDmin;
    }
    out.funused1 = mapcode::out_funused1(mult, run.uptake(), eight_bit, range.GDmax);
}

// The set-up run for each worker thread: the first is the run itself, the
// others copies of it, as many as memory allows (at least the run itself).
class WorkerRuns {
public:
    WorkerRuns(KinRun& run, int threads) : first_(run)
    {
        try {
            for (int w = 1; w < threads; ++w) copies_.push_back(run);
        } catch (const std::bad_alloc&) {
            // fewer threads
        }
    }
    std::size_t size() const { return copies_.size() + 1; }
    KinRun& at(int w) { return w == 0 ? first_ : copies_[static_cast<std::size_t>(w - 1)]; }

private:
    KinRun& first_;
    std::vector<KinRun> copies_;
};

} // namespace

void kin_process(KinRun& run, const KinSetup& setup, OutFile& img, KinOut& out)
{
    const int nf = run.opt == 7 ? run.nframes : 1;
    const FrameGeometry study = read_geometry(run.start);
    std::atomic<bool> input_nonzero{false};
    ResultPlanes planes;
    ResultRange range;
    double mult = 0.0;
    // --float: each thread's plane of results in the map's units.
    std::vector<std::vector<float>> phys;
    const auto phys_of = [&](int w) { return run.float_map ? phys[static_cast<std::size_t>(w)].data() : nullptr; };

    // Plane by plane, and within a plane frame by frame: a thread holds one
    // plane of one frame (and, for Patlak, one plane of running sums).
    // Plane 0 first, on this thread.
    for (int f = 1; f <= nf; ++f) {
        read_plane(run, study, 0, run.start + f - 1);
        // The console has always named the result planes' file here; they
        // are now kept in memory.
        std::printf("\nTemp. Output file <<%sf%s.tmp>>\n", run.dir.c_str(), run.base.c_str());
        // The set-up's report has always come with the first plane in hand.
        if (f == 1) {
            print_lines(setup.report);
            if (setup.refusal) fatal(setup.refusal->c_str());
        }
        if (f == 1 && run.float_map) phys.assign(1, std::vector<float>(static_cast<std::size_t>(study.n())));
        transform_plane(run, study, 0, f, nf, mult, phys_of(0), input_nonzero);
    }
    gather_result(planes, study.n(), 0, range, phys_of(0));

    // The later planes on every processor, each thread with a copy of the
    // set-up run (running sums of its own); results and text in plane order.
    WorkerRuns runs(run, worker_count());
    std::vector<double> mults(runs.size());
    if (run.float_map) phys.resize(runs.size(), std::vector<float>(static_cast<std::size_t>(study.n())));
    run_ordered(
        study.planes - 1, static_cast<int>(runs.size()),
        [&](int i, int w) {
            KinRun& mine = runs.at(w);
            for (int f = 1; f <= nf; ++f) {
                read_plane(mine, study, i + 1, mine.start + f - 1);
                transform_plane(mine, study, i + 1, f, nf, mults[static_cast<std::size_t>(w)], phys_of(w),
                                input_nonzero);
            }
        },
        [&](int i, int w) { gather_result(planes, study.n(), i + 1, range, phys_of(w)); });
    // A map of 0 in every voxel from frames that hold activity is the mark
    // of inputs that do not fit together (plasma times, units), never a result.
    const bool zero_map = run.float_map ? !range.any_nonzero : range.GDmin == 0 && range.GDmax == 0;
    if (zero_map && input_nonzero.load()) {
        std::printf("kinmap err: the map is 0 in every voxel from frames that are not: not written (check the "
                    "plasma curve's times and units against the frames')\n");
        fatal("");
    }
    scale_volume(run, planes, img, study, mult, range, out);
}
