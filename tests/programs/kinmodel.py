"""kinmap's arithmetic written out in Python from the published formulas, so
that the program tests can check every stored voxel against a computation of
their own."""

import math
import struct

LAMBDA = 0.693 / 109.7
DENSITY = 1.0251      # plasma density factor applied to blood-file values
TISSUE = 1.03         # tissue density, g/ml
TAF = 0.887           # tissue activity factor (FDG)
CUT = 32760.0


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def short(v):
    """Integer part toward zero as int16; NaN 0, beyond the range its end."""
    if v != v:
        return 0
    if v >= 32767:
        return 32767
    if v <= -32768:
        return -32768
    return int(v)


def to_stored(values, datatype, funused1):
    """A plane as the reader hands it over: 16-bit values and the scale."""
    scale = float(f32(funused1))
    if datatype in (2, 4):
        return list(values), scale
    if datatype == 16:
        x = [f32(v) * scale for v in values]
        hi, lo = max(x), min(x)
        peak = hi
        if int(abs(lo)) > int(abs(hi)):
            peak = float(int(abs(lo)))
        f = 32766.0 / peak
        return [short(math.trunc(v * f + 0.5)) for v in x], 1.0 / f
    raise ValueError(datatype)


# ---------------------------------------------------------------- rCMRG

def conv(alpha, curve, E):
    """exp(-alpha E) * integral_0^E Cp exp(alpha t) dt on the polyline from (0, 0)."""
    def X(a, e):
        return e - a if alpha == 0 else (math.exp(alpha * e) - math.exp(alpha * a)) / alpha

    def R(a, e):
        if alpha == 0:
            return (e * e - a * a) * 0.5
        ap = alpha if alpha > 0.01 else 0.01
        return (math.exp(ap * e) * (ap * e - 1) - math.exp(ap * a) * (ap * a - 1)) / (ap * ap)

    xp = yp = s = 0.0
    for t, c in curve:
        dx = t - xp
        if dx != 0:
            m = (c - yp) / dx
            b = (t * yp - xp * c) / dx
            if t >= E:
                return (R(xp, E) * m + s + b * X(xp, E)) * math.exp(-alpha * E)
            s = R(xp, t) * m + b * X(xp, t) + s
        xp, yp = t, c
    raise ValueError("scan after the curve")


def cmrg_coef(rates, lumpc, curve, t1, t2):
    k1, k2, k3, k4 = rates
    S = k2 + k3 + k4
    r = math.sqrt(S * S - k2 * 4.0 * k4)
    a1, a2 = (S - r) * 0.5, (S + r) * 0.5
    tm = (t2 + t1) * 0.5
    i1, i2 = conv(a1, curve, tm), conv(a2, curve, tm)
    c1 = k1 / (a2 - a1) * ((k4 - a1) * i1 + (a2 - k4) * i2)
    c2 = (k2 + k3) * lumpc * (i1 - i2) / (a2 - a1)
    return c1, c2


def rcmrg_plane(stored, scale, c1, c2, cpglu, t1, t2):
    delta = t2 - t1
    e1 = math.exp(-LAMBDA * delta)
    senp = math.exp(-LAMBDA * t1) * (1 - e1) / (LAMBDA * delta) * 1.0
    out = []
    for w in stored:
        w = max(w, 0)
        x = w * scale * 0.970873786407767 * TAF
        v = (x / senp - c1) * (1000.0 * cpglu) / c2
        v = min(v, CUT)
        r = short(v + 0.5)
        out.append(max(r, 0))
    return out


# ---------------------------------------------------------------- Patlak

def mid_plasma(curve, tp, ends=None):
    """Cp and its integral at each frame's midpoint; frame k runs from tp[k]
    to ends[k], or to tp[k + 1] (contiguous frames)."""
    ends = tp[1:] if ends is None else ends
    out = []
    for k in range(len(ends)):
        tmid = (tp[k] + ends[k]) * 0.5
        s = 0.0
        for j, (t, c) in enumerate(curve):
            if t >= tmid:
                break
            if j:
                s += (c + curve[j - 1][1]) * (t - curve[j - 1][0]) * 0.5
        t0, c0 = curve[j - 1]
        cp = c0 + (c - c0) * (tmid - t0) / (t - t0)
        out.append((cp, s + (cp + c0) * (tmid - t0) * 0.5))
    return out


def decay(tp, dt):
    if dt == 0:
        return math.exp(LAMBDA * tp)
    return math.exp(LAMBDA * tp) * (LAMBDA * dt) / (1 - math.exp(-LAMBDA * dt))


def patlak(frames, plasma, tp, durations, uptake, cpglu=1.0, lumpc=1.0, bak=None, seconds=False,
           physical=False, taf=TAF):
    """frames: per frame (stored values, scale). Returns the stored result,
    or with physical the result in the map's units (a float map's values).
    seconds: the decay factor over the frame's duration in seconds
    (--textbook), not its whole minutes. taf: the tissue activity factor of
    metabolism (1 with --textbook)."""
    mult, taf = (10000.0, 1.0) if uptake else (100.0, taf)
    n = len(frames)
    xs = [icp / cp for cp, icp in plasma]
    A = sum(xs)
    B = n * sum(x * x for x in xs) - A * A
    acc = [0.0] * len(frames[0][0])
    out = None
    for k, (stored, scale) in enumerate(frames):
        cp = plasma[k][0]
        base = (mult * taf * cpglu * scale) / (cp * lumpc * 1.03 * 1.0)
        df = decay(tp[k], durations[k] / 60.0 if seconds else float(durations[k] // 60))
        if n > 2:
            P = base * ((n * xs[k] - A) / B) * df
            bk = short(f32(bak[k]) / scale + 0.5) if uptake and bak else 0
            vals = [max(w - bk, 0) * P + acc[i] for i, w in enumerate(stored)]
        else:
            pf = xs[1] - xs[0]
            pf = 1.0 / pf if pf != 0 else 0.0
            P = base * pf * df
            vals = [max(w, 0) * P - acc[i] for i, w in enumerate(stored)]
        acc = vals
        out = [short(min(v, CUT) + 0.5) if v >= 0 else short(v - 0.5) for v in vals]
    if physical:
        return [v * (1000.0 if uptake else 1.0) / mult for v in acc]
    return out


# ---------------------------------------------------------------- output

def output(planes, eight_bit, mult, uptake=False):
    """Stored planes -> (data values, glmax, glmin, funused1 as float32)."""
    flat = [v for p in planes for v in p]
    gmax, gmin = max(flat), min(flat)
    # Results all zero or below have no peak to scale: bytes and factor 0.
    bs = 0.0 if gmax <= 0 else (255.0 / gmax if eight_bit else 1.0)
    f = 1.0 / mult
    if uptake:
        f *= 1000.0
    if eight_bit:
        f *= gmax * 0.00392156862745098 if gmax > 0 else 0.0
        data = [min(max(short(v * bs + 0.5), 0), 255) for v in flat]
        return data, int(gmax * bs + 0.5), int(gmin * bs + 0.5), f32(f)
    return flat, gmax, gmin, f32(f)


# ---------------------------------------------------------------- simulated tissue

LN2 = math.log(2.0)


def feng_plasma(t):
    """FDG plasma curve of the published kind (Feng et al. 1993), kBq/ml
    against minutes after injection."""
    if t <= 0:
        return 0.0
    a1, a2, a3 = 851.1225, 21.8798, 20.8113
    l1, l2, l3 = -4.133859, -0.01043449, -0.1190996
    return (a1 * t - a2 - a3) * math.exp(l1 * t) + a2 * math.exp(l2 * t) + a3 * math.exp(l3 * t)


def tissue_grid(plasma, rates, minutes, step=0.002):
    """Total tissue C1 + C2 of the two-tissue model dC1 = K1 Cp - (k2 + k3) C1
    + k4 C2, dC2 = k3 C1 - k4 C2 at every multiple of step up to minutes,
    by fourth-order Runge-Kutta steps (k3 = k4 = 0 gives one tissue)."""
    k1, k2, k3, k4 = rates

    def d(t, c1, c2):
        return k1 * plasma(t) - (k2 + k3) * c1 + k4 * c2, k3 * c1 - k4 * c2

    c1 = c2 = 0.0
    out = [0.0]
    for i in range(int(round(minutes / step))):
        t = i * step
        a = d(t, c1, c2)
        b = d(t + step / 2, c1 + step / 2 * a[0], c2 + step / 2 * a[1])
        c = d(t + step / 2, c1 + step / 2 * b[0], c2 + step / 2 * b[1])
        e = d(t + step, c1 + step * c[0], c2 + step * c[1])
        c1 += step / 6 * (a[0] + 2 * b[0] + 2 * c[0] + e[0])
        c2 += step / 6 * (a[1] + 2 * b[1] + 2 * c[1] + e[1])
        out.append(c1 + c2)
    return out


def decayed_mean(grid, step, t0, t1, half_life):
    """Mean over t0..t1 of a grid curve times the decay exp(-ln 2 t / half_life),
    as a scanner measures a frame (trapezoid rule on the grid)."""
    i0, i1 = int(round(t0 / step)), int(round(t1 / step))
    lam = LN2 / half_life
    vals = [grid[i] * math.exp(-lam * i * step) for i in range(i0, i1 + 1)]
    return (sum(vals) - 0.5 * (vals[0] + vals[-1])) * step / (t1 - t0)


def net_influx(rates):
    """K1 k3 / (k2 + k3), the net influx constant of an irreversible model."""
    k1, k2, k3, _ = rates
    return k1 * k3 / (k2 + k3)
