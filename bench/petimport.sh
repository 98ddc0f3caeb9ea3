#!/usr/bin/env bash
# petimport throughput: a BIDS-PET study of about 1 GB as a scanner's
# converter writes it, study_pet.nii.gz (float32 Bq/mL, 256 x 256 voxels of
# 1.2 mm, 128 planes of 2 mm, 33 frames of 60 s; a body-sized ellipse with a
# hot sphere and a blood pool in noise, decay-corrected, gzip level 6) and
# study_pet.json. Noisy floats hardly compress: the .nii.gz is about 1.0 GB
# for 1.1 GB of voxels. Prints the time `gzip -dc` takes to decompress the
# image (warm cache), petimport's time on the study, their ratio (medians of
# interleaved rounds) and petimport's peak memory. Making the study takes
# about a minute.
# Usage: bench/petimport.sh [--runs N] [--keep DIR] [--compare DIR] [build-dir]
#   --runs N        interleaved rounds of gzip -dc / petimport (default 5)
#   --keep DIR      keep petimport's frame pairs and console log in DIR
#   --compare DIR   compare them with those kept in DIR (exit 1 if they differ)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
[ -x "$bench_bin/petimport" ] || { echo "petimport not built: $bench_bin/petimport" >&2; exit 1; }
"$py" -c 'import nibabel' || { echo "nibabel is missing: apt-get install python3-nibabel" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: apt-get install time" >&2; exit 1; }

frames=33
"$py" - "$frames" <<'PY'
import gzip, json, sys
import numpy as np
import nibabel as nib
nx, ny, nz = 256, 256, 128
frames = int(sys.argv[1])
dur = 60.0
# Voxel centres in mm, z slowest as the file stores them.
z, y, x = np.meshgrid((np.arange(nz) - nz / 2 + 0.5) * 2.0, (np.arange(ny) - ny / 2 + 0.5) * 1.2,
                      (np.arange(nx) - nx / 2 + 0.5) * 1.2, indexing="ij")
body = x**2 / 140**2 + y**2 / 110**2 <= 1
hot = (x - 30)**2 + (y + 20)**2 + z**2 <= 25**2
blood = (x + 40)**2 + y**2 <= 12**2
del x, y, z
rng = np.random.default_rng(11)

hdr = nib.Nifti1Header()
hdr.set_data_dtype(np.float32)
hdr.set_data_shape((nx, ny, nz, frames))
hdr.set_zooms((1.2, 1.2, 2.0, dur))
hdr.set_xyzt_units("mm", "sec")
aff = np.diag([1.2, 1.2, 2.0, 1.0])
aff[:3, 3] = [-nx * 0.6, -ny * 0.6, -nz * 1.0]
hdr.set_sform(aff, 1)
hdr.set_qform(aff, 1)
hdr["vox_offset"] = 352
with gzip.open("study_pet.nii.gz", "wb", compresslevel=6) as out:
    out.write(hdr.binaryblock + b"\0\0\0\0")
    for f in range(frames):
        # Blood pool falling, tissue and the hot sphere taking up (Bq/mL),
        # with noise as the counts give it and some outside the body.
        t = (f + 0.5) * dur
        v = np.where(body, 12000 * (1 - np.exp(-t / 600)), 0.0)
        v[hot] = 30000 * (1 - np.exp(-t / 400))
        v[blood] = 40000 * np.exp(-t / 120) + 8000 * np.exp(-t / 3000)
        v += rng.standard_normal(v.shape) * np.sqrt(v * 400.0) + np.where(body, 0.0, rng.standard_normal(v.shape) * 50)
        out.write(v.astype("<f4").tobytes())
json.dump({"Modality": "PT", "TracerName": "FDG", "TracerRadionuclide": "F18", "Units": "Bq/mL",
           "ImageDecayCorrected": True, "ImageDecayCorrectionTime": 0, "ScanStart": 0, "InjectionStart": 0,
           "FrameTimesStart": [f * dur for f in range(frames)], "FrameDuration": [dur] * frames},
          open("study_pet.json", "w"), indent=2)
PY

outputs=()
for f in $(seq 1 "$frames"); do outputs+=("studyF$f.img" "studyF$f.hdr"); done
echo "study:   256 x 256 x 128, $frames float32 frames; study_pet.nii.gz of" \
     "$(awk -v b="$(stat -c %s study_pet.nii.gz)" 'BEGIN { printf "%.2f GB", b / 1e9 }')"

gzip -dc study_pet.nii.gz > /dev/null   # warm the cache
tg=() tp=()
for ((r = 0; r < runs; ++r)); do
  tg+=("$(timed /dev/null gzip -dc study_pet.nii.gz)")
  rm -f "${outputs[@]}"
  tp+=("$(timed run.log petimport study_pet.nii.gz)")
  grep -q '^Scale factor' run.log || { echo "petimport failed, see its log:" >&2; tail -5 run.log >&2; exit 1; }
done
rm -f "${outputs[@]}"
/usr/bin/time -v petimport study_pet.nii.gz 2> time.log > run.log
rss_kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' time.log)

gzip_t=$(median "${tg[@]}")
prog_t=$(median "${tp[@]}")
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "runs:    medians of $runs interleaved rounds (gzip -dc, petimport)"
awk -v g="$gzip_t" -v p="$prog_t" -v m="$rss_kb" 'BEGIN {
    printf "gzip -dc:            %8.3f s\n", g
    printf "petimport:           %8.3f s\n", p
    printf "petimport / gzip:    %8.2f   (goal: at most 1.5)\n", p / g
    printf "petimport peak RSS:  %8.0f MB\n", m / 1024 }'
bench_keep_compare "${outputs[@]}"
