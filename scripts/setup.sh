#!/usr/bin/env bash
# Installs the Debian packages that the build, the disk's data and the tests need, and only
# those that are missing. Runs apt-get non-interactively, through sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config   # the compiler and the build
  libsdl2-dev                                    # desktop host: window, keyboard, audio
  libmikmod-dev                                  # the module player
  libpng-dev zlib1g-dev                          # pictures: captures and the resource packer
  libgtest-dev libgmock-dev libbenchmark-dev     # unit tests and benchmarks
  clang libclang-rt-14-dev                       # the fuzz target (libFuzzer)
  xvfb xauth x11-apps xdotool                    # the real window, tested under a virtual X server
  libx11-dev                                     # the window tests look at and close the window themselves
  netpbm                                         # ilbmtoppm opens our picture blocks
  sox                                            # measures rendered sound
  valgrind                                       # sees inside libmikmod while hostile modules play
  libopenmpt-dev openmpt123 libxmp-dev xmp       # other players open our modules
  libavformat-dev libavcodec-dev libavutil-dev   # quillmar-sim --video: containers and codecs
  libswresample-dev                              # the sound to the codec's rate and format
  ffmpeg                                         # ffprobe and ffmpeg read the recordings in the tests
  console-data                                   # the 8 x 16 code page 437 font of the text screens
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing Debian packages: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
