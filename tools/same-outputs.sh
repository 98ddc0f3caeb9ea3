#!/usr/bin/env bash
# same-outputs.sh OLD_BIN_DIR NEW_BIN_DIR: runs a fixed set of command lines
# of kinmap, refmap, ieetrans, slicestack, headinfo and anapng with the
# programs of each directory on studies the suite generates (mkstudy's
# example and dynamic studies, petphantom's FDG and reference-tissue studies
# through the whole chain, a Genesis slice series), and compares every file
# written and the console text of every command byte for byte. Both runs use
# the same work path, so that names in the printouts match; the random name
# of ieetrans's scratch directory is the one text masked. Prints a summary;
# status 1 on any difference, 2 on a usage error.
set -uo pipefail

[ $# -eq 2 ] || { echo "usage: same-outputs.sh OLD_BIN_DIR NEW_BIN_DIR" >&2; exit 2; }
old=$(cd "$1" && pwd) || exit 2
new=$(cd "$2" && pwd) || exit 2
tools=$(cd "$(dirname "$0")" && pwd)
top=$(mktemp -d)
[ -n "${SAME_OUTPUTS_KEEP:-}" ] || trap 'rm -rf "$top"' EXIT
work=$top/run

# A Genesis slice series of five 4 x 3 planes, as the slicestack tests write it.
genesis_series() {
  python3 - "$1" <<'PY'
import struct, sys, os
d = sys.argv[1]
for p in range(1, 6):
    h = bytearray(1024)
    h[0:4] = b"IMGF"
    struct.pack_into(">i", h, 4, 1024)
    struct.pack_into(">iii", h, 8, 4, 3, 16)
    struct.pack_into(">i", h, 132, 200)
    struct.pack_into(">i", h, 148, 600)
    h[297:305] = b"DOE^JANE"
    struct.pack_into(">f", h, 510, 3.6e10)
    struct.pack_into(">hhi", h, 610, 3, p, 1244012345)
    struct.pack_into(">ff", h, 622, 2.6e6, 5.0)
    struct.pack_into(">ff", h, 650, 0.9375, 0.9375)
    struct.pack_into(">f", h, 716, 1.0)
    px = [p * 100 + y * 10 + x for y in range(3) for x in range(4)]
    with open(os.path.join(d, "scan.%03d" % p), "wb") as f:
        f.write(bytes(h) + struct.pack(">12h", *px))
PY
}

# c NAME PROGRAM ARGS...: one command line; its console text (both streams,
# apart) and status are kept under con/.
c() {
  local name=$1 prog=$2
  shift 2
  "$bin/$prog" "$@" >"con/$name.out" 2>"con/$name.err" </dev/null
  echo "$?" >"con/$name.status"
}
# k NAME ARGS...: a kinmap run on the dynamic study, its map kept as mk/NAME.
k() {
  local name=$1
  shift
  c "$name" kinmap "$@"
  local f
  for f in mk/f*.hdr mk/f*.img; do [ -e "$f" ] && mv -f "$f" "mk/$name.${f##*.}"; done
}

# The command lines, run in $work with the programs of the directory given,
# called through one path for both sets, since programs print their own name.
run_set() {
  ln -sfn "$1" "$top/bin"
  bin=$top/bin
  rm -rf "$work"
  mkdir -p "$work/con" "$work/mk" "$work/chain" "$work/gen"
  cd "$work" || exit 2
  c mkstudy mkstudy mk
  # The dynamic study: rCMRG, Patlak 7a and 7b, textbook rCMRG, 8-bit output.
  cp mk/dyn.blf mk/dyn3.blf
  k kin_rcmrg mk/dyn3 3
  k kin_rcmrg_tb --textbook mk/dyn3 3
  k kin_7a mk/dyn 7a 2 6
  k kin_7a_two mk/dyn 7a 4 5
  k kin_7b mk/dyn 7b 2 6
  k kin_7a_8bit mk/dyn 7a 2 6 8
  k kin_bad mk/nosuch 7a 1 2
  c kin_help kinmap
  c head_example headinfo mk/example
  c head_dyn headinfo mk/dyn1
  c png_example anapng mk/example mk/example.png
  # The phantom through the whole chain (ieetrans, kinmap, refmap, headinfo,
  # anapng) and a Ki map and a textbook Ki map of its reference study.
  (cd chain && "$tools/petchain.sh" "$bin" . >../con/petchain.out 2>../con/petchain.err
   echo "$?" >../con/petchain.status)
  # petphantom's multi-participant dataset (and its two lines) is petmaps'
  # input, made by a developer tool, not an output of the programs compared.
  rm -rf chain/bids
  sed -i '/^\.\/bids: BIDS-PET dataset/,+1d' con/petchain.out
  local planes rfirst rlast rframes
  planes=$(awk '$1 == "planes" { print $2 }' chain/ref_truth.txt)
  read -r rfirst rlast <<<"$(awk '$1 == "dvr_frames" { print $2, $3 }' chain/ref_truth.txt)"
  rframes=$(awk '$1 == "frames" { print $2 }' chain/ref_truth.txt)
  (cd chain && c() { "$bin/$2" "${@:3}" >"../con/$1.out" 2>"../con/$1.err" </dev/null; echo "$?" >"../con/$1.status"; }
   c ref_ki refmap refF 1 "$planes" "$rfirst" "$rlast" "$rframes" 2 1
   mv -f refFF_ki.hdr ref_ki.hdr; mv -f refFF_ki.img ref_ki.img
   c ref_ki_tb refmap --textbook refF 1 "$planes" "$rfirst" "$rlast" "$rframes" 2 1
   mv -f refFF_ki.hdr ref_ki_tb.hdr; mv -f refFF_ki.img ref_ki_tb.img
   c ref_help refmap
   c ieetrans_help ieetrans
   c head_ki headinfo ref_ki)
  # A Genesis series stacked from the command line and through the menu.
  genesis_series gen
  (cd gen && "$bin/slicestack" scan.001-scan.005 >../con/slicestack.out 2>../con/slicestack.err </dev/null
   echo "$?" >../con/slicestack.status
   printf 'q\n' | "$bin/slicestack" >../con/slicestack_menu.out 2>../con/slicestack_menu.err
   echo "$?" >../con/slicestack_menu.status)
  cd "$top" || exit 2
}

run_set "$old"
mv "$work" "$top/old"
run_set "$new"
mv "$work" "$top/new"

files=$(cd "$top/old" && find . -type f | sort)
newfiles=$(cd "$top/new" && find . -type f | sort)
differ=0
if [ "$files" != "$newfiles" ]; then
  echo "different sets of files:"
  diff <(echo "$files") <(echo "$newfiles")
  differ=1
fi
count=0
while IFS= read -r f; do
  [ -f "$top/new/$f" ] || continue
  count=$((count + 1))
  # ieetrans names its scratch directory at random; only that name may differ.
  if ! cmp -s <(sed 's/\.ieetrans-[A-Za-z0-9]\{6\}/.ieetrans-XXXXXX/g' "$top/old/$f") \
              <(sed 's/\.ieetrans-[A-Za-z0-9]\{6\}/.ieetrans-XXXXXX/g' "$top/new/$f"); then
    echo "differs: ${f#./}"
    differ=1
  fi
done <<<"$files"
commands=$(cd "$top/old" && find . -name '*.status' | wc -l)
failed=$(cd "$top/old/con" && grep -lv '^0$' ./*.status | wc -l)
echo "same-outputs: $count files compared ($commands command runs, $failed of them refusals or help" \
  "with a non-zero status)"
if [ "$differ" -ne 0 ]; then
  echo "same-outputs: DIFFERENCES found"
  exit 1
fi
echo "same-outputs: every output and console text is byte-identical"
