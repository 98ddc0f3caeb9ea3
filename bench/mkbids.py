"""A BIDS-PET dataset of FDG studies for the petmaps benchmarks, as a
scanner's converter and a lab's pipeline leave it: per participant a 4-D
float32 image in Bq/mL decay-corrected to the injection (.nii.gz) with its
sidecar, the arterial plasma as a blood table, a segmentation of a few
regions under derivatives/, and the glucose in participants.tsv.

Usage: mkbids.py DIR [--size WxHxP] [--frames N] [--participants N]
  --size          voxels of the image (default 256x256x128)
  --frames        frames (default 40): a quarter each of 30 s, 1 min, 3 min
                  and 5 min, so 40 frames span 95 min
  --participants  participants sub-01, sub-02, ... (default 1)

The regions (dseg.tsv): 1 grey, 2 white, 3 lesion, 4 cerebellum. Each takes
up FDG as the Patlak line C_T = Ki ∫Cp + V Cp with its own Ki (times a
factor of the participant's), in noise that grows with the counts; the
plasma follows Feng's input function, scaled by the participant's dose. The values only need to be those of a real study in size
and noise, for the timing; the program tests check the numbers.
"""

import argparse
import gzip
import json
import os

import nibabel as nib
import numpy as np

ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
ap.add_argument("dir")
ap.add_argument("--size", default="256x256x128")
ap.add_argument("--frames", type=int, default=40)
ap.add_argument("--participants", type=int, default=1)
a = ap.parse_args()
nx, ny, nz = (int(v) for v in a.size.split("x"))
nf = a.frames
if nf < 4:
    ap.error("--frames wants at least 4")

# Frames: a quarter each of 0.5, 1, 3 and 5 min (the last quarter takes the rest).
q = nf // 4
dur = np.array([0.5] * q + [1.0] * q + [3.0] * q + [5.0] * (nf - 3 * q))
start = np.concatenate([[0.0], np.cumsum(dur)[:-1]])
mid = start + dur / 2
end = start[-1] + dur[-1]


def feng(t):
    """Feng's FDG input function (min), scaled to kBq/mL."""
    a1, a2, a3, l1, l2, l3 = 851.1225, 21.8798, 20.8113, 4.133859, 0.01043449, 0.1190996
    return 0.4 * ((a1 * t - a2 - a3) * np.exp(-l1 * t) + a2 * np.exp(-l2 * t) + a3 * np.exp(-l3 * t))


# The plasma's integral at the midpoints from a fine grid.
fine = np.linspace(0.0, end, int(end * 600) + 1)
cp_fine = feng(fine)
icp_fine = np.concatenate([[0.0], np.cumsum(np.diff(fine) * (cp_fine[1:] + cp_fine[:-1]) / 2)])
cp, icp = feng(mid), np.interp(mid, fine, icp_fine)
# Samples: every 10 s for 2 min, every 30 s to 10 min, every 5 min to the end.
samples = np.unique(np.concatenate([np.arange(10, 120, 10) / 60, np.arange(2, 10, 0.5),
                                    np.arange(10, end + 5, 5.0)]))

names = ["grey", "white", "lesion", "cerebellum"]
ki = np.array([0.035, 0.015, 0.06, 0.03])   # 1/min
vd = np.array([0.5, 0.3, 0.6, 0.45])        # mL/mL

# The regions on the grid, z slowest as the file stores them: the head an
# ellipsoid of white matter in a grey shell, a lesion, the cerebellum below.
z, y, x = np.ogrid[-1:1:nz * 1j, -1:1:ny * 1j, -1:1:nx * 1j]
r = x**2 / 0.8**2 + y**2 / 0.9**2 + z**2 / 0.95**2
labels = np.zeros((nz, ny, nx), np.uint8)
labels[r <= 1] = 1
labels[r <= 0.7] = 2
labels[(x - 0.3)**2 + (y + 0.2)**2 + (z - 0.2)**2 <= 0.15**2] = 3
labels[(r <= 1) & (z < -0.5) & (np.abs(x) < 0.5)] = 4
del z, y, x, r

vox = (1.2, 1.2, 2.0)
aff = np.diag(list(vox) + [1.0])
aff[:3, 3] = [-nx * vox[0] / 2, -ny * vox[1] / 2, -nz * vox[2] / 2]

os.makedirs(a.dir, exist_ok=True)
json.dump({"Name": "petmaps benchmark", "BIDSVersion": "1.9.0", "DatasetType": "raw"},
          open(f"{a.dir}/dataset_description.json", "w"), indent=2)
seg_dir = f"{a.dir}/derivatives/segmentation"
os.makedirs(seg_dir, exist_ok=True)
json.dump({"Name": "regions", "BIDSVersion": "1.9.0", "DatasetType": "derivative",
           "GeneratedBy": [{"Name": "mkbids.py"}]}, open(f"{seg_dir}/dataset_description.json", "w"), indent=2)
with open(f"{seg_dir}/dseg.tsv", "w") as f:
    f.write("index\tname\n" + "".join(f"{i + 1}\t{n}\n" for i, n in enumerate(names)))

rng = np.random.default_rng(5)
glucose = []
for p in range(1, a.participants + 1):
    sub = f"sub-{p:02d}"
    pet = f"{a.dir}/{sub}/pet"
    os.makedirs(pet, exist_ok=True)
    dose, kfac = 0.8 + 0.4 * rng.random(2)
    glucose.append(round(85 + 20 * rng.random(), 1))
    # Region curves (kBq/mL) at every frame; the background 0.
    curves = np.zeros((nf, len(names) + 1))
    curves[:, 1:] = dose * (kfac * ki[None, :] * icp[:, None] + vd[None, :] * cp[:, None])

    hdr = nib.Nifti1Header()
    hdr.set_data_dtype(np.float32)
    hdr.set_data_shape((nx, ny, nz, nf))
    hdr.set_zooms(vox + (float(dur[0] * 60),))
    hdr.set_xyzt_units("mm", "sec")
    hdr.set_sform(aff, 1)
    hdr.set_qform(aff, 1)
    hdr["vox_offset"] = 352
    with gzip.open(f"{pet}/{sub}_trc-FDG_pet.nii.gz", "wb", compresslevel=6) as out:
        out.write(hdr.binaryblock + b"\0\0\0\0")
        for k in range(nf):
            # Bq/mL, with noise as the frame's counts give it (more in
            # short frames), a little outside the head.
            level = (curves[k] * 1000).astype(np.float32)
            sd = np.sqrt(level * 20.0 / dur[k]).astype(np.float32) + np.float32(20)
            v = level[labels] + rng.standard_normal(labels.shape, dtype=np.float32) * sd[labels]
            out.write(v.astype("<f4", copy=False).tobytes())
    json.dump({"Modality": "PT", "TracerName": "FDG", "TracerRadionuclide": "F18", "Units": "Bq/mL",
               "ImageDecayCorrected": True, "ImageDecayCorrectionTime": 0, "ScanStart": 0, "InjectionStart": 0,
               "TimeZero": "10:00:00", "FrameTimesStart": [round(s * 60, 3) for s in start],
               "FrameDuration": [round(d * 60, 3) for d in dur]},
              open(f"{pet}/{sub}_trc-FDG_pet.json", "w"), indent=2)
    with open(f"{pet}/{sub}_trc-FDG_recording-manual_blood.tsv", "w") as f:
        f.write("time\tplasma_radioactivity\n")
        f.write("".join(f"{t * 60:.6g}\t{dose * feng(t) * 1000:.6f}\n" for t in samples))
    json.dump({"time": {"Description": "sampling time from the injection", "Units": "s"},
               "plasma_radioactivity": {"Description": "arterial plasma, decay-corrected to the injection",
                                        "Units": "Bq/mL"}},
              open(f"{pet}/{sub}_trc-FDG_recording-manual_blood.json", "w"), indent=2)
    seg = f"{seg_dir}/{sub}/pet"
    os.makedirs(seg, exist_ok=True)
    nib.save(nib.Nifti1Image(labels.transpose(2, 1, 0).astype(np.int16), aff), f"{seg}/{sub}_space-pet_dseg.nii.gz")

with open(f"{a.dir}/participants.tsv", "w") as f:
    f.write("participant_id\tglucose\n" + "".join(f"sub-{p:02d}\t{g}\n" for p, g in enumerate(glucose, 1)))
json.dump({"glucose": {"Description": "plasma glucose at the scan", "Units": "mg/dL"}},
          open(f"{a.dir}/participants.json", "w"), indent=2)
