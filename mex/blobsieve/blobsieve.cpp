// blobsieve: [status, cleaned] = blobsieve(option, data, diameter, background)
// removes small clusters from a 2-D image or 3-D volume (see sieve.h). This
// file only checks the arguments, moves data between MATLAB arrays and the
// sweep, and reports; no object with a destructor is alive when an error is
// raised, since the host may leave this frame without unwinding it.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "mex.h"
#include "sieve.h"

namespace {

mxArray* scalar(double v)
{
    mxArray* a = mxCreateDoubleMatrix(1, 1, mxREAL);
    *mxGetPr(a) = v;
    return a;
}

// The progress bar, reached through the host's "waitbar". Every call is
// trapped: on a host without graphics (octave-cli, batch jobs), or once the
// user has closed the bar, the bar is given up and the sweep goes on.
class ProgressBar : public blobsieve::Observer {
public:
    explicit ProgressBar(const char* title) : title_(title) {}

    void progress(double fraction) override
    {
        if (!opened_) {
            opened_ = true;
            mxArray* in[2] = {scalar(fraction), mxCreateString(title_)};
            mxArray* out[1] = {nullptr};
            give_up_if(mexCallMATLABWithTrap(1, out, 2, in, "waitbar"));
            handle_ = out[0];
            release(in, 2);
            return;
        }
        if (!handle_)
            return;
        mxArray* in[2] = {scalar(fraction), handle_};
        mxArray* none[1] = {nullptr};
        if (give_up_if(mexCallMATLABWithTrap(0, none, 2, in, "waitbar")))
            in[1] = nullptr;   // already released with the handle
        release(in, 1);
    }

    void completed(double percent) override { mexPrintf("Completed %5.2f%%\n ", percent); }

    void close()
    {
        if (!handle_)
            return;
        mxArray* in[1] = {handle_};
        mxArray* none[1] = {nullptr};
        if (mxArray* err = mexCallMATLABWithTrap(0, none, 1, in, "delete"))
            mxDestroyArray(err);
        mxDestroyArray(handle_);
        handle_ = nullptr;
    }

private:
    // True when the call failed; the bar is then no longer used.
    bool give_up_if(mxArray* err)
    {
        if (!err)
            return false;
        mxDestroyArray(err);
        if (handle_)
            mxDestroyArray(handle_);
        handle_ = nullptr;
        return true;
    }

    static void release(mxArray** a, int n)
    {
        for (int i = 0; i < n; ++i)
            if (a[i])
                mxDestroyArray(a[i]);
    }

    const char* title_;
    bool opened_ = false;
    mxArray* handle_ = nullptr;
};

const char* check_text(blobsieve::Check c)
{
    using blobsieve::Check;
    switch (c) {
    case Check::ok: return nullptr;
    case Check::empty: return "2nd Input data array must not be empty";
    case Check::too_big: return "cluster dimensions too big\n";
    case Check::xy_too_big: return "cluster XY dimensions too big\n";
    case Check::z_too_big: return "cluster Z dimensions too big\n";
    case Check::size_overflow: return "2nd Input data array is too large";
    }
    return "2nd Input data array is too large";
}

} // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    if (nrhs != 4)
        mexErrMsgTxt("enter 4 inputs required");
    if (!mxIsChar(prhs[0]))
        mexErrMsgTxt("1st Argument must be a string");
    if (!mxIsDouble(prhs[1]))
        mexErrMsgTxt("2nd Input data array must be double");
    // A sparse array holds only its non-zero elements.
    if (mxIsSparse(prhs[1]))
        mexErrMsgTxt("2nd Input data array must be full, not sparse");
    if (!mxIsNumeric(prhs[2]))
        mexErrMsgTxt("3rd Input diameter must be numeric");
    if (mxIsEmpty(prhs[2]))
        mexErrMsgTxt("3rd Input diameter must not be empty");
    if (!mxIsNumeric(prhs[3]))
        mexErrMsgTxt("4th Input background must be numeric");
    if (mxIsEmpty(prhs[3]))
        mexErrMsgTxt("4th Input background must not be empty");

    const mwSize optlen = mxGetN(prhs[0]) + 1;
    char* option = static_cast<char*>(mxCalloc(optlen, 1));
    if (!option || mxGetString(prhs[0], option, optlen) != 0)
        mexErrMsgTxt("could not read option\n");
    mexPrintf("Option: %s\n", option);

    const double diameter = mxGetScalar(prhs[2]);
    if (std::isnan(diameter))
        mexErrMsgTxt("3rd Input diameter must not be NaN");
    const int cldiam = blobsieve::cl_diam(diameter);
    const double background = mxGetScalar(prhs[3]);
    mexPrintf("diam: %f\n", diameter);
    mexPrintf("cldiam: %d\n", cldiam);
    mexPrintf("backvalue: %f\n", background);

    const mwSize ndim = mxGetNumberOfDimensions(prhs[1]);
    const mwSize* dims = mxGetDimensions(prhs[1]);
    blobsieve::Geometry g;
    g.m = std::size_t(dims[0]);
    g.n = std::size_t(dims[1]);
    g.volume = ndim > 2;
    if (g.volume) {
        // Data of more than three dimensions: each 3-D volume in turn.
        g.p = std::size_t(dims[2]);
        for (mwSize i = 3; i < ndim; ++i)
            g.volumes *= std::size_t(dims[i]);
    }
    mexPrintf("dimensions: [%lld,%lld,%lld] ndim %d\n", (long long)g.m, (long long)g.n,
              (long long)g.p, int(ndim));
    if (const char* err = check_text(blobsieve::check(g, cldiam)))
        mexErrMsgTxt(err);
    mexPrintf("indata num=%lld : ", (long long)(g.m * g.n * g.p * g.volumes));

    auto* masks = static_cast<std::uint64_t*>(
        mxCalloc(blobsieve::mask_size(g), sizeof(std::uint64_t)));
    if (!masks)
        mexErrMsgTxt("2nd Input data array is too large");
    mxArray* cleaned = mxCreateNumericArray(ndim, dims, mxDOUBLE_CLASS, mxREAL);

    char* title = static_cast<char*>(mxCalloc(30, 1));
    std::snprintf(title, 30, "REMOVING CLUSTERS SIZE: %d", cldiam);
    ProgressBar bar(title);
    blobsieve::sieve(mxGetPr(prhs[1]), mxGetPr(cleaned), masks, g, cldiam, background, bar);
    bar.close();

    // The host has room for max(nlhs, 1) outputs: one asked for gets output 1.
    plhs[0] = scalar(0.0);
    if (nlhs >= 2)
        plhs[1] = cleaned;
    else
        mxDestroyArray(cleaned);
}
