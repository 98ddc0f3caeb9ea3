"""Running the suite's MATLAB plug-ins in octave-cli: the Octave build of the
plug-ins is found through SUITE_MEX (set by CTest where they were built)."""

import os
import shutil
import subprocess
import unittest

MEX = os.environ.get("SUITE_MEX")

# The bar, as a test host without graphics: every waitbar call fails.
NO_DISPLAY = {"waitbar.m": "function varargout = waitbar(varargin)\n"
                           "  error('waitbar: no display');\nend\n"}

# A bar that records its calls in the global BAR_LOG: "new <fraction> <title>",
# "move <fraction> <handle>", "delete <handle>".
RECORDING_BAR = {
    "waitbar.m": (
        "function h = waitbar(f, arg)\n"
        "  global BAR_LOG\n"
        "  if ischar(arg)\n"
        "    h = 77; BAR_LOG{end+1} = sprintf('new %g %s', f, arg);\n"
        "  else\n"
        "    BAR_LOG{end+1} = sprintf('move %g %g', f, arg);\n"
        "  end\nend\n"),
    "delete.m": ("function delete(h)\n  global BAR_LOG\n"
                 "  BAR_LOG{end+1} = sprintf('delete %g', h);\nend\n"),
}


class OctaveRun:
    def __init__(self, proc):
        self.status = proc.returncode
        self.out = proc.stdout.decode("latin-1")
        self.err = proc.stderr.decode("latin-1")

    def lines_after(self, marker):
        """Lines of stdout that follow `marker` at a line's start, marker cut."""
        return [l[len(marker):] for l in self.out.splitlines() if l.startswith(marker)]

    def __repr__(self):
        return f"<octave status {self.status}\nstdout:\n{self.out}\nstderr:\n{self.err}>"


def plugin_dir():
    if not MEX:
        raise unittest.SkipTest("the Octave plug-ins are not built (no mkoctfile)")
    return os.path.abspath(MEX)


def octave(script, cwd, functions=None, timeout=300, ordinary_user=False):
    """Runs script in octave-cli in cwd, the plug-ins on the path and the given
    function files ({name.m: text}) written into cwd, where they shadow
    Octave's own. With ordinary_user, a test run as root runs Octave as the
    user nobody (root may write any file)."""
    exe = shutil.which("octave-cli")
    prefix, env = [], None
    if ordinary_user and os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            raise unittest.SkipTest("setpriv is needed to run Octave as an ordinary user")
        prefix = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"]
        env = dict(os.environ, HOME=cwd)
    if exe is None:
        raise AssertionError("octave-cli not found, though the plug-ins were built")
    for name, text in (functions or {}).items():
        with open(os.path.join(cwd, name), "w") as f:
            f.write(text)
    prologue = ("warning('off', 'Octave:shadowed-function');\n"
                f"addpath('{plugin_dir()}');\n")
    proc = subprocess.run(prefix + [exe, "--norc", "--no-history", "--no-window-system",
                                    "--quiet", "--eval", prologue + script],
                          cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, env=env)
    return OctaveRun(proc)


def try_call(call, marker="ERR "):
    """Octave text that runs call and prints the error message after marker."""
    return (f"try\n  {call};\n  printf('{marker}none\\n');\n"
            f"catch e\n  printf('{marker}%s\\n', e.message);\nend\n")
