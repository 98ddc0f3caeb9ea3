// byteport(name): converts an ANALYZE pair between byte orders and splits a
// multi-volume pair into one pair per volume (see port.h). This file only
// checks the argument, hands it to the conversion and raises its error; no
// object with a destructor is alive when an error is raised, since the host
// may leave this frame without unwinding it.
#include <new>
#include <string>

#include "mex.h"
#include "port.h"

namespace {

const char* run(const char* name)
{
    try {
        return byteport::convert(name, [](const std::string& s) { mexPrintf("%s", s.c_str()); });
    } catch (const std::bad_alloc&) {
        return "Out of memory";
    }
}

} // namespace

void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    if (nrhs != 1)
        mexErrMsgTxt("Only one input (Analyze header file name) allowed.");
    if (!mxIsChar(prhs[0]))
        mexErrMsgTxt("Arguments must be strings.");
    if (mxGetM(prhs[0]) > 1)
        mexErrMsgTxt("Arguments must have one row.");

    const mwSize len = mxGetN(prhs[0]) + 1;
    char* name = static_cast<char*>(mxCalloc(len, 1));
    if (!name || mxGetString(prhs[0], name, len) != 0)
        mexErrMsgTxt("could not read argument\n");
    mexPrintf("File: %s\n", name);

    if (const char* err = run(name))
        mexErrMsgTxt(err);
    plhs[0] = mxCreateDoubleMatrix(1, 1, mxREAL);
    *mxGetPr(plhs[0]) = 1.0;
}
